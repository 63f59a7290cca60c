// How data appears inside a log line: every character that could end the line or drive the
// terminal (move the cursor, recolour, erase) is written as a visible escape, so one record is
// always one line that the text it carries can neither split nor restyle.
//
//   std::string line = "Added vector: ";
//   append_log_text(line, id);  // "a\x1b[2Jb" appends a\u{1b}[2Jb
#pragma once

#include <string>
#include <string_view>

namespace quarndb::logging {

// append_log_text appends `text` to `out`, writing each C0 control character other than tab, DEL,
// each C1 control character and the line and paragraph separators U+2028 and U+2029 as "\u{...}"
// holding the code point in lower-case hexadecimal ("\u{a}", "\u{1b}", "\u{85}", "\u{2028}").
// A byte that does not belong to well-formed UTF-8 becomes U+FFFD, so the line stays valid UTF-8.
// Everything else, backslashes included, is copied unchanged.
void append_log_text(std::string& out, std::string_view text);

}  // namespace quarndb::logging
