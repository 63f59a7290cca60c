#include "core/logging/log_escape.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quarndb::logging {
namespace {

using namespace std::string_view_literals;

std::string escaped(std::string_view text) {
  std::string out = "<";
  append_log_text(out, text);
  return out;
}

TEST(AppendLogText, EscapesWhatCouldBreakOrRestyleTheLine) {
  struct Case {
    std::string_view text;
    std::string_view shown;
  };
  const Case cases[] = {
      // Kept: printable text, tab, backslashes, any other character.
      {"", ""},
      {"doc 1 ~!", "doc 1 ~!"},
      {"a\tb", "a\tb"},
      {"C:\\dir\\u{1b}", "C:\\dir\\u{1b}"},
      {"\xc2\xa0\xc3\xa9\xe2\x9c\x93\xf0\x9f\x98\x80",
       "\xc2\xa0\xc3\xa9\xe2\x9c\x93\xf0\x9f\x98\x80"},
      {"\xe2\x80\xa7\xe2\x80\xaa", "\xe2\x80\xa7\xe2\x80\xaa"},  // U+2027 and U+202A are no breaks
      // C0 controls and DEL, wherever they stand.
      {"\x1b[2J\x1b[1;31mred", "\\u{1b}[2J\\u{1b}[1;31mred"},
      {"a\nb\r\n", "a\\u{a}b\\u{d}\\u{a}"},
      {"\0x"sv, "\\u{0}x"},
      {"\x01\x08\x0b\x0c\x1f", "\\u{1}\\u{8}\\u{b}\\u{c}\\u{1f}"},
      {"\x7f", "\\u{7f}"},
      // C1 controls (NEL, CSI, ...) and the Unicode line and paragraph separators.
      {"\xc2\x80\xc2\x85\xc2\x9b\xc2\x9f", "\\u{80}\\u{85}\\u{9b}\\u{9f}"},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       "a\\u{2028}b\\u{2029}"},
      // Bytes that are not well-formed UTF-8 become U+FFFD, one per byte.
      {"\x9b[2J", "\xef\xbf\xbd[2J"},
      {"\xff", "\xef\xbf\xbd"},
      {"\xc0\x80", "\xef\xbf\xbd\xef\xbf\xbd"},                                  // overlong NUL
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},                  // a surrogate
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // above U+10FFFF
      {"x\xe2\x80", "x\xef\xbf\xbd\xef\xbf\xbd"},                                // cut short
      {"\xc2"
       "a",
       "\xef\xbf\xbd"
       "a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escaped(c.text), "<" + std::string(c.shown)) << ::testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace quarndb::logging
