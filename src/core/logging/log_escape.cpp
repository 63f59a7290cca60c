#include "core/logging/log_escape.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <iterator>

#include "core/utf8.hpp"

namespace quarndb::logging {
namespace {

constexpr std::string_view kReplacementCharacter = "\xef\xbf\xbd";  // U+FFFD in UTF-8

bool must_escape(char32_t c) {
  return (c < 0x20 && c != '\t') || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029;
}

}  // namespace

void append_log_text(std::string& out, std::string_view text) {
  // Runs of characters that need no escape are appended whole; printable ASCII, by far the most
  // common, is recognised without decoding.
  size_t run_start = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if ((byte >= 0x20 && byte < 0x7f) || byte == '\t') {
      ++pos;
      continue;
    }
    char32_t c = 0;
    const size_t length = decode_utf8(text, pos, c);
    if (length != 0 && !must_escape(c)) {
      pos += length;
      continue;
    }
    out.append(text.substr(run_start, pos - run_start));
    if (length == 0) {
      out.append(kReplacementCharacter);
      pos += 1;
    } else {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<uint32_t>(c));
      pos += length;
    }
    run_start = pos;
  }
  out.append(text.substr(run_start));
}

}  // namespace quarndb::logging
