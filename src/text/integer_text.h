// Plain decimal text of a signed 128-bit integer, as messages print integer totals: the digits of the
// magnitude with a leading "-" when negative, no sign for zero or positive values, no grouping, no padding
// (the most negative value included). Pure, thread-safe.
#pragma once

#include <string>

namespace qv {

std::string i128_text(__int128 value);

}  // namespace qv
