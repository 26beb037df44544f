// The verifier of either receipt version on any text, against a fixed expected key and against none.
// Checks: valid is the four flags together; without a key nothing is valid, nothing is refused that is read with
// one, and the other flags agree; legacy is set exactly for a "quorvalent.receipt.v1" schema, whose flags are
// those of the version 1 verifier; any other schema gives no flag. A version 2 receipt that reads is written back
// from its record and verifies alike.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "fuzz_input.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "receipt/receipt_v1.h"
#include "receipt/receipt_v1_verify.h"
#include "receipt/receipt_v2.h"
#include "receipt/receipt_verify.h"

namespace {

// The public key of the test key pair whose private key is the bytes 0, 1, ..., 31 (the seeds are signed so).
constexpr std::string_view kExpectedKey = "A6EHv_POEL4dcN0Y50vAmWfk1jCbpQ1fHdyGZBJVMbg";

std::optional<qv::ReceiptVerification> verify(std::string_view text, std::optional<std::string_view> key) {
  return qv::fuzz::unless_refused([&] { return qv::verify_receipt_any(text, key); });
}

bool same_flags(const qv::ReceiptVerification& a, const qv::ReceiptVerification& b) {
  return a.schema_supported == b.schema_supported && a.report_hash_matches == b.report_hash_matches &&
         a.signature_valid == b.signature_valid && a.valid == b.valid && a.signer_trusted == b.signer_trusted &&
         a.legacy == b.legacy;
}

// The top-level schema string, when the text is an object that has one.
std::optional<std::string> schema_of(std::string_view text) {
  const std::optional<qv::JsonValue> document = qv::fuzz::unless_refused([&] { return qv::parse_json(text); });
  if (!document.has_value() || !document->is_object()) return std::nullopt;
  const qv::JsonValue* schema = document->find("schema");
  if (schema == nullptr || !schema->is_string()) return std::nullopt;
  return std::string(schema->as_string());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<ReceiptVerification> keyed = verify(text, kExpectedKey);
  const std::optional<ReceiptVerification> keyless = verify(text, std::nullopt);
  if (keyed.has_value() != keyless.has_value()) fuzz::property_failed("the expected key changed what reads");
  if (!keyed.has_value()) return 0;

  const ReceiptVerification& flags = *keyed;
  if (flags.valid != (flags.schema_supported && flags.report_hash_matches && flags.signature_valid &&
                      flags.signer_trusted)) {
    fuzz::property_failed("valid is not the four flags together");
  }
  ReceiptVerification untrusted = flags;
  untrusted.signer_trusted = false;
  untrusted.valid = false;
  if (!same_flags(untrusted, *keyless)) fuzz::property_failed("without a key the flags differ beyond trust");

  const std::optional<std::string> schema = schema_of(text);
  const bool v1 = schema == kReceiptV1Schema;
  const bool v2 = schema == kReceiptV2Schema;
  if (flags.legacy != v1) fuzz::property_failed("legacy is not the version 1 schema");
  if (!v1 && !v2 && !same_flags(flags, ReceiptVerification{})) fuzz::property_failed("an unknown schema has flags");
  if (v1) {
    const ReceiptVerification own = verify_receipt_v1(text);
    if (own.schema_supported != flags.schema_supported || own.report_hash_matches != flags.report_hash_matches ||
        own.signature_valid != flags.signature_valid) {
      fuzz::property_failed("a legacy receipt's flags are not the version 1 verifier's");
    }
  }
  if (v2) {
    const std::string written = write_json_text(receipt_v2_to_value(read_signed_receipt_v2_value(parse_json(text))));
    const std::optional<ReceiptVerification> again = verify(written, kExpectedKey);
    if (!again.has_value()) fuzz::property_failed("a written receipt does not read back");
    if (!same_flags(*again, flags)) fuzz::property_failed("a written receipt verifies differently");
  }
  return 0;
}
