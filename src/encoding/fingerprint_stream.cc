/*
 * Builds the chosen version's state from the schema, feeds it the batches in stream order and
 * finishes it once.
 */
#include "encoding/fingerprint_stream.h"

#include <optional>
#include <utility>

#include "encoding/fingerprint_v1.h"
#include "encoding/fingerprint_v2.h"

namespace qv {

DatasetFingerprint fingerprint_stream(arrow::StreamReader reader, FingerprintVersion version) {
  const arrow::Schema& schema = *reader.schema();
  if (version == FingerprintVersion::V1) {
    // The loop variable is destroyed at the end of each pass, before the next batch is read.
    FingerprintStateV1 state(schema);
    while (std::optional<arrow::RecordBatch> batch = reader.next()) state.add_batch(*batch);
    return state.finish();
  }
  FingerprintStateV2 state = start_fingerprint_v2(schema);
  while (std::optional<arrow::RecordBatch> batch = reader.next()) fingerprint_batch_v2(state, *batch);
  return finish_fingerprint_v2(std::move(state));
}

}  // namespace qv
