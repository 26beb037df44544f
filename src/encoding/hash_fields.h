// The small framing pieces that the fingerprint and schema-digest streams feed straight into a hasher: tags
// with their terminating NUL, u64 little-endian values and u64-length-prefixed texts. Used where a stream is
// short (schema parts); bulk cell data goes through HashFeeder.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "base/byte_order.h"
#include "hash/blake3.h"

namespace qv {

//! The tag's bytes and its terminating NUL.
inline void hash_tag(Blake3Hasher& hasher, const char* tag) { hasher.update(tag, std::strlen(tag) + 1); }

inline void hash_byte(Blake3Hasher& hasher, uint8_t byte) { hasher.update(&byte, 1); }

inline void hash_u64(Blake3Hasher& hasher, uint64_t v) {
  uint8_t bytes[8];
  store_u64(bytes, v);
  hasher.update(bytes, sizeof bytes);
}

//! u64 byte length, then the bytes.
inline void hash_text(Blake3Hasher& hasher, const std::string& text) {
  hash_u64(hasher, text.size());
  hasher.update(text.data(), text.size());
}

}  // namespace qv
