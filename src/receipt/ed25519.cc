#include "receipt/ed25519.h"

#include <sodium.h>

namespace qv {

SigningKey::SigningKey(const uint8_t* seed) {
  crypto_sign_ed25519_seed_keypair(public_key_.data(), secret_.data(), seed);
}

Ed25519Signature SigningKey::sign(std::string_view message) const {
  Ed25519Signature signature{};
  crypto_sign_ed25519_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                               message.size(), secret_.data());
  return signature;
}

namespace {

// y (the low 255 bits, little-endian) at or above p = 2^255 - 19.
bool y_at_least_p(const Ed25519PublicKey& e) {
  if ((e[31] & 0x7F) != 0x7F) return false;
  for (int i = 30; i >= 1; --i) {
    if (e[i] != 0xFF) return false;
  }
  return e[0] >= 0xED;
}

// x = 0 exactly when y^2 = 1, that is y = 1 or y = p - 1; such a point has no negative x to flag.
bool x_is_zero_with_sign(const Ed25519PublicKey& e) {
  if ((e[31] & 0x80) == 0) return false;
  bool is_one = e[0] == 0x01;
  bool is_p_minus_one = e[0] == 0xEC;
  for (int i = 1; i < 31; ++i) {
    is_one = is_one && e[i] == 0x00;
    is_p_minus_one = is_p_minus_one && e[i] == 0xFF;
  }
  return (is_one && (e[31] & 0x7F) == 0x00) || (is_p_minus_one && (e[31] & 0x7F) == 0x7F);
}

}  // namespace

bool ed25519_point_decodes(const Ed25519PublicKey& encoding) {
  // libsodium decodes leniently (y modulo p, the sign bit of x = 0 ignored), so the two canonical-form rules of
  // the RFC are checked here; whether x exists is left to its decoder, which point addition runs first.
  if (y_at_least_p(encoding) || x_is_zero_with_sign(encoding)) return false;
  unsigned char sum[crypto_core_ed25519_BYTES];
  return crypto_core_ed25519_add(sum, encoding.data(), encoding.data()) == 0;
}

bool ed25519_verify_strict(const Ed25519PublicKey& public_key, const Ed25519Signature& signature,
                           std::string_view message) {
  return crypto_sign_ed25519_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                             message.size(), public_key.data()) == 0;
}

}  // namespace qv
