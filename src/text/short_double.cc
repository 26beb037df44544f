/*
 * Lays out the shortest digits of a floating-point value in two styles, one that switches to an
 * exponent for large and small magnitudes and one that never does. Both first settle NaN and the
 * infinities, then write the sign, then zero, and only then ask for digits, because
 * shortest_digits is defined for finite, non-zero values.
 */
#include "text/short_double.h"

#include <cmath>

#include "text/ecmascript_number.h"

namespace qv {
namespace {

// Writes the whole text, sign included, and returns true when the value has no digits; otherwise
// `out` is left untouched.
bool special(double value, std::string& out) {
  if (std::isnan(value)) {
    out = "NaN";
    return true;
  }
  if (std::isinf(value)) {
    out = value < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

// The short layout of shortest digits; `out` already holds the sign.
std::string short_layout(std::string out, const ShortestDigits& d) {
  const int n = static_cast<int>(d.digits.size());
  const int e = d.exponent;
  // No digit falls after the point: 1000 has digits "1" and e = 4, so three zeros and ".0" follow.
  // 1e16 has e = 17 and goes to the exponent form.
  if (e - n >= 0 && e <= 16) {
    out += d.digits;
    out.append(static_cast<size_t>(e - n), '0');
    out += ".0";
  } else if (e > 0 && e <= 16) {
    out += d.digits.substr(0, static_cast<size_t>(e));
    out.push_back('.');
    out += d.digits.substr(static_cast<size_t>(e));
  } else if (e > -5 && e <= 0) {
    // 0.00001 has e = -4 and gets four zeros; 1e-6 has e = -5 and falls through to the exponent
    // form.
    out += "0.";
    out.append(static_cast<size_t>(-e), '0');
    out += d.digits;
  } else {
    out.push_back(d.digits[0]);
    if (n > 1) {
      out.push_back('.');
      out += d.digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(e - 1);
  }
  return out;
}

// Kept generic so that a float reaches the float overload of shortest_digits; widened to double
// first, 0.1f would show many more digits.
template <class Float>
std::string short_float_text(Float value) {
  std::string out;
  if (special(value, out)) return out;
  // signbit also sees the sign of negative zero, which a comparison with zero would miss.
  if (std::signbit(value)) out.push_back('-');
  if (value == 0) return out + "0.0";
  return short_layout(std::move(out), shortest_digits(value));
}

}  // namespace

std::string short_double(double value) { return short_float_text(value); }

std::string short_float(float value) { return short_float_text(value); }

std::string positional_double(double value) {
  std::string out;
  if (special(value, out)) return out;
  if (std::signbit(value)) out.push_back('-');
  if (value == 0) return out + "0";
  ShortestDigits d = shortest_digits(value);
  const int n = static_cast<int>(d.digits.size());
  const int e = d.exponent;
  if (e >= n) {
    out += d.digits;
    // The length grows with the exponent: 1e300 is written as 301 digits.
    out.append(static_cast<size_t>(e - n), '0');
  } else if (e > 0) {
    out += d.digits.substr(0, static_cast<size_t>(e));
    out.push_back('.');
    out += d.digits.substr(static_cast<size_t>(e));
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-e), '0');
    out += d.digits;
  }
  return out;
}

}  // namespace qv
