/*
 * Converts between a fingerprint version and its text, and joins the version's prefix to the
 * digest in hex. The parser takes the prefix only without its colon, so what fingerprint_prefix
 * returns is refused as a version.
 */
#include "encoding/dataset_fingerprint.h"

#include "base/error.h"

namespace qv {

const char* fingerprint_prefix(FingerprintVersion version) {
  return version == FingerprintVersion::V1 ? "qv-fp-v1:" : "qv-fp-v2:";
}

std::string format_fingerprint(const DatasetFingerprint& fingerprint) {
  return fingerprint_prefix(fingerprint.version) + hex_lower(fingerprint.digest);
}

FingerprintVersion parse_fingerprint_version(std::string_view text) {
  if (text == "v1" || text == "qv-fp-v1") return FingerprintVersion::V1;
  if (text == "v2" || text == "qv-fp-v2") return FingerprintVersion::V2;
  throw EngineError::invalid_contract("Unsupported fingerprint version `" + std::string(text) +
                                      "`; expected v1 or v2");
}

}  // namespace qv
