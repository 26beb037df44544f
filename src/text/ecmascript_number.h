// Shortest decimal digits of a double, and the ECMAScript Number-to-String layout of canonical JSON.
//
// The digits come from std::to_chars (the shortest that read back as the same double); the layouts built on
// them are ours. Pure functions, thread-safe.
#pragma once

#include <string>

namespace qv {

//! The shortest decimal digits d1...dk of a finite, non-zero |value| with the exponent n such that
//! |value| = 0.d1...dk x 10^n. No leading or trailing zeros in `digits`.
struct ShortestDigits {
  std::string digits;
  int exponent = 0;
};
ShortestDigits shortest_digits(double value);
//! The same for a float: the fewest digits that read back as the same float (0.1f gives "1", exponent 0).
ShortestDigits shortest_digits(float value);

//! The ECMAScript Number-to-String form of a finite double ("0" for both zeros, "1e+21", "1e-7", "0.000001",
//! "123.45"). The caller refuses NaN and the infinities; passing one is a programming error.
std::string ecmascript_number(double value);

}  // namespace qv
