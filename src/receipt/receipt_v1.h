// Version 1 receipts: a validation report bound to its signer.
//
// The document "quorvalent.receipt.v1" states the report itself, the BLAKE3 digest of its canonical JSON, the
// time of signing and the signer's public key, and carries an Ed25519 signature over the canonical JSON of those
// seven members (no domain tag, no prefix: the payload bytes exactly). The report is opaque: any JSON value,
// whose integers must lie in the I-JSON safe range so that every reader of the receipt sees the same numbers.
//
// Reading (receipt_v1_reader.h) and checking (receipt_v1_verify.h) live beside this; the version 2 receipt over
// evidence documents is a sibling with its own document and payload.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/value.h"

namespace qv {

inline constexpr std::string_view kReceiptV1Schema = "quorvalent.receipt.v1";
inline constexpr std::string_view kEd25519Algorithm = "Ed25519";

//! The signed body. As read back from a receipt each member holds whatever the document said; as written by
//! signing, the fixed schema, algorithm and engine version.
struct UnsignedReceipt {
  std::string schema;
  std::string algorithm;
  std::string engine_version;
  uint64_t issued_at_unix_ms = 0;
  std::string report_hash;
  JsonValue report;
  std::string public_key;
};

struct SignedReceipt {
  UnsignedReceipt body;
  std::string signature;
};

//! The signed payload: canonical JSON of the seven body members. A number of the report beyond the double range
//! gives InvalidReceipt with the canonical writer's message.
std::string receipt_v1_payload(const UnsignedReceipt& body);

//! The document as compact text: schema, algorithm, engine_version, issued_at_unix_ms, report_hash, report,
//! public_key, signature, in this order; the report's members in byte order, its numbers as written.
std::string write_receipt_v1(const SignedReceipt& receipt);

//! Signs a report given as JSON text with a private key text. Errors in order: Json (the report text), the
//! I-JSON check, the private key text, the canonical writer, the clock. The report is read as a document of its
//! own, so it may nest 127 levels; the receipt around it is then one level deeper than receipt readers take.
SignedReceipt sign_receipt_v1_record(std::string_view report_json, std::string_view private_key);

//! The same, as the receipt text (write_receipt_v1).
std::string sign_receipt_v1(std::string_view report_json, std::string_view private_key);

//! The document as a value with the members write_receipt_v1 writes, for the module's result. It is built
//! directly rather than read back from the text, which a report at the nesting limit would make too deep.
JsonValue receipt_v1_value(SignedReceipt receipt);

}  // namespace qv
