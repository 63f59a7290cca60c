// Number formatting for messages: plain decimal, shortest round trip, never an exponent.
//
//   format_float(1.5f) == "1.5";  format_float(2.0f) == "2";  format_float(NAN) == "NaN"
//   format_double(2.0) == "2";    format_double(1e300) == "1000…000" (301 digits)
#pragma once

#include <string>

namespace quarndb {

// format_float writes a 32-bit float with the fewest significant digits that read back as the same
// float, in plain decimal notation, spelling the non-finite values "NaN", "inf" and "-inf".
std::string format_float(float value);

// format_double is format_float for a 64-bit double.
std::string format_double(double value);

// narrow_to_float32 rounds a double to the nearest float, as an IEEE conversion does: magnitudes
// from FLT_MAX plus half its last place upward become infinity, those just above FLT_MAX become
// FLT_MAX. A plain cast of a value outside the float range is undefined in C++, so those cases are
// spelled out here once for every reader of numbers.
float narrow_to_float32(double value);

}  // namespace quarndb
