/*
 * Checks the base64url texts of keys and signatures: decoding with exact error messages, the curve
 * point test, the trusted key set and generated pairs. refusal_of turns a call into its error
 * text, or "accepted" when it succeeds, so both outcomes are compared in the same way. A text
 * passes through stages, and the messages tell which one refused it: first the symbols and
 * padding, then the decoded length, and in parse_public_key the point test.
 */
#include "receipt/key_text.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "error_text.h"
#include "encoding/base64url.h"

namespace qv {
namespace {

std::string refusal_of(const std::function<void()>& action) {
  return test::error_text(action, ErrorCode::ReceiptInvalid);
}

TEST(KeyText, DecoderMessagesNameTheKey) {
  uint8_t out[32];
  struct Case {
    std::string text;
    const char* name;
    std::string message;
  };
  // 43 symbols carry 258 bits: 32 bytes and 2 spare bits that must be zero. So 42 symbols (31
  // bytes) and 44 (33 bytes) decode but have the wrong length, 41 leaves a lone symbol that cannot
  // form a byte, and a final B, whose value is 1, sets a spare bit.
  const std::string key(43, 'A');
  const Case cases[] = {
      {key + "=", "private key", "Invalid private key: Invalid padding"},
      {"", "private key", "Invalid private key length"},
      {"", "public key", "Invalid public key length"},
      {std::string(42, 'A'), "private key", "Invalid private key length"},
      {std::string(44, 'A'), "private key", "Invalid private key length"},
      {std::string(41, 'A'), "public key", "Invalid public key: Invalid input length: 41"},
      {std::string(42, 'A') + "B", "private key", "Invalid private key: Invalid last symbol 66, offset 42."},
      {"AAAAA+" + std::string(37, 'A'), "public key", "Invalid public key: Invalid symbol 43, offset 5."},
      {key + "\n", "private key", "Invalid private key: Invalid symbol 10, offset 43."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal_of([&] { decode_key32(c.text, c.name, out); }), c.message) << c.text;
  }
  // 86 symbols carry 516 bits: 64 bytes and 4 spare bits. 84 symbols decode cleanly to 63 bytes,
  // hence the length message for them.
  const std::string signature(86, 'A');
  EXPECT_EQ(refusal_of([&] { decode_signature(signature + "=="); }), "Invalid signature: Invalid padding");
  EXPECT_EQ(refusal_of([&] { decode_signature(std::string(85, 'A')); }),
            "Invalid signature: Invalid input length: 85");
  EXPECT_EQ(refusal_of([&] { decode_signature(std::string(84, 'A')); }), "Invalid signature length");
  EXPECT_EQ(refusal_of([&] { decode_signature(std::string(85, 'A') + "B"); }),
            "Invalid signature: Invalid last symbol 66, offset 85.");
  EXPECT_EQ(refusal_of([&] { decode_signature(signature); }), "accepted");
}

TEST(KeyText, PublicKeysMustBeCurvePoints) {
  Ed25519PublicKey y2{};
  y2[0] = 2;  // no x exists for y = 2
  EXPECT_EQ(refusal_of([&] { parse_public_key(key_text(y2)); }), "Invalid public key: signature error");
  Ed25519PublicKey identity{};
  identity[0] = 1;  // small order, yet a point: strict verification refuses it later
  EXPECT_EQ(parse_public_key(key_text(identity)).bytes, identity);
  identity[31] = 0x80;  // x = 0 with the sign bit set is no encoding
  EXPECT_EQ(refusal_of([&] { parse_public_key(key_text(identity)); }), "Invalid public key: signature error");
}

TEST(KeyText, TrustedKeys) {
  SigningKeypair a;
  SigningKeypair b;
  generate_signing_keypair(a);
  generate_signing_keypair(b);
  const PublicKey key_a = parse_public_key(a.public_key);
  const PublicKey key_b = parse_public_key(b.public_key);
  // No text at all gives a set that contains nothing, not an error; a text that is present but
  // malformed is refused, as "x" shows below.
  const TrustedKeys none = TrustedKeys::from_text(std::nullopt);
  EXPECT_FALSE(none.contains(key_a.bytes));
  const TrustedKeys one = TrustedKeys::from_text(a.public_key);
  EXPECT_TRUE(one.contains(key_a.bytes));
  EXPECT_FALSE(one.contains(key_b.bytes));
  EXPECT_EQ(refusal_of([&] { TrustedKeys::from_text(std::string_view("x")); }),
            "Invalid public key: Invalid input length: 1");
}

TEST(KeyText, GeneratedPairsDeriveTheirPublicKey) {
  SigningKeypair pair;
  generate_signing_keypair(pair);
  ASSERT_EQ(pair.private_key.size(), 43u);
  ASSERT_EQ(pair.public_key.size(), 43u);
  uint8_t seed[32];
  // The private text holds the seed itself, so decoding it and deriving the public key again must
  // reproduce the public text of the pair.
  decode_key32(pair.private_key, "private key", seed);
  EXPECT_EQ(key_text(SigningKey(seed).public_key()), pair.public_key);
  // A second pair must differ in both halves, which a generator returning a fixed pair would fail.
  SigningKeypair other;
  generate_signing_keypair(other);
  EXPECT_NE(other.private_key, pair.private_key);
  EXPECT_NE(other.public_key, pair.public_key);
}

}  // namespace
}  // namespace qv
