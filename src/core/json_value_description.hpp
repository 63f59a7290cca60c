// How import errors show a JSON value they did not expect: its kind, and for scalars the value
// itself, written so that every character of a string can be seen.
//
//   describe_json_value(JsonValue(-5)) == "integer `-5`"
//   describe_json_value(JsonValue("a\nb")) == "string \"a\\nb\""
#pragma once

#include <string>

#include "core/records.hpp"

namespace quarndb {

// describe_json_value names a value the way import errors show what they found: "null",
// "boolean `true`", "integer `-5`", "floating point `1.5`", "string \"a\\\"b\"", "sequence", "map".
std::string describe_json_value(const JsonValue& value);

}  // namespace quarndb
