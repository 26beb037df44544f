/*
 * Tests Ed25519 signing, strict verification and point decoding against JSON vector files and a
 * few points built by hand. The vector tests share one path: load parses a file from dir,
 * hex_array and hex_to_bytes turn its texts into bytes, and the outcome is compared with the
 * values or verdict stored in the same case. Each of them also checks a count, so a file that
 * parses but holds too few cases cannot pass unnoticed. Decoding and verification are asked about
 * separately, because a point can decode and still be refused as a key.
 */
#include "receipt/ed25519.h"

#include <gtest/gtest.h>

#include "json/reader.h"
#include "receipt/hex_bytes.h"
#include "test_vectors.h"

namespace qv {
namespace {

using test::hex_array;
using test::hex_to_bytes;

JsonValue load(const std::filesystem::path& path) { return parse_json(test::read_file_bytes(path)); }

TEST(Ed25519, Rfc8032KeysSignaturesAndVerification) {
  QV_VECTORS_OR_SKIP(dir, "ed25519");
  const JsonValue doc = load(dir / "rfc8032_7_1_ed25519.json");
  ASSERT_EQ(doc.find("cases")->as_array().size(), 5u);
  for (const JsonValue& c : doc.find("cases")->as_array()) {
    const auto seed = hex_array<32>(c.find("secret_key")->as_string());
    const SigningKey key(seed.data());
    const std::string message = hex_to_bytes(c.find("message")->as_string());
    EXPECT_EQ(key.public_key(), hex_array<32>(c.find("public_key")->as_string())) << c.find("name")->as_string();
    // Ed25519 signatures are deterministic: the same seed and message give the same 64 bytes, so
    // the result can be compared with the vector directly.
    const Ed25519Signature signature = key.sign(message);
    EXPECT_EQ(signature, hex_array<64>(c.find("signature")->as_string()));
    EXPECT_TRUE(ed25519_verify_strict(key.public_key(), signature, message));
    // One added byte makes it another message, even where the original is empty, so the same
    // signature must fail.
    EXPECT_FALSE(ed25519_verify_strict(key.public_key(), signature, message + "x"));
  }
}

TEST(Ed25519, WycheproofVerdicts) {
  QV_VECTORS_OR_SKIP(dir, "ed25519");
  const JsonValue doc = load(dir / "wycheproof_ed25519_test.json");
  // Counts the cases that reach the verifier, not those skipped for their length.
  size_t checked = 0;
  for (const JsonValue& group : doc.find("testGroups")->as_array()) {
    const auto public_key = hex_array<32>(group.find("publicKey")->find("pk")->as_string());
    for (const JsonValue& t : group.find("tests")->as_array()) {
      // 64 bytes are 128 hex digits. The length has to be checked on the text, because hex_array
      // zero-fills a short text and cuts a long one, and either would then be verified as a
      // different, full-length signature.
      const std::string_view sig_hex = t.find("sig")->as_string();
      const bool expected = t.find("result")->as_string() == "valid";
      // Signatures of another length never reach verification: their texts fail to decode as 64 bytes.
      if (sig_hex.size() != 128) {
        EXPECT_FALSE(expected);
        continue;
      }
      EXPECT_EQ(ed25519_verify_strict(public_key, hex_array<64>(sig_hex), hex_to_bytes(t.find("msg")->as_string())),
                expected)
          << "tcId " << t.find("tcId")->number_text();
      ++checked;
    }
  }
  EXPECT_GT(checked, 130u);
}

TEST(Ed25519, SpeccheckCasesUnderTheStrictRules) {
  QV_VECTORS_OR_SKIP(dir, "ed25519");
  const JsonValue doc = load(dir / "speccheck_cases_annotated.json");
  size_t accepted = 0;
  for (const JsonValue& c : doc.find("cases")->as_array()) {
    const auto public_key = hex_array<32>(c.find("pub_key")->as_string());
    const bool verdict = ed25519_verify_strict(public_key, hex_array<64>(c.find("signature")->as_string()),
                                               hex_to_bytes(c.find("message")->as_string()));
    EXPECT_EQ(verdict, c.find("expected_strict_cofactorless")->as_bool()) << "case " << c.find("index")->number_text();
    accepted += verdict ? 1 : 0;
    // A public key that is no canonical encoding is refused as a key text already.
    const bool canonical_key = c.find("computed")->find("A_encoding_canonical")->as_bool();
    EXPECT_EQ(ed25519_point_decodes(public_key), canonical_key) << "case " << c.find("index")->number_text();
  }
  // The loop only compares verdicts with the file; this total also pins how many cases the strict
  // rules let through.
  EXPECT_EQ(accepted, 1u);
}

TEST(Ed25519, SmallOrderPointsDecodeButNeverVerify) {
  QV_VECTORS_OR_SKIP(dir, "ed25519");
  const JsonValue doc = load(dir / "small_order_encodings.json");
  const auto seed = hex_array<32>("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const SigningKey key(seed.data());
  const std::string message = "small order";
  // Proved valid before use, so that the refusals in the loop come from the swapped point and not
  // from a bad starting signature.
  const Ed25519Signature good = key.sign(message);
  ASSERT_TRUE(ed25519_verify_strict(key.public_key(), good, message));
  size_t count = 0;
  for (const JsonValue& e : doc.find("encodings")->as_array()) {
    const auto point = hex_array<32>(e.find("encoding")->as_string());
    const bool canonical = e.find("canonical")->as_bool();
    EXPECT_EQ(ed25519_point_decodes(point), canonical) << e.find("encoding")->as_string();
    // As the public key: refused whatever the signature.
    EXPECT_FALSE(ed25519_verify_strict(point, good, message));
    // As R: refused.
    Ed25519Signature forged = good;
    // R is the first 32 of the 64 signature bytes; the second half, S, stays as signed.
    std::copy(point.begin(), point.end(), forged.begin());
    EXPECT_FALSE(ed25519_verify_strict(key.public_key(), forged, message));
    ++count;
  }
  EXPECT_EQ(count, 14u);
}

TEST(Ed25519, PointDecoding) {
  Ed25519PublicKey y2{};
  y2[0] = 2;  // y = 2: (y^2 - 1) / (d y^2 + 1) is no square modulo p, so no x exists
  EXPECT_FALSE(ed25519_point_decodes(y2));
  // Encodings are little-endian, so this is y = 1. Then y^2 - 1 is 0 and x = 0 solves the curve
  // equation, which makes it a point.
  Ed25519PublicKey identity{};
  identity[0] = 1;
  EXPECT_TRUE(ed25519_point_decodes(identity));
  const auto seed = hex_array<32>("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
  EXPECT_TRUE(ed25519_point_decodes(SigningKey(seed.data()).public_key()));
}

}  // namespace
}  // namespace qv
