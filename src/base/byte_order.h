// Byte order. Every length, count and index inside an encoding, a row key, a fingerprint stream or a spill file is
// an unsigned 64-bit little-endian value; sort keys are read big-endian, so that comparing them as integers
// compares their bytes in order.
//
// We read Arrow buffers in native order and hash them as little-endian bytes, so the engine only builds on
// little-endian hosts (every platform the wheels target).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

namespace qv {

static_assert(std::endian::native == std::endian::little, "canonical encodings assume a little-endian host");

//! v with its bytes in reverse order (one instruction; std::byteswap arrives with C++23).
constexpr uint64_t byte_swap64(uint64_t v) { return __builtin_bswap64(v); }

//! Writes v as 8 little-endian bytes at p.
inline void store_u64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, sizeof v); }
//! The 8 little-endian bytes at p (any alignment).
inline uint64_t load_u64(const void* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
//! The 8 bytes at p read big-endian (any alignment): their first byte is the most significant.
inline uint64_t load_be64(const void* p) { return byte_swap64(load_u64(p)); }

inline void append_u64(std::string& out, uint64_t v) {
  char bytes[8];
  std::memcpy(bytes, &v, sizeof v);
  out.append(bytes, sizeof bytes);
}

//! Overwrites the 8 bytes at `pos` (a placeholder written earlier) with v.
inline void patch_u64(std::string& out, size_t pos, uint64_t v) { std::memcpy(out.data() + pos, &v, sizeof v); }

}  // namespace qv
