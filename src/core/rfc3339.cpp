#include "core/rfc3339.hpp"

#include <absl/strings/match.h>
#include <date/date.h>

#include "core/absl_text.hpp"
#include "core/result.hpp"
#include "core/utf8.hpp"

namespace quarndb {
namespace {

using std::chrono::seconds;

// Relaxed texts come from people and other programs, so any Unicode white space (a no-break or an
// ideographic space as much as a plain one) may stand around the offset.
void skip_white_space(std::string_view& text) {
  while (size_t n = white_space_length(text)) text.remove_prefix(n);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::unexpected<DateTimeError> fail(DateTimeErrorKind kind) {
  return std::unexpected(DateTimeError{kind});
}

// Scanner consumes a text from the left; each step reports the first fault it meets.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : rest_(text) {}

  std::string_view& rest() { return rest_; }

  // number reads exactly `width` digits and checks the value against [min, max].
  DateTimeResult<int> number(size_t width, int min, int max) {
    if (rest_.size() < width) return fail(DateTimeErrorKind::TooShort);
    int value = 0;
    for (size_t i = 0; i < width; ++i) {
      if (!is_digit(rest_[i])) return fail(DateTimeErrorKind::Invalid);
      value = value * 10 + (rest_[i] - '0');
    }
    rest_.remove_prefix(width);
    if (value < min || value > max) return fail(DateTimeErrorKind::OutOfRange);
    return value;
  }

  DateTimeResult<void> literal(char c) {
    if (rest_.empty()) return fail(DateTimeErrorKind::TooShort);
    if (rest_.front() != c) return fail(DateTimeErrorKind::Invalid);
    rest_.remove_prefix(1);
    return {};
  }

  // date_time_separator takes "T", "t" or a space.
  DateTimeResult<void> date_time_separator() {
    if (rest_.empty()) return fail(DateTimeErrorKind::TooShort);
    const char c = rest_.front();
    if (c != 'T' && c != 't' && c != ' ') return fail(DateTimeErrorKind::Invalid);
    rest_.remove_prefix(1);
    return {};
  }

  // fraction reads the digits after the second's ".": at least one, the first nine significant.
  DateTimeResult<uint32_t> fraction() {
    if (rest_.empty()) return fail(DateTimeErrorKind::TooShort);
    if (!is_digit(rest_.front())) return fail(DateTimeErrorKind::Invalid);
    uint32_t nanos = 0;
    size_t count = 0;
    for (; count < rest_.size() && is_digit(rest_[count]); ++count) {
      if (count < 9) nanos = nanos * 10 + static_cast<uint32_t>(rest_[count] - '0');
    }
    for (size_t i = count; i < 9; ++i) nanos *= 10;
    rest_.remove_prefix(count);
    return nanos;
  }

  // offset reads "Z", "z", a signed "hh:mm" of at most 23:59 and, when relaxed, "UTC" in any case
  // or "hhmm" without the colon. Returns seconds east of UTC.
  DateTimeResult<int32_t> offset(Rfc3339Syntax syntax) {
    if (rest_.empty()) return fail(DateTimeErrorKind::TooShort);
    if (rest_.front() == 'Z' || rest_.front() == 'z') {
      rest_.remove_prefix(1);
      return 0;
    }
    if (syntax == Rfc3339Syntax::Relaxed && rest_.size() >= 3 && is_utc(rest_.substr(0, 3))) {
      rest_.remove_prefix(3);
      return 0;
    }
    const char sign = rest_.front();
    if (sign != '+' && sign != '-') return fail(DateTimeErrorKind::Invalid);
    rest_.remove_prefix(1);
    QDB_TRY_ASSIGN(const int hours, number(2, 0, 23));
    if (syntax == Rfc3339Syntax::Strict) {
      QDB_TRY(literal(':'));
    } else if (!rest_.empty() && rest_.front() == ':') {
      rest_.remove_prefix(1);
    }
    // Two digits are read before the range is judged: "+01:7x" is malformed, "+01:75" out of range.
    if (rest_.size() < 2) return fail(DateTimeErrorKind::TooShort);
    if (!is_digit(rest_[0]) || !is_digit(rest_[1])) return fail(DateTimeErrorKind::Invalid);
    QDB_TRY_ASSIGN(const int minutes, number(2, 0, 59));
    const int32_t total = hours * 3600 + minutes * 60;
    return sign == '-' ? -total : total;
  }

 private:
  static bool is_utc(std::string_view three) {
    return absl::EqualsIgnoreCase(to_absl(three), "utc");
  }

  std::string_view rest_;
};

// put_digits writes `value` as exactly `width` decimal digits from `begin` on.
void put_digits(char* begin, int width, int64_t value) {
  for (int i = width - 1; i >= 0; --i) {
    begin[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

}  // namespace

std::string_view date_time_error_text(DateTimeErrorKind kind) {
  switch (kind) {
    case DateTimeErrorKind::OutOfRange:
      return "input is out of range";
    case DateTimeErrorKind::Impossible:
      return "no possible date and time matching input";
    case DateTimeErrorKind::NotEnough:
      return "input is not enough for unique date and time";
    case DateTimeErrorKind::Invalid:
      return "input contains invalid characters";
    case DateTimeErrorKind::TooShort:
      return "premature end of input";
    case DateTimeErrorKind::TooLong:
      return "trailing input";
    case DateTimeErrorKind::BadFormat:
      return "bad or unsupported format string";
  }
  return "input contains invalid characters";
}

std::optional<Timestamp> ParsedDateTime::to_timestamp() const {
  int64_t whole = utc_seconds.time_since_epoch().count();
  int64_t part = nanosecond;
  // Before the epoch, borrow a second so that the earliest instants, whose whole seconds alone lie
  // below the clock's range, still fit.
  if (whole < 0 && part > 0) {
    whole += 1;
    part -= 1'000'000'000;
  }
  int64_t nanos = 0;
  if (__builtin_mul_overflow(whole, int64_t{1'000'000'000}, &nanos) ||
      __builtin_add_overflow(nanos, part, &nanos)) {
    return std::nullopt;
  }
  return Timestamp(std::chrono::nanoseconds(nanos));
}

DateTimeResult<ParsedDateTime> parse_rfc3339(std::string_view text, Rfc3339Syntax syntax) {
  Scanner scan(text);
  QDB_TRY_ASSIGN(const auto year, scan.number(4, 0, 9999));
  QDB_TRY(scan.literal('-'));
  QDB_TRY_ASSIGN(const auto month, scan.number(2, 1, 12));
  QDB_TRY(scan.literal('-'));
  QDB_TRY_ASSIGN(const auto day, scan.number(2, 1, 31));
  QDB_TRY(scan.date_time_separator());
  QDB_TRY_ASSIGN(const auto hour, scan.number(2, 0, 23));
  QDB_TRY(scan.literal(':'));
  QDB_TRY_ASSIGN(const auto minute, scan.number(2, 0, 59));
  QDB_TRY(scan.literal(':'));
  QDB_TRY_ASSIGN(const auto second, scan.number(2, 0, 60));
  uint32_t nanosecond = 0;
  if (!scan.rest().empty() && scan.rest().front() == '.') {
    scan.rest().remove_prefix(1);
    QDB_TRY_ASSIGN(const auto fraction, scan.fraction());
    nanosecond = fraction;
  }
  if (syntax == Rfc3339Syntax::Relaxed) skip_white_space(scan.rest());
  QDB_TRY_ASSIGN(const auto offset, scan.offset(syntax));
  if (syntax == Rfc3339Syntax::Relaxed) skip_white_space(scan.rest());
  if (!scan.rest().empty()) return fail(DateTimeErrorKind::TooLong);

  const date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                                 date::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) return fail(DateTimeErrorKind::OutOfRange);
  const std::chrono::sys_seconds local = date::sys_days{ymd} + std::chrono::hours{hour} +
                                         std::chrono::minutes{minute} + seconds{second};
  return ParsedDateTime{local - seconds{offset}, nanosecond, offset};
}

std::string format_rfc3339(Timestamp time, UtcDesignator designator) {
  // Plain integer floor division: the whole second and the midnight before the clock's earliest
  // instant lie outside the nanosecond range, so no step may go through nanoseconds again.
  constexpr int64_t kNanosPerSecond = 1'000'000'000;
  constexpr int64_t kSecondsPerDay = 86'400;
  const int64_t count = time.time_since_epoch().count();
  int64_t whole_seconds = count / kNanosPerSecond;
  int64_t nanos = count % kNanosPerSecond;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    whole_seconds -= 1;
  }
  int64_t days = whole_seconds / kSecondsPerDay;
  int64_t second_of_day = whole_seconds % kSecondsPerDay;
  if (second_of_day < 0) {
    second_of_day += kSecondsPerDay;
    days -= 1;
  }
  const date::year_month_day ymd{date::sys_days{date::days{days}}};

  // "YYYY-MM-DDThh:mm:ss" + up to ".nnnnnnnnn" + "+00:00"
  char buf[19 + 10 + 6];
  put_digits(buf, 4, static_cast<int>(ymd.year()));
  buf[4] = '-';
  put_digits(buf + 5, 2, static_cast<unsigned>(ymd.month()));
  buf[7] = '-';
  put_digits(buf + 8, 2, static_cast<unsigned>(ymd.day()));
  buf[10] = 'T';
  put_digits(buf + 11, 2, second_of_day / 3600);
  buf[13] = ':';
  put_digits(buf + 14, 2, second_of_day / 60 % 60);
  buf[16] = ':';
  put_digits(buf + 17, 2, second_of_day % 60);
  size_t length = 19;
  if (nanos != 0) {
    buf[length++] = '.';
    if (nanos % 1'000'000 == 0) {
      put_digits(buf + length, 3, nanos / 1'000'000);
      length += 3;
    } else if (nanos % 1'000 == 0) {
      put_digits(buf + length, 6, nanos / 1'000);
      length += 6;
    } else {
      put_digits(buf + length, 9, nanos);
      length += 9;
    }
  }
  std::string text(buf, length);
  text += designator == UtcDesignator::Z ? "Z" : "+00:00";
  return text;
}

}  // namespace quarndb
