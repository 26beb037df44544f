// FingerprintVersion: which dataset fingerprint a document refers to. Written "v1" and "v2" inside documents.
#pragma once

#include <cstdint>

namespace qv {

enum class FingerprintVersion : uint8_t { V1 = 0, V2 = 1 };

//! "v1" or "v2".
inline const char* fingerprint_version_text(FingerprintVersion version) {
  return version == FingerprintVersion::V1 ? "v1" : "v2";
}

}  // namespace qv
