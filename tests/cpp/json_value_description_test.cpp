#include "core/json_value_description.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace quarndb {
namespace {

using json = JsonValue;

TEST(DescribeJsonValue, NamesWhatWasFound) {
  struct Case {
    json value;
    std::string text;
  };
  const Case cases[] = {
      {json(nullptr), "null"},
      {json(true), "boolean `true`"},
      {json(false), "boolean `false`"},
      {json(5u), "integer `5`"},
      {json(-5), "integer `-5`"},
      {json(std::numeric_limits<uint64_t>::max()), "integer `18446744073709551615`"},
      {json(1.5), "floating point `1.5`"},
      {json(1.0), "floating point `1.0`"},
      {json(-0.0), "floating point `-0.0`"},
      {json(1e-7), "floating point `0.0000001`"},
      {json(double(0.8f)), "floating point `0.800000011920929`"},
      {json(1e21), "floating point `1000000000000000000000.0`"},
      {json("plain"), "string \"plain\""},
      {json("q\"b\\n\nt\tr\r"), "string \"q\\\"b\\\\n\\nt\\tr\\r\""},
      {json(std::string("nul\0", 4)), "string \"nul\\0\""},
      {json("esc\x1b del\x7f c1\xC2\x85"), "string \"esc\\u{1b} del\\u{7f} c1\\u{85}\""},
      {json("caf\xC3\xA9 'x'"), "string \"caf\xC3\xA9 'x'\""},
      {json::array({1}), "sequence"},
      {json::object(), "map"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe_json_value(c.value), c.text) << c.value.dump();
}

}  // namespace
}  // namespace quarndb
