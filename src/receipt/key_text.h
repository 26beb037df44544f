// Key texts: Ed25519 keys and signatures as unpadded URL-safe base64 (43 characters for 32 bytes, 86 for 64),
// read strictly through the three decoders every signing and verification path uses, and the trusted-key set.
//
// Refusals are EngineError::invalid_receipt: "Invalid {name}: {decoder message}" for a text the strict decoder
// refuses (encoding/base64url.h), "Invalid {name} length" for one of the wrong decoded length, and
// "Invalid public key: signature error" for 32 bytes that encode no curve point. The name is "private key",
// "public key" or "signature". Decoded bytes go straight into the caller's buffer, so a seed has no other copy.
// Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "receipt/ed25519.h"

namespace qv {

//! The key text of `size` bytes (never padded).
std::string key_text(const uint8_t* bytes, size_t size);
template <size_t N>
std::string key_text(const std::array<uint8_t, N>& bytes) {
  return key_text(bytes.data(), N);
}

//! Decodes a 32-byte key text into `out`; `name` is the messages' word for the key.
void decode_key32(std::string_view text, std::string_view name, uint8_t* out);

//! Decodes a 64-byte signature text.
Ed25519Signature decode_signature(std::string_view text);

//! A public key read from its text: its 32 bytes, which decode to a curve point (possibly of small order, which
//! strict verification refuses later).
struct PublicKey {
  Ed25519PublicKey bytes{};
};
PublicKey parse_public_key(std::string_view text);

//! The signer keys one verification accepts as trusted: none, or exactly one.
class TrustedKeys {
 public:
  //! No text gives the empty set; a text is read with parse_public_key, whose refusal passes unchanged.
  static TrustedKeys from_text(std::optional<std::string_view> text);
  //! True when the set holds a key with these 32 bytes.
  bool contains(const Ed25519PublicKey& key) const { return key_.has_value() && key_->bytes == key; }

 private:
  std::optional<PublicKey> key_;
};

//! A freshly generated key pair as texts; the private key text is wiped when the pair is dropped.
struct SigningKeypair {
  SigningKeypair() = default;
  SigningKeypair(const SigningKeypair&) = delete;
  SigningKeypair& operator=(const SigningKeypair&) = delete;
  ~SigningKeypair();

  std::string private_key;
  std::string public_key;
};

//! Draws a seed from the secure random source and derives the pair; a failing source gives InvalidReceipt
//! "unexpected situation". The seed is wiped once the texts exist.
void generate_signing_keypair(SigningKeypair& out);

}  // namespace qv
