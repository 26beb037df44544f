// Secrets in native memory: wiping and the secure random source.
//
// Signing seeds and personal-data fingerprint keys are overwritten with zeros (through libsodium, so the
// compiler cannot drop the stores) as soon as they are no longer needed. SecretBytes<N> is a fixed buffer that
// does so when it is dropped; it is neither copyable nor movable, so a secret never leaves a copy behind by
// accident.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace qv {

//! Overwrites `size` bytes at `data` with zeros.
void wipe_secret(void* data, size_t size);
//! Overwrites the characters of `text` with zeros (its length is kept).
inline void wipe_secret(std::string& text) { wipe_secret(text.data(), text.size()); }

//! Fills `out` with `size` bytes from the operating system's secure random source (libsodium). Returns the
//! failure text when the source cannot be used, leaving `out` unspecified.
std::optional<std::string> secure_random_bytes(uint8_t* out, size_t size);

template <size_t N>
class SecretBytes {
 public:
  SecretBytes() = default;
  ~SecretBytes() { wipe_secret(bytes_.data(), N); }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  static constexpr size_t size() { return N; }
  const std::array<uint8_t, N>& array() const { return bytes_; }

 private:
  std::array<uint8_t, N> bytes_{};
};

}  // namespace qv
