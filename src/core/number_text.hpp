// Number formatting for messages: plain decimal, shortest round trip, never an exponent.
//
//   format_float(1.5f) == "1.5";  format_float(2.0f) == "2";  format_float(NAN) == "NaN"
#pragma once

#include <string>

namespace quarndb {

// format_float writes a 32-bit float with the fewest significant digits that read back as the same
// float, in fixed notation, spelling the non-finite values "NaN", "inf" and "-inf".
std::string format_float(float value);

}  // namespace quarndb
