#include "text/integer_text.h"

namespace qv {

std::string i128_text(__int128 value) {
  // The magnitude as unsigned, so that -2^127 needs no special case.
  unsigned __int128 magnitude = value < 0 ? -static_cast<unsigned __int128>(value) : static_cast<unsigned __int128>(value);
  char digits[40];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + static_cast<int>(magnitude % 10));
    magnitude /= 10;
  } while (magnitude != 0);
  std::string out;
  out.reserve(static_cast<size_t>(n) + 1);
  if (value < 0) out.push_back('-');
  while (n > 0) out.push_back(digits[--n]);
  return out;
}

}  // namespace qv
