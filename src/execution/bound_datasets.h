// BoundDatasets: the reference datasets a caller binds by name for one check.
//
// Each entry owns one Arrow stream, as the reader the module boundary imported it into (its schema already
// read). The consumers (the row-count delta counting, then the reference scan) take an entry out when they
// first need it and read its stream to the end; an entry is never put back, so every bound stream is read
// exactly once, by one consumer. Names are ordered by their bytes (std::string compares
// as unsigned bytes), which is the order leftover names are reported in.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "arrow/record_batch.h"
#include "arrow/stream_reader.h"
#include "base/cancel.h"
#include "base/error.h"

namespace qv {

using BoundDatasets = std::map<std::string, arrow::StreamReader>;

//! The `references` pairs of a call, in argument order, as a map. A name given twice fails with
//! ReferenceUnbound "Reference dataset `{}` was bound more than once" (no path); every stream is then released.
BoundDatasets bind_reference_datasets(std::vector<std::pair<std::string, arrow::StreamReader>>&& pairs);

//! The next batch of a stream, or nothing at its end. The cancel flag is tested once the reader has produced an
//! item (a batch or a read error) and before the item is looked at, so a set flag wins over a read error; the
//! end of the stream is no item.
inline std::optional<arrow::RecordBatch> next_batch_unless_cancelled(arrow::StreamReader& reader,
                                                                    const CancelFlag& cancel) {
  std::optional<arrow::RecordBatch> batch;
  try {
    batch = reader.next();
  } catch (const EngineError&) {
    cancel.throw_if_set();
    throw;
  }
  if (batch) cancel.throw_if_set();
  return batch;
}

//! The next batch of a bound stream, or nothing at its end; a set cancel flag also fails the end.
inline std::optional<arrow::RecordBatch> next_bound_batch(arrow::StreamReader& reader, const CancelFlag& cancel) {
  std::optional<arrow::RecordBatch> batch = next_batch_unless_cancelled(reader, cancel);
  if (!batch) cancel.throw_if_set();
  return batch;
}

}  // namespace qv
