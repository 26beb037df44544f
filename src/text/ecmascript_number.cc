/*
 * Turns a double into text in two stages: std::to_chars finds the shortest digits, which are split
 * into a digit string and a decimal exponent, and the layout code then places the point, the zeros
 * or an exponent. The layout depends only on the digit count k and the exponent n. Sign and zero
 * are dealt with before the layout, since the digits are those of the absolute value.
 */
#include "text/ecmascript_number.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace qv {

namespace {

// Scientific form "d.ddde+XX" or "de-XX": the first digit, the rest after the point, the exponent after 'e'.
template <class Float>
ShortestDigits shortest_digits_of(Float value) {
  char buffer[40];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::scientific);
  if (error != std::errc()) throw std::logic_error("to_chars failed for a floating-point value");
  ShortestDigits result;
  const char* p = buffer;
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') result.digits.push_back(*p);
  }
  int exponent = 0;
  // std::from_chars accepts a minus but not a plus, so a plus after the 'e' is stepped over.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exponent);
  // to_chars writes shortest digits, so no trailing zeros remain except for a single "0" digit (value zero).
  while (result.digits.size() > 1 && result.digits.back() == '0') result.digits.pop_back();
  // The point moves from after the first digit to before it: 123.45 is written 1.2345e+02, so the
  // digits are 12345 and the exponent is 3.
  result.exponent = exponent + 1;
  return result;
}

}  // namespace

ShortestDigits shortest_digits(double value) { return shortest_digits_of(value); }
ShortestDigits shortest_digits(float value) { return shortest_digits_of(value); }

std::string ecmascript_number(double value) {
  if (!std::isfinite(value)) throw std::logic_error("ecmascript_number of a non-finite double");
  // Negative zero compares equal too, so it loses its sign here.
  if (value == 0) return "0";
  ShortestDigits shortest = shortest_digits(value);
  const std::string& d = shortest.digits;
  const int k = static_cast<int>(d.size());
  const int n = shortest.exponent;
  std::string out;
  out.reserve(32);
  if (value < 0) out.push_back('-');
  // An integer value, padded up to 21 digits: 1e20 has k = 1 and n = 21 and gets 20 zeros, while
  // 1e21 has n = 22 and takes the exponent form.
  if (k <= n && n <= 21) {
    out += d;
    out.append(static_cast<size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(d, 0, static_cast<size_t>(n));
    out.push_back('.');
    out.append(d, static_cast<size_t>(n));
  } else if (-6 < n && n <= 0) {
    // 1e-6 has n = -5, so five zeros follow the point; 1e-7 has n = -6 and takes the exponent
    // form.
    out += "0.";
    out.append(static_cast<size_t>(-n), '0');
    out += d;
  } else {
    out.push_back(d[0]);
    if (k > 1) {
      out.push_back('.');
      out.append(d, 1);
    }
    out.push_back('e');
    out.push_back(n - 1 >= 0 ? '+' : '-');
    out += std::to_string(std::abs(n - 1));
  }
  return out;
}

}  // namespace qv
