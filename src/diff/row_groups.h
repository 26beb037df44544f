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

struct RowGroup {
  EncodedDiffRow rows[kGroupRows];
  size_t size = 0;
};

//! Reads the stream to its end: every row is built (without its digest) into `group`, handed to
//! on_row(row, index in group), and each full group (and the last) to on_group(group). With `inputs`, the rows'
//! digest inputs are there when on_group is called.
template <class OnRow, class OnGroup>
void read_row_groups(arrow::StreamReader& reader, DiffRowEncoder& encoder, const char* schema_changed,
                     const CancelFlag& cancel, RowDigestInputs* inputs, OnRow&& on_row, OnGroup&& on_group) {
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
      const size_t built = encoder.encode_group(r, wanted, kGroupBytes, group->rows, inputs, failure);
      uint64_t bytes = 0;
      group->size = 0;
      try {
        for (; group->size < built; ++group->size) {
          const EncodedDiffRow& row = group->rows[group->size];
          on_row(row, group->size);
          bytes += row.key.size() + row.display.size() + row.values.size();
        }
      } catch (...) {
        on_group(*group);
        throw;
      }
      on_group(*group);
      if (failure) std::rethrow_exception(failure);
      r += static_cast<int64_t>(built);
      if (bytes >= kGroupBytes) {
        // A large row does not keep its buffers beyond its group.
        for (size_t i = 0; i < group->size; ++i) group->rows[i] = EncodedDiffRow();
        if (inputs != nullptr) inputs->bytes = std::string();
      }
    }
  }
}

}  // namespace qv
