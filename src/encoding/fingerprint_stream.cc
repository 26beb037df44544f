#include "encoding/fingerprint_stream.h"

#include <optional>
#include <utility>

#include "encoding/fingerprint_v1.h"
#include "base/error.h"

namespace qv {

DatasetFingerprint fingerprint_stream(arrow::StreamReader reader, FingerprintVersion version) {
  const arrow::Schema& schema = *reader.schema();
  if (version == FingerprintVersion::V1) {
    FingerprintStateV1 state(schema);
    while (std::optional<arrow::RecordBatch> batch = reader.next()) state.add_batch(*batch);
    return state.finish();
  }
  throw EngineError::invalid_contract("Fingerprint version v2 is not available yet; use v1");
}

}  // namespace qv
