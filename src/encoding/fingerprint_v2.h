// Fingerprint V2: an incremental fingerprint with one BLAKE3 hasher per column, bound together at the end with
// the V2 schema digest and the row count. The check pipeline, evidence and reference scans feed a state batch
// by batch while they validate; fingerprint_stream feeds it from a whole stream.
//
// Column hasher c absorbs "qv-fp-v2-column\0" and u64 c at start, then every value of the column in stream
// order: a null as the byte 0, else the byte 1 and the value bytes. Leaf values carry no tag (the schema
// digest binds the types): fixed-width values as stored (floats by their bits), bytes kinds as u64 length and
// bytes, nested values as u64 length and their tagged encoding (value_encoder.h).
// The final record: "qv-fp-v2\0", the schema digest, u64 rows, u64 column count, then per column u64 c and
// the column hasher's 32-byte digest. Metadata never enters; batch boundaries do not matter.
//
// A state owns its hashers, one staging buffer shared by them and, per column, the few bytes (under a chunk)
// not yet handed to its hasher; no data: memory does not grow with the rows. Columns are written in bulk
// (64 validity bits at a time, constant-size copies) and each hasher gets whole chunks only, so its widest
// backend runs on all of them. It is used by one thread at a time and never shared; it is movable, not copyable.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arrow/data_type.h"
#include "arrow/record_batch.h"
#include "encoding/dataset_fingerprint.h"
#include "encoding/hash_feeder.h"
#include "encoding/value_encoder.h"
#include "encoding/value_writer.h"
#include "hash/blake3.h"

namespace qv {

struct FingerprintStateV2 {
  std::vector<ValueEncoder> encoders;        //!< one per field
  arrow::Schema schema;                      //!< every batch must have exactly this schema
  Digest32 schema_digest{};                  //!< hash_schema_v2 of `schema`
  std::vector<Blake3Hasher> column_hashers;  //!< one per field
  uint64_t rows = 0;                         //!< saturating
  std::string scratch;                       //!< encodings of nested values too large for the staging buffer
  HashFeeder feeder;                         //!< staging buffer for the column hashers
  std::vector<FeedTail> tails;               //!< per column, the bytes its hasher has not received yet
  ValueWriter writer;                        //!< the nested column being fed, resolved for the batch
};

//! A state for `schema`: UnsupportedType for a refused field type (before any data is seen).
FingerprintStateV2 start_fingerprint_v2(const arrow::Schema& schema);

//! Folds one batch into the state; SchemaMismatch "record batch schema changed during V2 fingerprinting" when
//! the batch's schema differs (the state is then unchanged).
void fingerprint_batch_v2(FingerprintStateV2& state, const arrow::RecordBatch& batch);

//! Consumes the state. Cannot fail.
DatasetFingerprint finish_fingerprint_v2(FingerprintStateV2&& state);

}  // namespace qv
