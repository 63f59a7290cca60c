#include "core/rfc3339.hpp"

#include <date/date.h>
#include <gtest/gtest.h>

#include <optional>

namespace quarndb {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using Kind = DateTimeErrorKind;

constexpr auto kStrict = Rfc3339Syntax::Strict;
constexpr auto kRelaxed = Rfc3339Syntax::Relaxed;

std::chrono::sys_seconds utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return date::sys_days{date::year{y} / mo / d} + std::chrono::hours{h} + std::chrono::minutes{mi} +
         seconds{s};
}

TEST(ParseRfc3339, AcceptsTheSameInstantInBothSyntaxes) {
  struct Case {
    const char* text;
    std::chrono::sys_seconds utc_seconds;
    uint32_t nanosecond;
    int32_t offset_seconds;
  };
  const Case cases[] = {
      {"2024-03-01T12:00:00Z", utc(2024, 3, 1, 12, 0, 0), 0, 0},
      {"2024-03-01t12:00:00z", utc(2024, 3, 1, 12, 0, 0), 0, 0},
      {"2024-03-01 12:00:00Z", utc(2024, 3, 1, 12, 0, 0), 0, 0},
      {"2024-03-01T12:00:00+02:00", utc(2024, 3, 1, 10, 0, 0), 0, 7200},
      {"2024-03-01T00:30:00-01:30", utc(2024, 3, 1, 2, 0, 0), 0, -5400},
      {"2024-03-01T00:00:00+23:59", utc(2024, 2, 29, 0, 1, 0), 0, 86340},
      {"2024-03-01T12:00:00.5Z", utc(2024, 3, 1, 12, 0, 0), 500'000'000, 0},
      {"2024-03-01T12:00:00.000000001Z", utc(2024, 3, 1, 12, 0, 0), 1, 0},
      // Digits past the ninth are read and ignored.
      {"2024-03-01T12:00:00.1234567899999Z", utc(2024, 3, 1, 12, 0, 0), 123'456'789, 0},
      // A leap second is the first second of the next minute.
      {"2016-12-31T23:59:60Z", utc(2017, 1, 1, 0, 0, 0), 0, 0},
      {"2024-02-29T00:00:00Z", utc(2024, 2, 29, 0, 0, 0), 0, 0},
      {"0000-01-01T00:00:00Z", utc(0, 1, 1, 0, 0, 0), 0, 0},
      {"9999-12-31T23:59:59.999999999Z", utc(9999, 12, 31, 23, 59, 59), 999'999'999, 0},
  };
  for (const Case& c : cases) {
    for (Rfc3339Syntax syntax : {kStrict, kRelaxed}) {
      auto parsed = parse_rfc3339(c.text, syntax);
      ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().message();
      EXPECT_EQ(*parsed, (ParsedDateTime{c.utc_seconds, c.nanosecond, c.offset_seconds})) << c.text;
    }
  }
}

TEST(ParseRfc3339, RelaxedForgivesSpacesUtcAndAColonlessOffset) {
  struct Case {
    const char* text;
    int32_t offset_seconds;
    Kind strict_error;
  };
  const Case cases[] = {
      {"2024-03-01T12:00:00 Z", 0, Kind::Invalid},
      {"2024-03-01T12:00:00\t\t+02:00", 7200, Kind::Invalid},
      {"2024-03-01T12:00:00UTC", 0, Kind::Invalid},
      {"2024-03-01T12:00:00 uTc", 0, Kind::Invalid},
      {"2024-03-01T12:00:00+0200", 7200, Kind::Invalid},
      {"2024-03-01T12:00:00Z \n", 0, Kind::TooLong},
      // A no-break space before the offset and an ideographic space after it.
      {"2024-03-01T12:00:00\xC2\xA0Z\xE3\x80\x80", 0, Kind::Invalid},
  };
  for (const Case& c : cases) {
    auto relaxed = parse_rfc3339(c.text, kRelaxed);
    ASSERT_TRUE(relaxed.has_value()) << c.text << ": " << relaxed.error().message();
    EXPECT_EQ(relaxed->utc_seconds, utc(2024, 3, 1, 12, 0, 0) - seconds{c.offset_seconds});
    auto strict = parse_rfc3339(c.text, kStrict);
    ASSERT_FALSE(strict.has_value()) << c.text;
    EXPECT_EQ(strict.error().kind, c.strict_error) << c.text;
  }
}

