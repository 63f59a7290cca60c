#include "core/utf8.hpp"

namespace quarndb {

size_t decode_utf8(std::string_view text, size_t pos, char32_t& code_point) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  size_t length = 0;
  char32_t value = 0;
  if (b0 < 0x80) {
    code_point = b0;
    return 1;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    value = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    value = b0 & 0x07;
  } else {
    return 0;
  }
  if (pos + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(text[pos + i]);
    if ((b & 0xC0) != 0x80) return 0;
    value = (value << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if ((length == 3 && value < 0x800) || (length == 4 && (value < 0x10000 || value > 0x10FFFF)) ||
      (value >= 0xD800 && value <= 0xDFFF)) {
    return 0;
  }
  code_point = value;
  return length;
}

bool is_valid_utf8(std::string_view text) {
  char32_t c = 0;
  for (size_t pos = 0; pos < text.size();) {
    const size_t length = decode_utf8(text, pos, c);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

size_t non_ascii_white_space_length(std::string_view text) {
  char32_t c = 0;
  const size_t length = decode_utf8(text, 0, c);
  return length != 0 && is_unicode_white_space(c) ? length : 0;
}

std::string_view trim_white_space(std::string_view text) {
  while (size_t length = white_space_length(text)) text.remove_prefix(length);
  while (!text.empty()) {
    // The last character starts at the last byte that is not a continuation byte.
    size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    if (white_space_length(text.substr(start)) != text.size() - start) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

}  // namespace quarndb
