#include "text/decimal_double.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>

namespace qv {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// std::from_chars leaves the value untouched when the result is out of range, so we work out from the text
// whether it overflowed or underflowed: the decimal exponent of the first significant digit tells them apart
// by hundreds of orders of magnitude. `text` has no sign and was accepted by from_chars.
bool overflows(std::string_view text) {
  size_t i = 0;
  int64_t int_digits = 0;  // significant digits before the decimal point
  int64_t leading_fraction_zeros = 0;
  bool seen_nonzero = false;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    if (text[i] != '0') seen_nonzero = true;
    if (seen_nonzero) ++int_digits;
  }
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && is_digit(text[i]); ++i) {
      if (!seen_nonzero && text[i] == '0') ++leading_fraction_zeros;
      if (text[i] != '0') seen_nonzero = true;
    }
  }
  int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    for (; i < text.size() && is_digit(text[i]); ++i) {
      if (exponent < (int64_t{1} << 40)) exponent = exponent * 10 + (text[i] - '0');  // saturates far beyond range
    }
    if (negative) exponent = -exponent;
  }
  int64_t magnitude = (int_digits > 0 ? int_digits : -leading_fraction_zeros) + exponent;
  return magnitude > 0;
}

template <class T>
std::optional<T> parse_decimal(std::string_view text) {
  bool negative = false;
  std::string_view body = text;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
    // from_chars takes no sign of its own after ours.
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) return std::nullopt;
  }
  if (body.empty()) return std::nullopt;
  T value = 0;
  auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (end != body.data() + body.size()) return std::nullopt;
  if (error == std::errc::result_out_of_range) {
    value = overflows(body) ? std::numeric_limits<T>::infinity() : T(0);
  } else if (error != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace

std::optional<double> parse_decimal_double(std::string_view text) { return parse_decimal<double>(text); }

std::optional<float> parse_decimal_float(std::string_view text) { return parse_decimal<float>(text); }

}  // namespace qv
