// The JSON text reader on any bytes. Beyond not crashing: what it accepts, the compact writer writes back as a
// text that parses to the same value, and the canonical bytes (where the value has them) are a fixed point.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "fuzz_input.h"
#include "json/canonical.h"
#include "json/reader.h"
#include "json/writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  JsonValue value;
  try {
    value = parse_json(text);
  } catch (const EngineError&) {
    return 0;
  }
  const std::string written = write_json_text(value);
  JsonValue again;
  try {
    again = parse_json(written);
  } catch (const EngineError&) {
    fuzz::property_failed("the compact text of a parsed value does not parse");
  }
  if (write_json_text(again) != written) fuzz::property_failed("the compact text does not read back");

  std::string canonical;
  try {
    canonical = canonical_json_bytes(value);
  } catch (const EngineError&) {
    return 0;  // numbers outside what canonical JSON can hold
  }
  try {
    if (canonical_json_bytes(parse_json(canonical)) != canonical) {
      fuzz::property_failed("canonical bytes are not a fixed point");
    }
  } catch (const EngineError&) {
    fuzz::property_failed("canonical bytes do not parse");
  }
  return 0;
}
