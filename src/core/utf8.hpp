// Reading UTF-8 text one character at a time, for code that must show text safely (error messages,
// log lines) and so has to tell well-formed characters from stray bytes.
//
//   char32_t c = 0;
//   size_t length = decode_utf8(text, pos, c);  // 0: the byte at `pos` starts no character
#pragma once

#include <cstddef>
#include <string_view>

namespace quarndb {

// decode_utf8 reads the character that starts at `pos` (< text.size()) into `code_point` and
// returns its length in bytes, or returns 0 when the bytes there are not well-formed UTF-8:
// overlong forms, surrogates, values past U+10FFFF and cut-short sequences are not.
size_t decode_utf8(std::string_view text, size_t pos, char32_t& code_point);

}  // namespace quarndb
