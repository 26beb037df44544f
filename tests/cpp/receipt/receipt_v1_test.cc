/*
 * Takes receipts through their whole path: sign_receipt_v1 wraps a JSON report with its hash,
 * public key and signature, and read_signed_receipt_text and verify_receipt_v1 take the resulting
 * text back in. Failure has two forms that the tests keep apart: input that cannot be read or
 * decoded throws with an exact message, while a readable receipt that does not match comes back
 * with cleared flags. Many tests copy a good receipt, change one member and look at which form
 * results. Expected error positions are computed from the text where they depend on its length.
 */
#include "receipt/receipt_v1.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/error.h"
#include "error_text.h"
#include "json/canonical.h"
#include "json/reader.h"
#include "json/writer.h"
#include "receipt/key_text.h"
#include "receipt/receipt_common.h"
#include "receipt/receipt_v1_reader.h"
#include "receipt/receipt_v1_verify.h"

namespace qv {
namespace {

// RFC 8032 TEST 1 seed, as a key text.
const std::string kPrivateKey = "nWHpie_2HxA0iMn8kzhmeDTCpLt3RoaEzRlyMlhzx1H";

// The default code fits refusals of receipt content; tests of JSON syntax, nesting and the reader
// pass ContractInvalidJson instead.
std::string error_of(const std::function<void()>& action, ErrorCode code = ErrorCode::ReceiptInvalid) {
  return test::error_text(action, code);
}

TEST(ReceiptV1, IJsonIntegerRange) {
  // The range ends at 2^53 - 1 = 9007199254740991 on both sides and binds integers alone. Larger
  // digits pass with a fraction, inside a string or as a member name, and 1e400 passes too, to be
  // refused only by the canonical writer.
  const char* accepted[] = {"9007199254740991", "-9007199254740991", "[1.5e300]", "{\"a\":9007199254740993.0}",
                            "1e400", "{\"9007199254740992\":0}", "[null,true,\"9007199254740992\"]", "0", "-0"};
  for (const char* text : accepted) {
    EXPECT_EQ(error_of([&] { check_ijson_integers(parse_json(text)); }), "accepted") << text;
  }
  // The first two are one step past each end. The others cover the largest 64-bit value, a number
  // wider than 64 bits, and an integer buried in arrays and objects, which only a walk of the
  // whole tree can find.
  const char* refused[] = {"9007199254740992", "-9007199254740992", "18446744073709551615",
                           "123456789012345678901234567890", "[[[{\"a\":[1,2,{\"b\":-99999999999999999}]}]]]"};
  for (const char* text : refused) {
    EXPECT_EQ(error_of([&] { check_ijson_integers(parse_json(text)); }),
              "Receipt integers must be within the I-JSON safe range")
        << text;
  }
}

TEST(ReceiptV1, SignedReceiptVerifiesAndItsPayloadIsTheCanonicalBody) {
  const std::string text = sign_receipt_v1("{ \"z\": 1.0, \"a\": [1, -0, \"x\"] }", kPrivateKey);
  const JsonValue document = parse_json(text);
  EXPECT_EQ(document.find("schema")->as_string(), "quorvalent.receipt.v1");
  EXPECT_EQ(document.find("algorithm")->as_string(), "Ed25519");
  EXPECT_EQ(document.find("engine_version")->as_string(), "0.7.2");
  EXPECT_EQ(document.find("public_key")->as_string(), "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo");
  // 64 signature bytes make 86 base64url symbols without padding.
  EXPECT_EQ(document.find("signature")->as_string().size(), 86u);
  // The report keeps its numbers as written (an integer -0 becomes 0), its members in byte order.
  EXPECT_NE(text.find("\"report\":{\"a\":[1,0,\"x\"],\"z\":1.0}"), std::string::npos) << text;
  // Byte order applies to the report's members, not to the receipt's own: sorted, "algorithm"
  // would come before "schema".
  EXPECT_EQ(text.find("{\"schema\":"), 0u);
  // The hash covers the canonical form, so a compact sorted report with 1 for 1.0 hashes alike.
  EXPECT_EQ(document.find("report_hash")->as_string(), receipt_report_hash(parse_json("{\"a\":[1,0,\"x\"],\"z\":1}")));

  const SignedReceipt receipt = read_signed_receipt_text(text);
  // A signature cannot cover itself, so the signed payload is the receipt without that member.
  // Erasing it from the parsed document and writing the rest canonically must give the same bytes
  // that receipt_v1_payload builds from the typed body.
  JsonValue body = document;
  body.erase("signature");
  EXPECT_EQ(receipt_v1_payload(receipt.body), canonical_json_bytes(body));
  const ReceiptVerification flags = verify_receipt_v1(text);
  EXPECT_TRUE(flags.schema_supported && flags.report_hash_matches && flags.signature_valid && flags.valid);
}

TEST(ReceiptV1, AnyJsonValueIsAReport) {
  // The top level of a report need not be an object: scalars, null and empty containers all sign
  // and verify.
  for (const char* report : {"[]", "\"text\"", "null", "0", "{}"}) {
    EXPECT_TRUE(verify_receipt_v1(sign_receipt_v1(report, kPrivateKey)).valid) << report;
  }
}

TEST(ReceiptV1, SigningRefusals) {
  EXPECT_EQ(error_of([] { sign_receipt_v1("", kPrivateKey); }, ErrorCode::ContractInvalidJson),
            "EOF while parsing a value at line 1 column 0");
  // The x is the sixth character of the text, and columns count from one.
  EXPECT_EQ(error_of([] { sign_receipt_v1("{\"a\":x}", kPrivateKey); }, ErrorCode::ContractInvalidJson),
            "expected value at line 1 column 6");
  // The I-JSON check comes before the key; the key before the canonical writer.
  EXPECT_EQ(error_of([] { sign_receipt_v1("[9007199254740992, 1e400]", "bad="); }),
            "Receipt integers must be within the I-JSON safe range");
  // 1e400 is no integer, so it gets past the range check, and its own error shows only once the
  // key decodes. With a bad key the key's message must win.
  EXPECT_EQ(error_of([] { sign_receipt_v1("[1e400]", kPrivateKey + "="); }),
            "Invalid private key: Invalid padding");
  EXPECT_EQ(error_of([] { sign_receipt_v1("[1e400]", std::string(42, 'A')); }), "Invalid private key length");
  EXPECT_EQ(error_of([] { sign_receipt_v1("[1e400]", kPrivateKey); }),
            "NaN and +/-Infinity are not permitted in JSON");
}

TEST(ReceiptV1, ReportNestingCountsTheReportAlone) {
  // The report reads as a document of its own (127 levels read, 128 are refused); the receipt around it is one
  // level deeper, and verification counts the receipt as the first of its 127.
  struct Case {
    int depth;
    const char* signing_error;
    bool verifies;
  };
  const Case cases[] = {
      {126, "accepted", true},
      {127, "accepted", false},
      {128, "recursion limit exceeded at line 1 column 128", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.depth);
    const std::string report = std::string(c.depth, '[') + std::string(c.depth, ']');
    EXPECT_EQ(error_of([&] { sign_receipt_v1(report, kPrivateKey); }, ErrorCode::ContractInvalidJson), c.signing_error);
    // Compared as a string_view because == on two char pointers would compare addresses, not text.
    if (std::string_view(c.signing_error) != "accepted") continue;
    // Signed a second time because error_of returns only the outcome of the first call, not the
    // receipt.
    const std::string receipt = sign_receipt_v1(report, kPrivateKey);
    if (c.verifies) {
      EXPECT_TRUE(verify_receipt_v1(receipt).valid);
    } else {
      // The report's 127th level is the receipt's 128th.
      const size_t report_start = receipt.find("\"report\":") + 9;
      // The text "report": is 9 characters long, so report_start is the zero-based index of the
      // first bracket. The 127th bracket then has index report_start + 126, which is column
      // report_start + 127.
      EXPECT_EQ(error_of([&] { verify_receipt_v1(receipt); }, ErrorCode::ContractInvalidJson),
                "recursion limit exceeded at line 1 column " + std::to_string(report_start + 127));
    }
  }
}

// Every member the reader requires except the signature, without the outer braces. The values have
// the right types but mean nothing, which suffices because reading does not verify. extra is
// appended as it stands, so it must bring its own leading comma.
std::string body_members(const std::string& extra) {
  return "\"schema\":\"s\",\"algorithm\":\"a\",\"engine_version\":\"e\",\"issued_at_unix_ms\":1,"
         "\"report_hash\":\"h\",\"report\":null,\"public_key\":\"k\"" +
         extra;
}

TEST(ReceiptV1, ReaderRefusalsFromText) {
  const std::string full = "{\"signature\":\"s\"," + body_members("") + "}";
  const std::string end = " at line 1 column ";
  // For errors known only once the object has closed: the position is that of the last character,
  // and its one-based column equals the text's size.
  auto at_end = [&](const std::string& text, const std::string& message) {
    return std::pair{text, message + end + std::to_string(text.size())};
  };
  // A repeated name is refused just after its last occurrence (`"name"` then the colon).
  auto at_repeat = [&](const std::string& text, const std::string& name) {
    // rfind gives the opening quote of the last occurrence, and the name plus its two quotes leads
    // to the colon. That zero-based index is also the one-based column of the closing quote: 28 in
    // the repeated signature row below.
    const size_t colon = text.rfind("\"" + name + "\":") + name.size() + 2;
    return std::pair{text, "duplicate field `" + name + "`" + end + std::to_string(colon)};
  };
  // The signature is checked where it stands, so {"signature":5} fails at column 14, on the 5. The
  // other members are checked after the whole object has been read, so their errors carry the end
  // position, and a missing or mistyped schema is reported before algorithm whatever the order in
  // the text.
  const std::pair<std::string, std::string> cases[] = {
      {"[]", "invalid type: sequence, expected struct SignedReceipt at line 1 column 0"},
      {" 5", "invalid type: integer `5`, expected struct SignedReceipt at line 1 column 2"},
      {"\"x\"", "invalid type: string \"x\", expected struct SignedReceipt at line 1 column 3"},
      at_end("{}", "missing field `signature`"),
      {"{\"signature\":\"a\",\"signature\":\"b\"}", "duplicate field `signature` at line 1 column 28"},
      {"{\"signature\":5}", "invalid type: integer `5`, expected a string at line 1 column 14"},
      {"{\"signature\":[\"x\"]}", "invalid type: sequence, expected a string at line 1 column 13"},
      {"{\n  \"signature\": null\n}", "invalid type: null, expected a string at line 2 column 19"},
      at_end("{\"signature\":\"s\"}", "missing field `schema`"),
      at_end("{\"signature\":\"s\",\"schema\":\"x\",\"report\":1}", "missing field `algorithm`"),
      {"{" + body_members(",\"note\":1") + ",\"signature\":\"s\"}", "accepted"},
      at_repeat("{\"signature\":\"s\"," + body_members(",\"schema\":\"again\"") + "}", "schema"),
      // No object of a signed document repeats a name: not the receipt's ignored members, nor anything in them.
      at_repeat("{\"note\":1,\"signature\":\"s\",\"note\":1," + body_members("") + "}", "note"),
      at_repeat("{\"signature\":\"s\",\"note\":[{\"n\":1,\"n\":2}]," + body_members("") + "}", "n"),
      at_repeat("{\"signature\":\"s\"," + body_members("") + ",\"x\":{\"report\":1,\"y\":{\"v\":1,\"v\":1}}}", "v"),
      at_end("{\"schema\":1,\"signature\":\"s\",\"algorithm\":2}", "invalid type: integer `1`, expected a string"),
      at_end("{\"signature\":\"s\",\"issued_at_unix_ms\":-1}", "invalid value: integer `-1`, expected u64"),
      at_end("{\"signature\":\"s\",\"issued_at_unix_ms\":1.5}", "invalid type: floating point `1.5`, expected u64"),
      at_end("{\"signature\":\"s\",\"issued_at_unix_ms\":18446744073709551616}", "invalid type: map, expected u64"),
      {full + " {}", "trailing characters at line 1 column " + std::to_string(full.size() + 2)},
      {"{\"signature\":\"s\",}", "trailing comma at line 1 column 18"},
  };
  for (const auto& [text, message] : cases) {
    EXPECT_EQ(error_of([&] { read_signed_receipt_text(text); }, ErrorCode::ContractInvalidJson), message) << text;
  }
  // The receipt object is the first of the 127 levels.
  const std::string deep = "{\"signature\":\"s\"," + body_members("") + ",\"x\":" + std::string(126, '[') +
                           std::string(126, ']') + "}";
  // The level limit also holds inside x, a member the reader otherwise ignores: the receipt object
  // plus 126 arrays makes exactly 127.
  EXPECT_EQ(error_of([&] { read_signed_receipt_text(deep); }, ErrorCode::ContractInvalidJson), "accepted");
  // The prefix {"x": takes 5 characters, so the 127th bracket, which opens level 128, is at column
  // 132. The brackets need no closing, since the refusal comes first.
  const std::string deeper = "{\"x\":" + std::string(127, '[');
  EXPECT_EQ(error_of([&] { read_signed_receipt_text(deeper); }, ErrorCode::ContractInvalidJson),
            "recursion limit exceeded at line 1 column 132");
}

TEST(ReceiptV1, ReaderFromAValue) {
  // A parsed value has no text behind it, so the messages are those of the text reader without a
  // position.
  EXPECT_EQ(error_of([] { read_signed_receipt_value(parse_json("[1]")); }, ErrorCode::ContractInvalidJson),
            "invalid type: sequence, expected struct SignedReceipt");
  // The schema has the wrong type as well, but the missing signature is reported first.
  EXPECT_EQ(error_of([] { read_signed_receipt_value(parse_json("{\"schema\":1}")); }, ErrorCode::ContractInvalidJson),
            "missing field `signature`");
  EXPECT_EQ(error_of([] { read_signed_receipt_value(parse_json("{\"signature\":\"s\",\"report\":2}")); },
                     ErrorCode::ContractInvalidJson),
            "missing field `schema`");
  const SignedReceipt receipt = read_signed_receipt_value(parse_json("{\"signature\":\"s\"," + body_members("") + "}"));
  EXPECT_EQ(receipt.body.engine_version, "e");
  EXPECT_EQ(receipt.body.issued_at_unix_ms, 1u);
  // A null report is a value that is present, not a missing member.
  EXPECT_TRUE(receipt.body.report.is_null());
}

// Each change to one member of a good receipt, and the flags it leaves.
TEST(ReceiptV1, FlagMatrix) {
  const JsonValue good = parse_json(sign_receipt_v1("{\"rows\":3,\"valid\":true}", kPrivateKey));
  // A generated key is a real curve point. Put in place of the signer's key it clears the
  // signature flag, where a key that is no point would throw instead.
  SigningKeypair other;
  generate_signing_keypair(other);
  struct Case {
    const char* member;
    JsonValue value;
    // The schema flag answers for two members: an unknown schema and an unknown algorithm both
    // clear it.
    bool schema, hash, signature;
  };
  const std::string hash(good.find("report_hash")->as_string());
  // The hash is compared letter by letter, so the same digits in upper case no longer match. The
  // cast to unsigned char is needed because std::toupper is undefined for negative values.
  std::string upper_hash = hash;
  for (char& c : upper_hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The report counts towards both the hash and the signature, so changing it clears two flags.
  // engine_version and issued_at_unix_ms are signed but not hashed, so only the signature flag
  // falls. note is no part of the typed body from which the payload is built, and all flags stay
  // set.
  const Case cases[] = {
      {"report", parse_json("{\"rows\":4,\"valid\":true}"), true, false, false},
      {"engine_version", JsonValue::string("0.7.3"), true, true, false},
      {"issued_at_unix_ms", JsonValue::number(uint64_t{1}), true, true, false},
      {"schema", JsonValue::string("quorvalent.receipt.v2"), false, true, false},
      {"algorithm", JsonValue::string("ed25519"), false, true, false},
      {"report_hash", JsonValue::string(upper_hash), true, false, false},
      {"public_key", JsonValue::string(other.public_key), true, true, false},
      {"note", JsonValue::string("ignored"), true, true, true},
  };
  for (const Case& c : cases) {
    JsonValue changed = good;
    // Each row starts from a fresh copy of the good receipt, so changes do not add up; set also
    // adds a member that was not there, as with note.
    changed.set(c.member, c.value);
    const ReceiptVerification flags = verify_receipt_v1(write_json_text(changed));
    EXPECT_EQ(flags.schema_supported, c.schema) << c.member;
    EXPECT_EQ(flags.report_hash_matches, c.hash) << c.member;
    EXPECT_EQ(flags.signature_valid, c.signature) << c.member;
    EXPECT_EQ(flags.valid, c.schema && c.hash && c.signature) << c.member;
  }
  // A well-formed signature of another message: only the signature flag falls.
  JsonValue resigned = good;
  const JsonValue another = parse_json(sign_receipt_v1("[1]", kPrivateKey));
  resigned.set("signature", *another.find("signature"));
  const ReceiptVerification flags = verify_receipt_v1(write_json_text(resigned));
  EXPECT_TRUE(flags.schema_supported && flags.report_hash_matches);
  EXPECT_FALSE(flags.signature_valid || flags.valid);
}

TEST(ReceiptV1, VerificationErrors) {
  const JsonValue good = parse_json(sign_receipt_v1("{}", kPrivateKey));
  // Writes the good receipt with one member replaced. Its hash and signature are not renewed, so
  // an error below also shows that the fault throws and is not reported as a mere mismatch.
  auto with = [&](const char* member, JsonValue value) {
    JsonValue changed = good;
    changed.set(member, std::move(value));
    return write_json_text(changed);
  };
  Ed25519PublicKey y2{};
  y2[0] = 2;
  EXPECT_EQ(error_of([&] { verify_receipt_v1(with("report", parse_json("[9007199254740992]"))); }),
            "Receipt integers must be within the I-JSON safe range");
  EXPECT_EQ(error_of([&] { verify_receipt_v1(with("report", parse_json("[1e400]"))); }),
            "NaN and +/-Infinity are not permitted in JSON");
  EXPECT_EQ(error_of([&] { verify_receipt_v1(with("public_key", JsonValue::string(key_text(y2)))); }),
            "Invalid public key: signature error");
  // "abc" is valid base64url for 2 bytes, so it passes the decoder and fails on length.
  EXPECT_EQ(error_of([&] { verify_receipt_v1(with("public_key", JsonValue::string("abc"))); }),
            "Invalid public key length");
  EXPECT_EQ(error_of([&] { verify_receipt_v1(with("signature", JsonValue::string(std::string(85, 'A')))); }),
            "Invalid signature: Invalid input length: 85");
  EXPECT_EQ(error_of([&] { verify_receipt_v1(with("signature", JsonValue::string(std::string(84, 'A')))); }),
            "Invalid signature length");
  // A small-order public key is a point: strict verification refuses it as a false flag.
  Ed25519PublicKey identity{};
  identity[0] = 1;
  const ReceiptVerification flags = verify_receipt_v1(with("public_key", JsonValue::string(key_text(identity))));
  // The key is not part of the report hash, so that flag holds although the key was replaced.
  EXPECT_TRUE(flags.schema_supported && flags.report_hash_matches);
  EXPECT_FALSE(flags.signature_valid);
}

}  // namespace
}  // namespace qv
