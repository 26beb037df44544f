// Short and positional texts of a double.
//
// Both start from the fewest decimal digits that read back as the same double (std::to_chars). The short form
// is how contract readers, evidence and the diff show a double: plain notation with at least one digit after the
// point for magnitudes from 0.00001 up to but excluding 1e16 (1000.0, 12.34, 0.001234), exponent notation
// otherwise (1e-6, 1.5e300, 1e21; "-" for a negative exponent, never "+"). The positional form writes the same
// digits without an exponent, padded with zeros (1000000000000000000000 for 1e21, 0.000001 for 1e-6) and without
// a forced ".0"; the contract readers accept a number written that way as a double.
//
// Pure functions, thread-safe. NaN and the infinities are written "NaN", "inf" and "-inf".
#pragma once

#include <string>

namespace qv {

//! The short form of `value`: 1.0, -0.0, 0.00001, 1e-6, 1e16, 1.5e300.
std::string short_double(double value);

//! The short form of a float from its own shortest digits (0.1f is 0.1, not 0.10000000149011612).
std::string short_float(float value);

//! The positional form of `value`: the shortest digits without an exponent (1e21 -> 1000000000000000000000).
std::string positional_double(double value);

}  // namespace qv
