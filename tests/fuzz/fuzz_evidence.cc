// The strict evidence reader on any text, in both of its forms: straight from the text, and from the parsed value.
// What the text form reads, the value form must read into the same record (the text form refuses more: repeated
// members). A record that reads is written in its JSON form and read again: the record and its hash come back.
// The consistency checks then run on it, and a record that passes them must sign and verify under a fixed key.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "evidence/evidence.h"
#include "evidence/evidence_reader.h"
#include "fuzz_input.h"
#include "json/reader.h"
#include "json/writer.h"
#include "receipt/receipt_v2.h"
#include "receipt/receipt_verify.h"

namespace {

// A test key pair (the private key is the bytes 0, 1, ..., 31): never a real signer.
constexpr std::string_view kPrivateKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
constexpr std::string_view kPublicKey = "A6EHv_POEL4dcN0Y50vAmWfk1jCbpQ1fHdyGZBJVMbg";

std::optional<qv::EvidenceV2> read_text_form(std::string_view text) {
  return qv::fuzz::unless_refused([&] { return qv::read_evidence_text(text); });
}

std::optional<qv::EvidenceV2> read_value_form(std::string_view text) {
  return qv::fuzz::unless_refused([&] { return qv::read_evidence_value(qv::parse_json(text)); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<EvidenceV2> from_text = read_text_form(text);
  const std::optional<EvidenceV2> from_value = read_value_form(text);
  if (from_text.has_value()) {
    if (!from_value.has_value()) fuzz::property_failed("the value form refuses what the text form reads");
    if (!(*from_text == *from_value)) fuzz::property_failed("the two forms read different records");
  }
  if (!from_value.has_value()) return 0;

  const EvidenceV2& evidence = *from_value;
  const std::string written = write_json_text(evidence_to_value(evidence));
  const std::optional<EvidenceV2> again = read_text_form(written);
  if (!again.has_value()) fuzz::property_failed("a written evidence document does not read back");
  if (!(*again == evidence)) fuzz::property_failed("a written evidence document reads back differently");
  if (hash_evidence(*again) != hash_evidence(evidence)) fuzz::property_failed("the hash changed on the way back");

  try {
    validate_evidence(evidence);
  } catch (const EngineError&) {
    return 0;
  }
  const std::string receipt = write_json_text(receipt_v2_to_value(sign_receipt_v2(written, kPrivateKey)));
  const ReceiptVerification verdict = verify_receipt_any(receipt, kPublicKey);
  if (!verdict.valid || verdict.legacy) fuzz::property_failed("a receipt over checked evidence does not verify");
  return 0;
}
