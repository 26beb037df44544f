// Decimal text to double (or float), correctly rounded.
//
// Used wherever a JSON number's exact decimal text becomes a double: canonical JSON, the conversion of results to
// Python, the typed readers. The conversion rounds to nearest, ties to even (std::from_chars). Texts whose
// magnitude is beyond the double range become an infinity of their sign, texts below the smallest subnormal
// become a zero of their sign, so callers decide for themselves whether an infinity is acceptable.
//
// Pure functions, thread-safe.
#pragma once

#include <optional>
#include <string_view>

namespace qv {

//! The nearest double to a decimal text: an optional sign ("+" or "-"), digits with an optional fraction and an
//! optional exponent, as std::from_chars reads them (also "inf" and "nan"). Absent when the whole text is not such
//! a number.
std::optional<double> parse_decimal_double(std::string_view text);

//! The same for a 32-bit float, rounded once from the decimal text (never through a double).
std::optional<float> parse_decimal_float(std::string_view text);

}  // namespace qv
