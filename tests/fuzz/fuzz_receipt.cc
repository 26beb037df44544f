// The version 1 receipt reader on any text, then the full check. A receipt that reads is written back and read
// again: the second text must equal the first (nothing is lost or changed between reader and writer).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "fuzz_input.h"
#include "receipt/receipt_v1.h"
#include "receipt/receipt_v1_reader.h"
#include "receipt/receipt_v1_verify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string written;
  try {
    written = write_receipt_v1(read_signed_receipt_text(text));
  } catch (const EngineError&) {
    written.clear();
  }
  if (!written.empty()) {
    try {
      if (write_receipt_v1(read_signed_receipt_text(written)) != written) {
        fuzz::property_failed("a written receipt reads back differently");
      }
    } catch (const EngineError&) {
      fuzz::property_failed("a written receipt does not read back");
    }
  }
  try {
    const ReceiptVerification verdict = verify_receipt_v1(text);
    if (verdict.valid != (verdict.schema_supported && verdict.report_hash_matches && verdict.signature_valid)) {
      fuzz::property_failed("valid is not the three flags together");
    }
    if (verdict.valid && written.empty()) fuzz::property_failed("a valid receipt that the reader refuses");
  } catch (const EngineError&) {
  }
  return 0;
}
