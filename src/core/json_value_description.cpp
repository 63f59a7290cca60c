#include "core/json_value_description.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <string_view>

#include "core/number_text.hpp"
#include "core/utf8.hpp"

namespace quarndb {
namespace {

// plain_decimal writes a double with the fewest digits that read back as the same double, in
// plain notation (1e300 as 1 and 300 zeros), with ".0" when no point would appear otherwise.
std::string plain_decimal(double value) {
  std::string out = format_double(value);
  if (std::isfinite(value) && out.find('.') == std::string::npos) out += ".0";
  return out;
}

// debug_quoted writes a text in double quotes with quotes, backslashes and control characters
// escaped, so an error message shows exactly which string was found, even one holding a line break.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (size_t pos = 0; pos < text.size();) {
    char32_t c = 0;
    const size_t length = decode_utf8(text, pos, c);
    if (length == 0) {
      // Not UTF-8: show the byte rather than pass a broken sequence into a message.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[pos]));
      ++pos;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
        } else {
          out.append(text.substr(pos, length));
        }
    }
    pos += length;
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string describe_json_value(const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::value_t::null:
    case JsonValue::value_t::discarded:
      return "null";
    case JsonValue::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case JsonValue::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get_ref<const JsonValue::number_unsigned_t&>());
    case JsonValue::value_t::number_integer:
      return fmt::format("integer `{}`", value.get_ref<const JsonValue::number_integer_t&>());
    case JsonValue::value_t::number_float:
      return fmt::format("floating point `{}`",
                         plain_decimal(value.get_ref<const JsonValue::number_float_t&>()));
    case JsonValue::value_t::string:
      return "string " + debug_quoted(value.get_ref<const std::string&>());
    case JsonValue::value_t::array:
      return "sequence";
    case JsonValue::value_t::object:
      return "map";
    case JsonValue::value_t::binary:
      return "byte array";
  }
  return "null";
}

}  // namespace quarndb
