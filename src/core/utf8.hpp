// Reading UTF-8 text one character at a time, for code that must show text safely (error messages,
// log lines), check it, or trim the white space people type around values.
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

// is_valid_utf8 reports whether all of `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// is_unicode_white_space reports whether `c` has the Unicode White_Space property. Texts come from
// editors and other programs, so a no-break or ideographic space counts as much as a plain one.
bool is_unicode_white_space(char32_t c);

// non_ascii_white_space_length is white_space_length for a text that starts with a byte >= 0x80.
size_t non_ascii_white_space_length(std::string_view text);

// white_space_length gives the byte length of the white-space character `text` starts with, or 0
// when it starts with anything else (including bytes that are not UTF-8). Inline because parsers
// call it on every value they read, and plain ASCII, by far the most common, needs no decoding.
inline size_t white_space_length(std::string_view text) {
  if (text.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D) ? 1 : 0;
  return non_ascii_white_space_length(text);
}

// trim_white_space removes the white-space characters at both ends of `text`.
std::string_view trim_white_space(std::string_view text);

}  // namespace quarndb
