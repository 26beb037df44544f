// Version 2 receipts: an evidence document bound to its signer.
//
// The document "quorvalent.receipt.v2" carries the evidence itself, its 32-byte evidence hash, the time of
// signing, the algorithm, the engine version and the signer's public key, and an Ed25519 signature over the
// domain-tagged message "quorvalent:receipt:v2", NUL, then the canonical JSON of those seven members. Canonical
// numbers are doubles, so the message binds counts exactly only up to 2^53; the document itself keeps every
// integer exact.
//
// The readers take a parsed value (objects or arrays of members, tags as a string or a one-member object); they
// examine no content: algorithm, engine version, key texts and the evidence's consistency are judged by the
// verifier (receipt_verify.h). Pure functions except signing, which reads the wall clock; all thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "contract/typed_reader.h"
#include "evidence/evidence.h"
#include "json/value.h"

namespace qv {

inline constexpr std::string_view kReceiptV2Schema = "quorvalent.receipt.v2";

//! The schema tag of both v2 records; its one name is "quorvalent.receipt.v2".
enum class ReceiptSchemaTag : uint8_t { V2 = 0 };

template <>
struct EnumNames<ReceiptSchemaTag> {
  static constexpr std::array<std::string_view, 1> names = {kReceiptV2Schema};
};

//! The signed body. As read back each member holds whatever the document said.
struct UnsignedReceiptV2 {
  ReceiptSchemaTag schema = ReceiptSchemaTag::V2;
  std::string algorithm;
  std::string engine_version;
  uint64_t issued_at_unix_ms = 0;
  Digest32 evidence_hash{};
  EvidenceV2 evidence;
  std::string public_key;
};

struct SignedReceiptV2 {
  ReceiptSchemaTag schema = ReceiptSchemaTag::V2;
  UnsignedReceiptV2 body;  //!< the member `unsigned`
  std::string signature;
};

//! The signed message: the domain tag, NUL, and the canonical JSON of the seven body members. A refusal of the
//! canonical writer is InvalidReceipt with its message (a body read from typed records cannot cause one).
std::string receipt_v2_payload(const UnsignedReceiptV2& body);

//! The document as a JSON value: integers with their exact digits, digests as arrays of 32 integers, the
//! evidence in object form.
JsonValue receipt_v2_to_value(const SignedReceiptV2& receipt);

//! Reads an evidence document given as JSON text, checks it and signs it with a private key text. Errors in
//! order: Json (the evidence text, with its position), the private key text, the clock, the first failed
//! evidence check (InvalidReceipt).
SignedReceiptV2 sign_receipt_v2(std::string_view evidence_json, std::string_view private_key);

//! Value-form readers; refusals are EngineError::json with the reader's text and no position.
SignedReceiptV2 read_signed_receipt_v2_value(const JsonValue& value);
UnsignedReceiptV2 read_unsigned_receipt_v2_value(const JsonValue& value);
ReceiptSchemaTag read_receipt_schema_tag_value(const JsonValue& value);

}  // namespace qv
