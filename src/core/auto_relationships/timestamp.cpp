// metadata_point_in_time: a vector's point in time, read from its packed metadata.
#include <date/date.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <sstream>
#include <string>

#include "core/auto_relationships/detection_values.hpp"
#include "core/rfc3339.hpp"

namespace quarndb {
namespace {

// The layouts tried after RFC 3339, in order. Each is read as a date and time, and failing that as
// a date alone at midnight; all are UTC.
constexpr const char* kLayouts[] = {
    "%Y-%m-%d %H:%M:%S", "%Y-%m-%d",          "%Y/%m/%d %H:%M:%S",
    "%Y/%m/%d",          "%m/%d/%Y %H:%M:%S", "%m/%d/%Y",
};

std::optional<Timestamp> from_seconds(int64_t seconds) {
  int64_t nanos = 0;
  if (__builtin_mul_overflow(seconds, int64_t{1'000'000'000}, &nanos)) return std::nullopt;
  return Timestamp(std::chrono::nanoseconds(nanos));
}

// parse_whole reads `text` with one layout into `point`; the whole text must be consumed, so
// "2024-03-01T12:00:00" does not pass as the date "2024-03-01".
template <class TimePoint>
bool parse_whole(const std::string& text, const char* layout, TimePoint& point) {
  std::istringstream in(text);
  in >> date::parse(layout, point);
  return !in.fail() && in.peek() == std::char_traits<char>::eof();
}

std::optional<Timestamp> parse_layouts(const std::string& text) {
  for (const char* layout : kLayouts) {
    date::sys_seconds date_time;
    if (parse_whole(text, layout, date_time)) {
      if (auto t = from_seconds(date_time.time_since_epoch().count())) return t;
      continue;
    }
    date::sys_days day;
    if (parse_whole(text, layout, day)) {
      if (auto t = from_seconds(date::sys_seconds(day).time_since_epoch().count())) return t;
    }
  }
  return std::nullopt;
}

std::optional<Timestamp> point_in_time_of_text(std::string_view text) {
  if (auto parsed = parse_rfc3339(text, Rfc3339Syntax::Strict)) {
    // A valid date-time beyond the nanosecond clock's range counts as unreadable.
    if (auto t = parsed->to_timestamp()) return t;
  }
  return parse_layouts(std::string(text));
}

std::optional<Timestamp> point_in_time_of_seconds(uint64_t seconds) {
  if (seconds > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return from_seconds(static_cast<int64_t>(seconds));
}

// Floats (even 1700000000.0), null, booleans, arrays and objects are no point in time.
std::optional<Timestamp> point_in_time(PackedValue value) {
  switch (value.kind()) {
    case PackedKind::String:
      return point_in_time_of_text(value.as_string());
    case PackedKind::Unsigned:
      return point_in_time_of_seconds(value.as_unsigned());
    case PackedKind::Negative:
      return from_seconds(value.as_negative());
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<Timestamp> metadata_point_in_time(PackedObject metadata,
                                                const std::vector<std::string>& timestamp_fields) {
  for (const std::string& field : timestamp_fields) {
    PackedValue value(nullptr);
    if (!metadata.find(field, value)) continue;
    if (auto t = point_in_time(value)) return t;
  }
  return std::nullopt;
}

}  // namespace quarndb
