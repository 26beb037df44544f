// Reading a diff side's stream in groups of rows.
//
// Both strategies build rows a group at a time and then handle the group as a whole: the in-memory diff asks
// for the index slots and `before` rows a group needs together instead of waiting for each in turn, and the
// partitioned diff hashes a group's key bytes side by side in the hash lanes. A group ends at kGroupRows rows or
// once its records hold kGroupBytes, so the rows in flight stay a small fixed scratch.
//
// The stream checks and their errors are those of one row at a time: after each batch is taken the cancel flag
// and the batch schema are tested (the schema change is refused with the caller's text), and a row that fails
// to build first lets on_group handle the rows before it, so an error of an earlier row still comes first. One
// thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>

#include "arrow/stream_reader.h"
#include "base/cancel.h"
#include "base/error.h"
#include "diff/diff_row.h"

namespace qv {

inline constexpr uint64_t kGroupBytes = 65536;

//! Reads the stream to its end: every row is built into a group, with its key bytes when `with_key_bytes`, and
//! each full group (and the last) is handed to on_group(group).
template <class OnGroup>
void read_row_groups(arrow::StreamReader& reader, DiffRowEncoder& encoder, const char* schema_changed,
                     const CancelFlag& cancel, bool with_key_bytes, OnGroup&& on_group) {
  const arrow::Schema& schema = *reader.schema();
  auto group = std::make_unique<RowGroup>();
  for (;;) {
    std::optional<arrow::RecordBatch> batch = reader.next();
    if (!batch) return;
    cancel.throw_if_set();
    if (batch->shared_schema() != reader.schema() && !arrow::equal_schemas(batch->schema(), schema, true)) {
      throw EngineError::schema_mismatch(schema_changed);
    }
    encoder.set_batch(*batch);
    const int64_t batch_rows = batch->num_rows();
    for (int64_t r = 0; r < batch_rows;) {
      std::exception_ptr failure;
      const size_t wanted = static_cast<size_t>(std::min<int64_t>(batch_rows - r, kGroupRows));
      const size_t built = encoder.encode_group(r, wanted, kGroupBytes, *group, with_key_bytes, failure);
      on_group(*group);
      if (failure) std::rethrow_exception(failure);
      r += static_cast<int64_t>(built);
      // A large row does not keep its buffers beyond its group.
      if (group->records.size() > 2 * kGroupBytes) group->records = std::string();
      if (group->key_bytes.size() > 2 * kGroupBytes) group->key_bytes = std::string();
    }
  }
}

}  // namespace qv
