// Hex texts of the vector files as bytes, for the receipt tests.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv::test {

inline std::string hex_to_bytes(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

//! The first N bytes of a hex text (zero-filled when it is shorter).
template <size_t N>
std::array<uint8_t, N> hex_array(std::string_view hex) {
  std::array<uint8_t, N> out{};
  const std::string bytes = hex_to_bytes(hex);
  for (size_t i = 0; i < N && i < bytes.size(); ++i) out[i] = static_cast<uint8_t>(bytes[i]);
  return out;
}

}  // namespace qv::test
