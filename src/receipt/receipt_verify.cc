/*
 * Verifies a receipt of either version and reports the outcome as flags. The expected key is
 * parsed first, then the text is parsed once into a value whose `schema` picks the check. Both
 * checks combine the cryptographic result with whether the receipt's own key is the expected one,
 * and `valid` needs both.
 */
#include "receipt/receipt_verify.h"

#include "json/reader.h"
#include "json/value.h"
#include "receipt/ed25519.h"
#include "receipt/key_text.h"
#include "receipt/receipt_v1.h"
#include "receipt/receipt_v1_reader.h"
#include "receipt/receipt_v2.h"

namespace qv {
namespace {

enum class ReceiptVersion { Unsupported, V1, V2 };

// Only the string form of the top-level `schema` selects a version.
ReceiptVersion select_version(const JsonValue& document) {
  // The v2 reader also takes a document as an array of members and a tag as a one-member object,
  // but here both end as Unsupported.
  if (!document.is_object()) return ReceiptVersion::Unsupported;
  const JsonValue* schema = document.find("schema");
  if (schema == nullptr || !schema->is_string()) return ReceiptVersion::Unsupported;
  if (schema->as_string() == kReceiptV2Schema) return ReceiptVersion::V2;
  if (schema->as_string() == kReceiptV1Schema) return ReceiptVersion::V1;
  return ReceiptVersion::Unsupported;
}

ReceiptVerification check_v2(const JsonValue& document, const TrustedKeys& trusted) {
  const SignedReceiptV2 receipt = read_signed_receipt_v2_value(document);
  const UnsignedReceiptV2& body = receipt.body;
  bool evidence_valid = true;
  try {
    // A failed evidence check only lowers schema_supported, so the hash and signature are still
    // examined.
    validate_evidence(body.evidence);
  } catch (const EngineError&) {
    evidence_valid = false;
  }
  ReceiptVerification flags;
  flags.schema_supported = evidence_valid && body.algorithm == kEd25519Algorithm;
  flags.report_hash_matches = hash_evidence(body.evidence) == body.evidence_hash;
  const PublicKey public_key = parse_public_key(body.public_key);
  const Ed25519Signature signature = decode_signature(receipt.signature);
  flags.signature_valid = ed25519_verify_strict(public_key.bytes, signature, receipt_v2_payload(body));
  // Compares only the key the receipt names: with a bad signature this can be true while `valid`
  // stays false.
  flags.signer_trusted = trusted.contains(public_key.bytes);
  flags.valid = flags.signature_valid && flags.report_hash_matches && flags.schema_supported && flags.signer_trusted;
  return flags;
}

ReceiptVerification check_v1(std::string_view receipt_json, const JsonValue& document, const TrustedKeys& trusted) {
  // The value is read first, so faults in its members are reported without a position.
  // verify_receipt_v1 then reads the text again; with repeated names already refused, both
  // readings see the same members.
  const SignedReceipt receipt = read_signed_receipt_value(document);
  const PublicKey public_key = parse_public_key(receipt.body.public_key);
  ReceiptVerification flags = verify_receipt_v1(receipt_json);
  flags.signer_trusted = trusted.contains(public_key.bytes);
  flags.valid = flags.valid && flags.signer_trusted;
  flags.legacy = true;
  return flags;
}

}  // namespace

ReceiptVerification verify_receipt_any(std::string_view receipt_json,
                                       std::optional<std::string_view> expected_public_key) {
  const TrustedKeys trusted = TrustedKeys::from_text(expected_public_key);
  // A signed document has one reading: a text that repeats a member name anywhere is refused, so no reader
  // (nor a person reading from the top) can see members other than the ones that were checked.
  const JsonValue document = parse_json(receipt_json, JsonRepeats::Refuse);
  switch (select_version(document)) {
    case ReceiptVersion::V2:
      return check_v2(document, trusted);
    case ReceiptVersion::V1:
      return check_v1(receipt_json, document, trusted);
    case ReceiptVersion::Unsupported:
      break;
  }
  return ReceiptVerification{};
}

}  // namespace qv
