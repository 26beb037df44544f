// Unkeyed BLAKE3 digests of many short messages at once: row identities and the like, each at most one chunk
// (1,024 bytes), hashed eight at a time side by side where the CPU has AVX2.
//
// Messages of one batch usually start alike (a domain tag and column names before the cell bytes), so the
// leading whole blocks a message shares with the batch's first message are not compressed again: their
// chaining value is taken from the first message's.
//
// Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv {

inline constexpr size_t kShortMessageMax = 1024;

//! out[32 i ..] = BLAKE3(messages[i][0 .. lengths[i])) for i < count. Each length is at most kShortMessageMax,
//! and each message must be readable up to its length rounded up to whole 64-byte blocks (at least one), with
//! zero bytes past its length.
void blake3_short_digests(const uint8_t* const* messages, const uint32_t* lengths, size_t count, uint8_t* out);

}  // namespace qv
