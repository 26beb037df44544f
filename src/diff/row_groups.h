// Reading a diff side's stream in groups of rows.
//
// Both strategies build rows a group at a time and then handle the group as a whole: the in-memory diff asks
// for the index slots and `before` rows a group needs together instead of waiting for each in turn, and the
// partitioned diff hashes a group's row digests and partition choices side by side in the hash lanes. A group
// ends at kGroupRows rows or once its rows hold kGroupBytes, so the rows in flight stay a small fixed scratch
// beside what the budgets charge.
//
// The stream checks and their errors are those of one row at a time: after each batch is taken the cancel flag
// and the batch schema are tested (the schema change is refused with the caller's text), and a row that fails
// to build, or that on_row refuses, first lets on_group handle the rows before it, so an error of an earlier row
// still comes first. One thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "arrow/stream_reader.h"
#include "base/cancel.h"
#include "base/error.h"
#include "diff/diff_row.h"

namespace qv {

//! At 2 M rows a side, 16, 32, 64 and 128 rows a group made the in-memory diff equally fast (within 3 %,
//! measured); 32 also fills the eight hash lanes four times.
inline constexpr size_t kGroupRows = 32;
inline constexpr uint64_t kGroupBytes = 65536;

struct RowGroup {
  EncodedDiffRow rows[kGroupRows];
  size_t size = 0;
};

//! Reads the stream to its end: every row is built (without its digest) into `group`, handed to
//! on_row(row, index in group), and each full group (and the last) to on_group(group).
template <class OnRow, class OnGroup>
void read_row_groups(arrow::StreamReader& reader, DiffRowEncoder& encoder, const char* schema_changed,
                     const CancelFlag& cancel, OnRow&& on_row, OnGroup&& on_group) {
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
      group->size = 0;
      uint64_t bytes = 0;
      try {
        while (r < batch_rows && group->size < kGroupRows && bytes < kGroupBytes) {
          EncodedDiffRow& row = group->rows[group->size];
          encoder.encode(r, row, false);
          on_row(row, group->size);
          bytes += row.key.size() + row.display.size() + row.values.size();
          ++group->size;
          ++r;
        }
      } catch (...) {
        on_group(*group);
        throw;
      }
      on_group(*group);
      if (bytes >= kGroupBytes) {
        // A large row does not keep its buffers beyond its group.
        for (size_t i = 0; i < group->size; ++i) group->rows[i] = EncodedDiffRow();
      }
    }
  }
}

}  // namespace qv