TEST(ParseRfc3339, ReportsTheFirstFaultFromTheLeft) {
  struct Case {
    std::string text;
    Kind kind;
  };
  const Case cases[] = {
      {"", Kind::TooShort},
      {"2024", Kind::TooShort},
      {"2024-03-01", Kind::TooShort},
      {"2024-03-01T12:00", Kind::TooShort},
      {"2024-03-01T12:00:00", Kind::TooShort},
      {"2024-03-01T12:00:00.", Kind::TooShort},
      {"2024-03-01T12:00:00+01", Kind::TooShort},
      {"2024-03-01T12:00:00+01:3", Kind::TooShort},
      {"word", Kind::Invalid},
      {"hello", Kind::Invalid},
      {"2024/03/01T12:00:00Z", Kind::Invalid},
      {"2024-3-01T12:00:00Z", Kind::Invalid},
      {"2024-03-01X12:00:00Z", Kind::Invalid},
      {"2024-03-01T12:00:00.Z", Kind::Invalid},
      {"2024-03-01T12:00:00+01:6x", Kind::Invalid},
      {"2024-03-01T12:00:00GMT", Kind::Invalid},
      {std::string("2024-03-01T12:00:00\0Z", 21), Kind::Invalid},
      {"2024-13-01T00:00:00Z", Kind::OutOfRange},
      {"2024-00-01T00:00:00Z", Kind::OutOfRange},
      {"2024-03-32T00:00:00Z", Kind::OutOfRange},
      {"2024-02-30T00:00:00Z", Kind::OutOfRange},
      {"2023-02-29T00:00:00Z", Kind::OutOfRange},
      {"2024-04-31T00:00:00Z", Kind::OutOfRange},
      {"2024-03-01T24:00:00Z", Kind::OutOfRange},
      {"2024-03-01T12:60:00Z", Kind::OutOfRange},
      {"2024-03-01T12:00:61Z", Kind::OutOfRange},
      {"2024-03-01T12:00:00+24:00", Kind::OutOfRange},
      {"2024-03-01T12:00:00-01:60", Kind::OutOfRange},
      // A range fault stops the parse before a later syntax fault is seen.
      {"2024-13-01Tgarbage", Kind::OutOfRange},
      {"2024-03-01T12:00:00Zjunk", Kind::TooLong},
      {"2024-03-01T12:00:00+01:00:00", Kind::TooLong},
      {"2024-03-01T12:00:00Z x", Kind::TooLong},
  };
  for (const Case& c : cases) {
    for (Rfc3339Syntax syntax : {kStrict, kRelaxed}) {
      auto parsed = parse_rfc3339(c.text, syntax);
      ASSERT_FALSE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed.error().kind, c.kind)
          << c.text << " (relaxed: " << (syntax == kRelaxed) << ")";
    }
  }
}

TEST(DateTimeError, KindTexts) {
  const std::pair<Kind, const char*> cases[] = {
      {Kind::OutOfRange, "input is out of range"},
      {Kind::Impossible, "no possible date and time matching input"},
      {Kind::NotEnough, "input is not enough for unique date and time"},
      {Kind::Invalid, "input contains invalid characters"},
      {Kind::TooShort, "premature end of input"},
      {Kind::TooLong, "trailing input"},
      {Kind::BadFormat, "bad or unsupported format string"},
  };
  for (auto [kind, text] : cases) EXPECT_EQ(DateTimeError{kind}.message(), text);
}

TEST(ParsedDateTime, ToTimestampOnlyWithinTheNanosecondClock) {
  auto at = [](const char* text) { return parse_rfc3339(text, kStrict)->to_timestamp(); };
  EXPECT_EQ(at("1970-01-01T00:00:01.5Z"), Timestamp(nanoseconds{1'500'000'000}));
  EXPECT_EQ(at("1969-12-31T23:59:59.999999999Z"), Timestamp(nanoseconds{-1}));
  EXPECT_EQ(at("1677-09-21T00:12:43.145224192Z"), Timestamp(nanoseconds::min()));
  EXPECT_EQ(at("1677-09-21T00:12:43.145224191Z"), std::nullopt);
  EXPECT_EQ(at("2262-04-11T23:47:16.854775807Z"), Timestamp(nanoseconds::max()));
  EXPECT_EQ(at("2262-04-11T23:47:16.854775808Z"), std::nullopt);
  EXPECT_EQ(at("9999-12-31T23:59:59Z"), std::nullopt);
}

TEST(FormatRfc3339, FractionHasZeroThreeSixOrNineDigits) {
  const Timestamp base{date::sys_days{date::year{2025} / 1 / 31} + std::chrono::hours{9} +
                       std::chrono::minutes{5} + seconds{7}};
  struct Case {
    int64_t nanos;
    const char* plus_zero;
    const char* z;
  };
  const Case cases[] = {
      {0, "2025-01-31T09:05:07+00:00", "2025-01-31T09:05:07Z"},
      {250'000'000, "2025-01-31T09:05:07.250+00:00", "2025-01-31T09:05:07.250Z"},
      {1'000'000, "2025-01-31T09:05:07.001+00:00", "2025-01-31T09:05:07.001Z"},
      {123'456'000, "2025-01-31T09:05:07.123456+00:00", "2025-01-31T09:05:07.123456Z"},
      {123'456'700, "2025-01-31T09:05:07.123456700+00:00", "2025-01-31T09:05:07.123456700Z"},
      {1, "2025-01-31T09:05:07.000000001+00:00", "2025-01-31T09:05:07.000000001Z"},
  };
  for (const Case& c : cases) {
    const Timestamp t = base + nanoseconds{c.nanos};
    EXPECT_EQ(format_rfc3339(t, UtcDesignator::PlusZero), c.plus_zero);
    EXPECT_EQ(format_rfc3339(t, UtcDesignator::Z), c.z);
  }
  // Before the epoch the fraction still counts forward from the whole second below.
  EXPECT_EQ(format_rfc3339(Timestamp(nanoseconds{-1}), UtcDesignator::Z),
            "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(format_rfc3339(Timestamp(nanoseconds::min()), UtcDesignator::Z),
            "1677-09-21T00:12:43.145224192Z");
  EXPECT_EQ(format_rfc3339(Timestamp(nanoseconds::max()), UtcDesignator::PlusZero),
            "2262-04-11T23:47:16.854775807+00:00");
}

TEST(FormatRfc3339, ParsesBackToTheSameInstant) {
  const int64_t samples[] = {0,
                             -1,
                             1,
                             1'700'000'000'123'456'789,
                             -5'000'000'000'000'000'000,
                             951'782'400'000'000'000 /* 2000-02-29 */};
  for (int64_t n : samples) {
    const Timestamp t{nanoseconds{n}};
    for (UtcDesignator d : {UtcDesignator::Z, UtcDesignator::PlusZero}) {
      const std::string text = format_rfc3339(t, d);
      auto parsed = parse_rfc3339(text, kStrict);
      ASSERT_TRUE(parsed.has_value()) << text;
      EXPECT_EQ(parsed->to_timestamp(), t) << text;
    }
  }
}

}  // namespace
}  // namespace quarndb
