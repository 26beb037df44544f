// Train/test leakage: how many distinct rows (or keys) of a test stream also occur in a training stream.
//
// Each row is reduced to a 32-byte identity, the BLAKE3 digest of a domain tag and, per identity column, its
// position, name, type display text, nullability and the length-prefixed canonical encoding of the cell (a null
// cell has its own encoding, so two null keys are equal). Each side keeps its identities in memory while its
// account lets the buffer grow; with both sides there, the intersection counts them in place range by range
// (overlap_identities, with its fixed scratch of 1.25 MiB). A side that outgrows memory moves them, with their
// rows, into its Bytes exact store and goes on there: the store spills sorted runs under the call's budget, is
// spilled whole and compacted after the reading, and its ordered distinct walk is merged with the other side's
// (the array sorted in place, if that side stayed in memory). Counts and samples are the same either way.
//
// Everything belongs to one call, including its temporary directory; runs on the calling thread without the
// interpreter lock. Both sides share one cancel flag, tested per batch, before each side is sealed and during the
// merge.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arrow/data_type.h"
#include "arrow/stream_reader.h"
#include "base/cancel.h"
#include "hash/blake3.h"
#include "json/value.h"

namespace qv {

enum class LeakageMode : uint8_t { Key, FullRow };

struct LeakageOptions {
  std::vector<std::string> keys;  //!< empty: full rows
  uint64_t max_samples = 20;
  uint64_t max_memory_bytes = 536870912;
  uint64_t max_temp_bytes = 4294967296;
};

struct LeakageIntersection {
  std::vector<Digest32> samples;  //!< the first max_samples common identities, ascending
  uint64_t train_distinct = 0;
  uint64_t test_distinct = 0;
  uint64_t overlap_count = 0;
};

//! The index of the first field named exactly `name`, or -1.
int64_t find_key_column(const arrow::Schema& schema, const std::string& name);

//! One column index per key, in key order; MissingColumn for the first name the schema lacks.
std::vector<size_t> resolve_leakage_keys(const arrow::Schema& schema, const std::vector<std::string>& keys);

//! The whole measurement, and where each side ended up.
struct LeakageMeasurement {
  LeakageIntersection found;
  uint64_t train_rows = 0;
  uint64_t test_rows = 0;
  bool train_in_store = false;  //!< the side outgrew memory and moved into its exact store
  bool test_in_store = false;
};
LeakageMeasurement measure_leakage(arrow::StreamReader train, arrow::StreamReader test, const LeakageOptions& options);

//! The whole measurement and its result document.
JsonValue detect_leakage(arrow::StreamReader train, arrow::StreamReader test, const LeakageOptions& options);

}  // namespace qv
