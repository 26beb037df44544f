/*
 * Converts keys and signatures between raw bytes and base64url text, and makes new key pairs.
 * Decoding goes through one helper that checks the text, then its decoded length, and writes to
 * the caller's buffer only once both pass. A public key must also decode to a curve point before
 * it is returned.
 */
#include "receipt/key_text.h"

#include "base/error.h"
#include "encoding/base64url.h"

namespace qv {
namespace {

// Checks the text and its decoded length, then decodes it into `out` (`size` bytes).
void decode_fixed(std::string_view text, std::string_view name, uint8_t* out, size_t size) {
  if (std::optional<std::string> refusal = base64url_refusal(text)) {
    throw EngineError::invalid_receipt("Invalid " + std::string(name) + ": " + *refusal);
  }
  // Must come before the decode, which is not told the buffer size: an 86-character signature text
  // given as a 32-byte key would decode to 64 bytes and overrun `out`.
  if (base64url_decoded_size(text.size()) != size) {
    throw EngineError::invalid_receipt("Invalid " + std::string(name) + " length");
  }
  base64url_decode_accepted(text, out);
}

}  // namespace

std::string key_text(const uint8_t* bytes, size_t size) { return base64url_encode(bytes, size); }

void decode_key32(std::string_view text, std::string_view name, uint8_t* out) { decode_fixed(text, name, out, 32); }

Ed25519Signature decode_signature(std::string_view text) {
  Ed25519Signature signature{};
  decode_fixed(text, "signature", signature.data(), signature.size());
  return signature;
}

PublicKey parse_public_key(std::string_view text) {
  PublicKey key;
  decode_key32(text, "public key", key.bytes.data());
  if (!ed25519_point_decodes(key.bytes)) throw EngineError::invalid_receipt("Invalid public key: signature error");
  return key;
}

TrustedKeys TrustedKeys::from_text(std::optional<std::string_view> text) {
  TrustedKeys keys;
  if (text.has_value()) keys.key_ = parse_public_key(*text);
  return keys;
}

SigningKeypair::~SigningKeypair() { wipe_secret(private_key); }

void generate_signing_keypair(SigningKeypair& out) {
  SecretBytes<32> seed;
  // A returned value means the random source failed, so no key is ever derived from an unfilled
  // seed.
  if (secure_random_bytes(seed.data(), seed.size()).has_value()) {
    throw EngineError::invalid_receipt("unexpected situation");
  }
  const SigningKey key(seed.data());
  out.private_key = key_text(seed.array());
  out.public_key = key_text(key.public_key());
}

}  // namespace qv
