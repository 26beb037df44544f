// Ed25519 (RFC 8032, pure: no context, no pre-hash) over libsodium.
//
// Verification is strict: besides the RFC's equation (the encoding of [S]B - [k]A must equal the 32 bytes of
// R) it refuses S >= L, an R that is no point encoding or a point of small order, and a public key that is not a
// canonical encoding or is of small order. libsodium's verifier makes exactly these refusals; the unit tests hold
// it to the public vectors.
//
// A SigningKey keeps libsodium's 64-byte secret (seed and public key); the secret scalar and nonce prefix are
// derived from the seed at each signing on libsodium's stack and wiped there. The key wipes its own secret when
// dropped. Signing is deterministic. Everything here is thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/secret.h"

namespace qv {

using Ed25519PublicKey = std::array<uint8_t, 32>;
using Ed25519Signature = std::array<uint8_t, 64>;

class SigningKey {
 public:
  //! Expands a 32-byte seed (RFC 8032 section 5.1.5) and derives its public key.
  explicit SigningKey(const uint8_t* seed);
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  const Ed25519PublicKey& public_key() const { return public_key_; }
  Ed25519Signature sign(std::string_view message) const;

 private:
  SecretBytes<64> secret_;
  Ed25519PublicKey public_key_{};
};

//! True when the 32 bytes are the encoding of a curve point as RFC 8032 section 5.1.3 decodes it: y below p,
//! a square root for x, and no sign bit on x = 0. Points of small order decode.
bool ed25519_point_decodes(const Ed25519PublicKey& encoding);

//! Strict verification of `signature` over `message` under `public_key` (see above); never fails otherwise.
bool ed25519_verify_strict(const Ed25519PublicKey& public_key, const Ed25519Signature& signature,
                           std::string_view message);

}  // namespace qv
