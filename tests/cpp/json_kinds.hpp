// Test helpers for metadata values: a comparison that tells JSON kinds and float bits apart, and
// a table of values at the edges of every kind.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/records.hpp"

namespace quarndb::testing {

// kind_of is a value's JSON kind as metadata keeps them apart: a non-negative integer is one
// kind however the tree holds it.
inline JsonValue::value_t kind_of(const JsonValue& value) {
  if (value.is_number_integer() && value.get<int64_t>() >= 0) {
    return JsonValue::value_t::number_unsigned;
  }
  return value.type();
}

// same_kinds holds when both trees have the same kinds, bits and order all the way down; JSON's
// own == takes 1 for 1.0 and 0.0 for -0.0.
inline ::testing::AssertionResult same_kinds(const JsonValue& a, const JsonValue& b) {
  if (kind_of(a) != kind_of(b)) {
    return ::testing::AssertionFailure() << a.dump() << " and " << b.dump() << " differ in kind";
  }
  if (a.is_number_float()) {
    if (std::bit_cast<uint64_t>(a.get<double>()) == std::bit_cast<uint64_t>(b.get<double>())) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << a.dump() << " and " << b.dump() << " differ in bits";
  }
  if (a.is_array() || a.is_object()) {
    if (a.size() != b.size()) return ::testing::AssertionFailure() << "sizes differ";
    auto x = a.begin();
    auto y = b.begin();
    for (; x != a.end(); ++x, ++y) {
      if (a.is_object() && x.key() != y.key()) {
        return ::testing::AssertionFailure() << "keys " << x.key() << " and " << y.key();
      }
      if (auto same = same_kinds(*x, *y); !same) return same;
    }
    return ::testing::AssertionSuccess();
  }
  if (a != b) return ::testing::AssertionFailure() << a.dump() << " != " << b.dump();
  return ::testing::AssertionSuccess();
}

// metadata_value_table: integers at the 64-bit and varint boundaries, -0.0, subnormals, 1e300,
// long and non-ASCII texts, empty and non-ASCII keys, empty containers, and 255 levels of nesting
// (inside a metadata map, the deepest the Python module accepts).
inline std::vector<JsonValue> metadata_value_table() {
  JsonValue deep = JsonValue::array({1});
  for (size_t i = 1; i < 255; ++i) deep = JsonValue::object({{"d", std::move(deep)}});
  return {
      nullptr,
      true,
      false,
      uint64_t{0},
      uint64_t{127},
      uint64_t{128},
      uint64_t{std::numeric_limits<int64_t>::max()},
      uint64_t{1} << 63,
      std::numeric_limits<uint64_t>::max(),
      int64_t{-1},
      int64_t{-128},
      int64_t{-129},
      std::numeric_limits<int64_t>::min(),
      std::numeric_limits<int64_t>::min() + 1,
      0.0,
      -0.0,
      1.0,
      std::numeric_limits<double>::denorm_min(),
      -DBL_TRUE_MIN * 3,
      DBL_MIN,
      1e300,
      -1e300,
      std::numeric_limits<double>::max(),
      "",
      "café ☕ 日本語 🎉",
      std::string(70000, 'x'),  // a size past two varint bytes
      JsonValue::array(),
      JsonValue::object(),
      JsonValue::array({JsonValue::array(), JsonValue::object(), nullptr, uint64_t{1}, 1.0, "1"}),
      JsonValue::object({{"", 1}, {"é", 2}, {"a", JsonValue::object({{"z", 1}, {"b", 2}})}}),
      std::move(deep),
  };
}

}  // namespace quarndb::testing
