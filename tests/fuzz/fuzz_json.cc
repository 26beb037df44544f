// The JSON text reader on any bytes. Beyond not crashing: what it accepts, the compact writer writes back as a
// text that parses to the same value, and the canonical bytes (where the value has them) are a fixed point. A
// copy (frozen anew) and a changed copy (its top level turned into built parts) hold the same value, and the
// reading that refuses repeated names gives that value too, or refuses a repeat.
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

  const JsonValue copy = value;
  if (!(copy == value) || write_json_text(copy) != written) fuzz::property_failed("a copy differs");
  JsonValue changed = value;
  if (changed.is_array()) {
    changed.push_back(JsonValue::null());
    changed.mutable_array().pop_back();
  } else if (changed.is_object() && !changed.as_object().empty()) {
    const JsonMember& first = changed.as_object()[0];
    changed.set(first.name(), JsonValue(first.value()));  // the name and the value are the object's own
  }
  if (!(changed == value) || write_json_text(changed) != written) fuzz::property_failed("a changed copy differs");
  try {
    if (!(parse_json(text, JsonRepeats::Refuse) == value)) fuzz::property_failed("the refusing reading differs");
  } catch (const EngineError& error) {
    if (error_message(error).rfind("duplicate field `", 0) != 0) fuzz::property_failed("refused other than a repeat");
  }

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
