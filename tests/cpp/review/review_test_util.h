// Helpers shared by the review tests.
#pragma once

#include <string>
#include <string_view>

namespace qv {

//! `unit` written `count` times.
inline std::string repeat(std::string_view unit, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += unit;
  return out;
}

}  // namespace qv
