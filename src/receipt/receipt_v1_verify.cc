#include "receipt/receipt_v1_verify.h"

#include "receipt/ed25519.h"
#include "receipt/key_text.h"
#include "receipt/receipt_common.h"
#include "receipt/receipt_v1_reader.h"

namespace qv {

ReceiptVerification check_receipt_v1(const SignedReceipt& receipt) {
  const UnsignedReceipt& body = receipt.body;
  check_ijson_integers(body.report);
  ReceiptVerification result;
  result.schema_supported = body.schema == kReceiptV1Schema && body.algorithm == kEd25519Algorithm;
  result.report_hash_matches = receipt_report_hash(body.report) == body.report_hash;
  const PublicKey public_key = parse_public_key(body.public_key);
  const Ed25519Signature signature = decode_signature(receipt.signature);
  // The payload is rebuilt from the stated members (the stated hash, not the recomputed one), so any change to
  // any of them breaks the signature.
  result.signature_valid = ed25519_verify_strict(public_key.bytes, signature, receipt_v1_payload(body));
  result.valid = result.schema_supported && result.report_hash_matches && result.signature_valid;
  return result;
}

ReceiptVerification verify_receipt_v1(std::string_view receipt_json) {
  return check_receipt_v1(read_signed_receipt_text(receipt_json));
}

}  // namespace qv
