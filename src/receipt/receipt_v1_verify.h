// Checking a version 1 receipt: is it internally consistent and signed by the key it names?
//
// The check does not decide whether that key is trusted; a caller that must know who signed compares the
// receipt's key with a trusted one (TrustedKeys). Problems of content lower flags and are never errors: all three
// flags are computed in every case. Errors are only for what cannot be checked at all: a document that cannot be
// read (Json), a report outside the I-JSON integer range, a report the canonical writer refuses, a public key or
// signature text that is not a key text of the right length or encodes no point (InvalidReceipt).
#pragma once

#include <string_view>

#include "receipt/receipt_v1.h"

namespace qv {

struct ReceiptVerification {
  bool schema_supported = false;     //!< schema "quorvalent.receipt.v1" and algorithm "Ed25519", byte for byte
  bool report_hash_matches = false;  //!< report_hash equals the report's hash (lowercase hex only)
  bool signature_valid = false;      //!< strict Ed25519 over the payload rebuilt from the members as read
  bool valid = false;                //!< all three above (and, from verify_receipt_any, signer_trusted)
  bool signer_trusted = false;       //!< set only by verify_receipt_any: the caller's expected key signed it
  bool legacy = false;               //!< set only by verify_receipt_any: a version 1 receipt
};

//! Checks a receipt already read.
ReceiptVerification check_receipt_v1(const SignedReceipt& receipt);

//! Reads the receipt text and checks it.
ReceiptVerification verify_receipt_v1(std::string_view receipt_json);

}  // namespace qv
