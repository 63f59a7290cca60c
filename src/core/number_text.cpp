#include "core/number_text.hpp"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace quarndb {
namespace {

// plain_decimal writes a finite value with its shortest round-trip digits in plain notation.
// std::to_chars in fixed notation prints large values with all their exact integral digits
// (1e20f as "100000002004087734272"), so take the shortest digits from the scientific form and
// place the decimal point ourselves: 1e20f becomes "100000000000000000000".
template <class Float>
std::string plain_decimal(Float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  (void)ec;  // cannot fail: 64 bytes hold every double in scientific notation
  std::string_view text(buf, static_cast<size_t>(end - buf));
  std::string out;
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  const size_t e_pos = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  // The value is 0.d1d2d3... × 10^point.
  const int point = std::atoi(std::string(text.substr(e_pos + 1)).c_str()) + 1;
  if (digits == "0") {
    out.push_back('0');
  } else if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point));
    out.push_back('.');
    out += digits.substr(static_cast<size_t>(point));
  }
  return out;
}

}  // namespace

std::string format_float(float value) { return plain_decimal(value); }

std::string format_double(double value) { return plain_decimal(value); }

float narrow_to_float32(double value) {
  constexpr double kRoundsToInfinity = 0x1.ffffffp+127;
  const double magnitude = std::fabs(value);
  if (std::isfinite(value) && magnitude > static_cast<double>(FLT_MAX)) {
    const float narrowed = magnitude >= kRoundsToInfinity ? INFINITY : FLT_MAX;
    return std::signbit(value) ? -narrowed : narrowed;
  }
  return static_cast<float>(value);
}

}  // namespace quarndb
