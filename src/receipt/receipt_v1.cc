/*
 * Signs a JSON report and renders the resulting receipt. Signing parses and checks the report,
 * fills the body, builds the canonical payload from it and signs those bytes. The finished record
 * then becomes either compact text or a JSON value, both with the same members in the same order.
 * The signature covers the payload, not the written text, so the two are built separately.
 */
#include "receipt/receipt_v1.h"

#include "base/error.h"
#include "base/secret.h"
#include "base/version.h"
#include "json/canonical.h"
#include "json/reader.h"
#include "json/writer.h"
#include "receipt/ed25519.h"
#include "receipt/key_text.h"
#include "receipt/receipt_common.h"

namespace qv {
namespace {

// Writes only the separator, the quoted name and the colon; the caller must append the value next.
// `first` drops the comma after the opening brace.
void append_member(std::string& out, std::string_view name, bool first) {
  if (!first) out.push_back(',');
  append_canonical_string(out, name);
  out.push_back(':');
}

}  // namespace

// The signature is left out because it is computed over these bytes. Any change to the fields or
// their encoding here changes the payload, so receipts already signed would no longer match.
std::string receipt_v1_payload(const UnsignedReceipt& body) {
  CanonicalWriter writer;
  try {
    canonical_begin_map(writer);
    canonical_str_field(writer, "schema", body.schema);
    canonical_str_field(writer, "algorithm", body.algorithm);
    canonical_str_field(writer, "engine_version", body.engine_version);
    canonical_u64_field(writer, "issued_at_unix_ms", body.issued_at_unix_ms);
    canonical_str_field(writer, "report_hash", body.report_hash);
    canonical_report_field(writer, body.report);
    canonical_str_field(writer, "public_key", body.public_key);
    canonical_end_map(writer);
  } catch (const EngineError& error) {
    // The canonical writer's message is kept, but the error is raised again as an invalid receipt.
    throw EngineError::invalid_receipt(error_message(error));
  }
  return writer.take_bytes();
}

std::string write_receipt_v1(const SignedReceipt& receipt) {
  const UnsignedReceipt& body = receipt.body;
  std::string out = "{";
  append_member(out, "schema", true);
  append_canonical_string(out, body.schema);
  append_member(out, "algorithm", false);
  append_canonical_string(out, body.algorithm);
  append_member(out, "engine_version", false);
  append_canonical_string(out, body.engine_version);
  append_member(out, "issued_at_unix_ms", false);
  out += std::to_string(body.issued_at_unix_ms);
  append_member(out, "report_hash", false);
  append_canonical_string(out, body.report_hash);
  append_member(out, "report", false);
  append_json_text(out, body.report);
  append_member(out, "public_key", false);
  append_canonical_string(out, body.public_key);
  append_member(out, "signature", false);
  append_canonical_string(out, receipt.signature);
  out.push_back('}');
  return out;
}

SignedReceipt sign_receipt_v1_record(std::string_view report_json, std::string_view private_key) {
  SignedReceipt receipt;
  UnsignedReceipt& body = receipt.body;
  // The report is its own document here: nesting 127 deep reads, 128 is refused. The receipt around it is
  // one level deeper, so a report at the limit gives a receipt that verification refuses as too deep.
  body.report = parse_json(report_json);
  // Runs before the key is read, so a bad report is reported ahead of a bad key. 9007199254740991
  // passes and 9007199254740992 is refused.
  check_ijson_integers(body.report);
  const SigningKey key = signing_key_from_text(private_key);
  body.schema = kReceiptV1Schema;
  body.algorithm = kEd25519Algorithm;
  body.engine_version = kEngineVersion;
  body.report_hash = receipt_report_hash(body.report);
  // The clock is read after the hash, so a report the canonical writer refuses fails before any
  // clock error.
  body.issued_at_unix_ms = unix_time_ms();
  // Every body member, this one included, must be set before the payload is built on the next
  // line, or the signature would cover an incomplete body.
  body.public_key = key_text(key.public_key());
  receipt.signature = key_text(key.sign(receipt_v1_payload(body)));
  return receipt;
}

std::string sign_receipt_v1(std::string_view report_json, std::string_view private_key) {
  return write_receipt_v1(sign_receipt_v1_record(report_json, private_key));
}

// Takes the receipt by value so that its strings and report can be moved out instead of copied; a
// caller that still needs its receipt must pass a copy.
JsonValue receipt_v1_value(SignedReceipt receipt) {
  UnsignedReceipt& body = receipt.body;
  JsonValue out = JsonValue::object();
  out.set("schema", JsonValue::string(std::move(body.schema)));
  out.set("algorithm", JsonValue::string(std::move(body.algorithm)));
  out.set("engine_version", JsonValue::string(std::move(body.engine_version)));
  out.set("issued_at_unix_ms", JsonValue::number(body.issued_at_unix_ms));
  out.set("report_hash", JsonValue::string(std::move(body.report_hash)));
  out.set("report", std::move(body.report));
  out.set("public_key", JsonValue::string(std::move(body.public_key)));
  out.set("signature", JsonValue::string(std::move(receipt.signature)));
  return out;
}

}  // namespace qv
