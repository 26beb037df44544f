// Little-endian integers in byte strings: every length, count and index inside an encoding, a row key or a
// fingerprint stream is an unsigned 64-bit little-endian value.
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

//! Writes v as 8 little-endian bytes at p.
inline void store_u64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, sizeof v); }
//! The 8 little-endian bytes at p (any alignment).
inline uint64_t load_u64(const void* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void append_u64(std::string& out, uint64_t v) {
  char bytes[8];
  std::memcpy(bytes, &v, sizeof v);
  out.append(bytes, sizeof bytes);
}

//! Overwrites the 8 bytes at `pos` (a placeholder written earlier) with v.
inline void patch_u64(std::string& out, size_t pos, uint64_t v) { std::memcpy(out.data() + pos, &v, sizeof v); }

}  // namespace qv
