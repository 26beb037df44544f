/*
 * Builds, signs and reads version 2 receipts. Two strict records describe the accepted JSON, the
 * one for the whole document nesting the one for the body. Signing fills a body from the evidence
 * text, the private key and the clock, then signs the message made from it. That message comes
 * from the typed body, not from JSON text, so a verifier rebuilds it from a receipt it has read.
 */
#include "receipt/receipt_v2.h"

#include <utility>

#include "base/error.h"
#include "base/version.h"
#include "contract/strict_reader.h"
#include "evidence/evidence_reader.h"
#include "json/canonical.h"
#include "receipt/ed25519.h"
#include "receipt/key_text.h"
#include "receipt/receipt_common.h"
#include "receipt/receipt_v1.h"

namespace qv {
namespace {

constexpr std::string_view kReceiptV2Domain = tag_with_nul("quorvalent:receipt:v2");

// Built once, on first use, and shared by later calls; C++ makes this initialisation thread-safe.
// The member names must stay equal to those receipt_v2_to_value writes, or signed documents could
// not be read back.
const StrictRecord<UnsignedReceiptV2>& unsigned_record() {
  static const StrictRecord<UnsignedReceiptV2> record(
      "UnsignedReceiptV2",
      {strict_member("schema", &UnsignedReceiptV2::schema, StrictTag<ReceiptSchemaTag>{}),
       strict_member("algorithm", &UnsignedReceiptV2::algorithm, StrictString{}),
       strict_member("engine_version", &UnsignedReceiptV2::engine_version, StrictString{}),
       strict_member("issued_at_unix_ms", &UnsignedReceiptV2::issued_at_unix_ms, kStrictU64),
       strict_member("evidence_hash", &UnsignedReceiptV2::evidence_hash, StrictBytes32{}),
       strict_member("evidence", &UnsignedReceiptV2::evidence, nested(evidence_strict_record())),
       strict_member("public_key", &UnsignedReceiptV2::public_key, StrictString{})});
  return record;
}

// The document's member `unsigned` is `body` in the struct, since `unsigned` is a C++ keyword.
const StrictRecord<SignedReceiptV2>& signed_record() {
  static const StrictRecord<SignedReceiptV2> record(
      "SignedReceiptV2", {strict_member("schema", &SignedReceiptV2::schema, StrictTag<ReceiptSchemaTag>{}),
                          strict_member("unsigned", &SignedReceiptV2::body, nested(unsigned_record())),
                          strict_member("signature", &SignedReceiptV2::signature, StrictString{})});
  return record;
}

// Turns a ReaderError into a Json error that carries only its message; other exceptions pass
// through.
template <class Read>
auto value_read(Read&& read) {
  try {
    return read();
  } catch (const ReaderError& error) {
    throw EngineError::json(error.message());
  }
}

JsonValue digest_value(const Digest32& digest) {
  JsonValue bytes = JsonValue::array();
  bytes.reserve(digest.size());
  for (uint8_t byte : digest) bytes.push_back(JsonValue::number(static_cast<uint64_t>(byte)));
  return bytes;
}

}  // namespace

// Adding, dropping or renaming a field changes the signed bytes, so earlier signatures would stop
// verifying. The algorithm is written as the body states it, so altering it in a document breaks
// the signature.
std::string receipt_v2_payload(const UnsignedReceiptV2& body) {
  CanonicalWriter writer;
  try {
    canonical_begin_map(writer);
    canonical_str_field(writer, "schema", kReceiptV2Schema);
    canonical_str_field(writer, "algorithm", body.algorithm);
    canonical_str_field(writer, "engine_version", body.engine_version);
    canonical_u64_field(writer, "issued_at_unix_ms", body.issued_at_unix_ms);
    canonical_digest_field(writer, "evidence_hash", body.evidence_hash);
    canonical_evidence_field(writer, body.evidence);
    canonical_str_field(writer, "public_key", body.public_key);
    canonical_end_map(writer);
  } catch (const EngineError& error) {
    throw EngineError::invalid_receipt(error_message(error));
  }
  // Copied by length, so the NUL that ends the tag is kept and the JSON follows it.
  std::string message(kReceiptV2Domain);
  message += writer.take_bytes();
  return message;
}

JsonValue receipt_v2_to_value(const SignedReceiptV2& receipt) {
  const UnsignedReceiptV2& body = receipt.body;
  JsonValue unsigned_body = JsonValue::object();
  unsigned_body.set("schema", JsonValue::string(std::string(kReceiptV2Schema)));
  unsigned_body.set("algorithm", JsonValue::string(body.algorithm));
  unsigned_body.set("engine_version", JsonValue::string(body.engine_version));
  unsigned_body.set("issued_at_unix_ms", JsonValue::number(body.issued_at_unix_ms));
  unsigned_body.set("evidence_hash", digest_value(body.evidence_hash));
  unsigned_body.set("evidence", evidence_to_value(body.evidence));
  unsigned_body.set("public_key", JsonValue::string(body.public_key));
  JsonValue document = JsonValue::object();
  document.set("schema", JsonValue::string(std::string(kReceiptV2Schema)));
  document.set("unsigned", std::move(unsigned_body));
  document.set("signature", JsonValue::string(receipt.signature));
  return document;
}

SignedReceiptV2 sign_receipt_v2(std::string_view evidence_json, std::string_view private_key) {
  SignedReceiptV2 receipt;
  UnsignedReceiptV2& body = receipt.body;
  body.evidence = read_evidence_text(evidence_json);
  const SigningKey key = signing_key_from_text(private_key);
  body.issued_at_unix_ms = unix_time_ms();
  // Checked before hashing and signing, so evidence that fails throws and no receipt is returned
  // for it.
  validate_evidence(body.evidence);
  body.evidence_hash = hash_evidence(body.evidence);
  body.public_key = key_text(key.public_key());
  body.algorithm = kEd25519Algorithm;
  body.engine_version = kEngineVersion;
  // Signed last, because the payload covers the whole body: a member changed after this would no
  // longer match the signature.
  receipt.signature = key_text(key.sign(receipt_v2_payload(body)));
  return receipt;
}

SignedReceiptV2 read_signed_receipt_v2_value(const JsonValue& value) {
  return value_read([&] { return signed_record().from_value(value); });
}

UnsignedReceiptV2 read_unsigned_receipt_v2_value(const JsonValue& value) {
  return value_read([&] { return unsigned_record().from_value(value); });
}

// Takes the value of the `schema` member itself, not the document around it.
ReceiptSchemaTag read_receipt_schema_tag_value(const JsonValue& value) {
  return value_read([&] { return StrictTag<ReceiptSchemaTag>{}.from_value(value); });
}

}  // namespace qv
