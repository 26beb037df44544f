// Unkeyed BLAKE3 digests of many short messages at once: row identities, row digests, key hashes and the like,
// each at most one chunk (1,024 bytes), hashed eight side by side: in one AVX2 register of 32-bit words where
// the CPU has AVX2 (AVX-512 too takes that form), as two groups of four with SSE4.1, one by one otherwise.
//
// Messages are hashed in groups alike in shape (the same number of blocks left), so no lane waits for a longer
// one. Messages of one batch often start alike (a domain tag and column names before the cell bytes), so the
// leading whole blocks a message shares with the batch's first message are not compressed again: their
// chaining value is taken from the first message's.
//
// Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv {

inline constexpr size_t kShortMessageMax = 1024;

//! Bytes a message of `length` bytes occupies in the layout blake3_short_digests reads: whole 64-byte blocks,
//! at least one.
inline constexpr size_t short_message_slot_bytes(size_t length) { return length == 0 ? 64 : (length + 63) / 64 * 64; }

//! out[32 i ..] = BLAKE3(messages[i][0 .. lengths[i])) for i < count. A message of at most kShortMessageMax
//! bytes must be readable for short_message_slot_bytes(length) bytes, zeros past its length; a longer one (for
//! its length only) is hashed on its own, at the speed of one message.
void blake3_short_digests(const uint8_t* const* messages, const uint32_t* lengths, size_t count, uint8_t* out);

}  // namespace qv
