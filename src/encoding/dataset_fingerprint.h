// DatasetFingerprint: the 32-byte BLAKE3 digest that identifies an Arrow record-batch stream's schema and
// cells, with the stream's row count and the fingerprint version; and its 73-character text,
// "qv-fp-v1:" or "qv-fp-v2:" followed by the 64 lowercase hex digits of the digest (the row count is not
// part of the text).
//
// Plain values and pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/fingerprint_version.h"
#include "hash/blake3.h"

namespace qv {

struct DatasetFingerprint {
  Digest32 digest{};
  uint64_t rows = 0;
  FingerprintVersion version = FingerprintVersion::V1;
};

//! "qv-fp-v1:" or "qv-fp-v2:".
const char* fingerprint_prefix(FingerprintVersion version);

//! The 73-character fingerprint text.
std::string format_fingerprint(const DatasetFingerprint& fingerprint);

//! Exactly "v1", "qv-fp-v1", "v2" or "qv-fp-v2", byte for byte; any other text is an InvalidContract error
//! "Unsupported fingerprint version `{text}`; expected v1 or v2".
FingerprintVersion parse_fingerprint_version(std::string_view text);

//! rows + more, saturating at 2^64 - 1.
inline uint64_t add_rows_saturating(uint64_t rows, int64_t more) {
  const uint64_t add = more > 0 ? static_cast<uint64_t>(more) : 0;
  return rows > UINT64_MAX - add ? UINT64_MAX : rows + add;
}

}  // namespace qv
