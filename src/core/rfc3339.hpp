// RFC 3339 date-times: our parser, with the error kinds whose texts users see in import errors, and
// the formatter every written timestamp goes through.
//
// tests/cpp/header_examples_test.cpp compiles and checks these lines.
//
//   DateTimeResult<ParsedDateTime> t =
//       parse_rfc3339("2024-03-01 12:00:00 UTC", Rfc3339Syntax::Relaxed);
//   format_rfc3339(*t->to_timestamp(), UtcDesignator::Z) == "2024-03-01T12:00:00Z"
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/records.hpp"
#include "core/result.hpp"

namespace quarndb {

// DateTimeErrorKind is why a date-time text did not parse. The same kinds serve every date-time
// parser of the system (RFC 3339 here, strftime-style formats elsewhere), so their texts read the
// same wherever a date-time is rejected.
enum class DateTimeErrorKind : uint8_t {
  OutOfRange,  // a field beyond its range: month 13, 24:00, February 30, an offset of 24 hours
  Impossible,  // fields that contradict each other
  NotEnough,   // fields that do not fix one date and time
  Invalid,     // an unexpected character
  TooShort,    // the text ends before the date, time and offset are complete
  TooLong,     // something other than white space after a complete date-time
  BadFormat,   // an unusable format string
};

// date_time_error_text gives the kind's fixed text, e.g. "input contains invalid characters".
std::string_view date_time_error_text(DateTimeErrorKind kind);

// DateTimeError is a rejected date-time text.
struct DateTimeError {
  DateTimeErrorKind kind;
  std::string_view message() const { return date_time_error_text(kind); }
  bool operator==(const DateTimeError&) const = default;
};

template <class T>
using DateTimeResult = Result<T, DateTimeError>;

// ParsedDateTime is a parsed instant. It covers every year from 0000 to 9999, wider than
// Timestamp's nanosecond clock (1677 to 2262), so a valid text never fails for want of range;
// to_timestamp tells whether the instant fits the clock.
struct ParsedDateTime {
  std::chrono::sys_seconds utc_seconds;  // whole seconds since 1970-01-01T00:00:00Z
  uint32_t nanosecond = 0;               // 0 to 999 999 999
  int32_t offset_seconds = 0;            // the offset the text was written in, east positive

  // to_timestamp gives the instant on the nanosecond clock, or nothing when it lies outside it.
  std::optional<Timestamp> to_timestamp() const;
  bool operator==(const ParsedDateTime&) const = default;
};

// Rfc3339Syntax chooses how much a parse forgives beyond the strict grammar.
enum class Rfc3339Syntax : uint8_t {
  // Strict: "YYYY-MM-DD", then "T", "t" or a space, "hh:mm:ss", an optional "." and fraction
  // (digits past the ninth ignored), then "Z", "z" or "+hh:mm"/"-hh:mm"; nothing may follow.
  Strict,
  // Relaxed: as Strict, and white space may precede the offset, the offset may also be "UTC" in any
  // letter case or "+hhmm", and white space may follow it.
  Relaxed,
};

// parse_rfc3339 reads a whole text as one date-time, converting it to UTC. Fields are checked as
// they are read, so the first fault from the left decides the error kind; the day of the month is
// checked against the month once the whole text has been read. A second of 60 (a leap second) is
// accepted and counts as the first second of the next minute.
DateTimeResult<ParsedDateTime> parse_rfc3339(std::string_view text, Rfc3339Syntax syntax);

// UtcDesignator is how a formatted UTC time writes its offset.
enum class UtcDesignator : uint8_t {
  Z,         // "2025-01-31T09:05:07Z": the times inside exported records
  PlusZero,  // "2025-01-31T09:05:07+00:00": the export's own time and every time handed to Python
};

// format_rfc3339 writes a UTC instant as "YYYY-MM-DDThh:mm:ss", a fraction of 0, 3, 6 or 9 digits
// (the fewest of those that keep every nonzero digit), then the offset.
std::string format_rfc3339(Timestamp time, UtcDesignator designator);

}  // namespace quarndb
