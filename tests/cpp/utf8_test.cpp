#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace quarndb {
namespace {

TEST(IsValidUtf8, RejectsMalformedSequences) {
  for (const char* text : {"", "plain", "caf\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                           "\xef\xbf\xbf", "\xf4\x8f\xbf\xbf"}) {
    EXPECT_TRUE(is_valid_utf8(text)) << text;
  }
  for (const char* text :
       {"\x80", "\xc3", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf0\x80\x80\xaf",
        "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "a\xe2\x82"}) {
    EXPECT_FALSE(is_valid_utf8(text)) << text;
  }
}

TEST(WhiteSpace, MeasuresEveryUnicodeSpaceAndNothingElse) {
  struct Case {
    std::string_view text;
    size_t length;
  };
  const Case cases[] = {
      {" x", 1},
      {"\t", 1},
      {"\r", 1},
      {"\xc2\x85", 2},      // U+0085 NEXT LINE
      {"\xc2\xa0", 2},      // U+00A0 NO-BREAK SPACE
      {"\xe1\x9a\x80", 3},  // U+1680 OGHAM SPACE MARK
      {"\xe2\x80\x80", 3},  // U+2000
      {"\xe2\x80\x8a", 3},  // U+200A
      {"\xe2\x80\xa8", 3},  // U+2028 LINE SEPARATOR
      {"\xe2\x80\xaf", 3},  // U+202F NARROW NO-BREAK SPACE
      {"\xe2\x81\x9f", 3},  // U+205F
      {"\xe3\x80\x80", 3},  // U+3000 IDEOGRAPHIC SPACE
      {"", 0},
      {"x ", 0},
      {"\xe2\x80\x8b", 0},  // U+200B ZERO WIDTH SPACE has no White_Space property
      {"\xc2", 0},          // cut short
      {"\xe2\x80", 0},      // cut short
      {"\xc0\xa0", 0},      // overlong form of a space
  };
  for (const Case& c : cases) EXPECT_EQ(white_space_length(c.text), c.length) << c.text;
}

TEST(WhiteSpace, TrimsBothEndsOnly) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {" \t ", ""},
      {"\xc2\xa0 a b\xe3\x80\x80", "a b"},
      {"a\xc2\xa0", "a"},
      {"\xe2\x80\xa9", ""},
      {"a\xa0", "a\xa0"},  // a stray continuation byte is no space
      {"caf\xc3\xa9 ", "caf\xc3\xa9"},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
}

}  // namespace
}  // namespace quarndb
