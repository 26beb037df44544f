// The in-memory strategy of the diff: each side is read whole into memory, then the two are compared.
//
// Every row is built by DiffRowEncoder and charged to the side's memory budget before it is kept: the lengths
// of its non-null values, its display key and its key bytes, plus 24 per value and 192, through a chunked
// "diff partition memory" budget on a child account of the call's root (so both sides together stay within
// max_memory_bytes). The bytes of the rows go to an arena of large blocks; once the stream ends the side's
// records are sorted by key bytes (unsigned byte order, a proper prefix first) and a repeated key is refused
// with the display key of the row that repeated it first in stream order.
//
// The comparison walks both sorted sides together: added and changed rows are emitted in ascending key order
// of `after`, then the removed rows in ascending key order of `before`. One thread; the cancel flag is tested
// after each batch is taken and before each record of both walks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "arrow/stream_reader.h"
#include "base/cancel.h"
#include "base/resource.h"
#include "diff/diff_row.h"
#include "diff/sink.h"

namespace qv {

//! One row of a loaded side, in the side's arena: this header, then its key bytes, display key and packed values.
struct InMemoryRecord {
  uint64_t key_length = 0;
  uint64_t display_length = 0;
  uint64_t values_length = 0;
  Digest32 digest{};

  const char* data() const { return reinterpret_cast<const char*>(this + 1); }
  std::string_view key() const { return {data(), static_cast<size_t>(key_length)}; }
  std::string_view display() const { return {data() + key_length, static_cast<size_t>(display_length)}; }
  std::string_view values() const {
    return {data() + key_length + display_length, static_cast<size_t>(values_length)};
  }
};

//! Append-only storage in blocks that never move, so records may point into it.
class RecordArena {
 public:
  //! Room for `size` contiguous bytes at an 8-byte boundary; valid until the arena is dropped.
  char* allocate(size_t size);

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t left_ = 0;
  char* next_ = nullptr;
};

//! Copies a row into the arena as one InMemoryRecord.
const InMemoryRecord* store_record(RecordArena& arena, std::string_view key, std::string_view display,
                                   std::string_view values, const Digest32& digest);

struct InMemoryDiffSide {
  InMemoryDiffSide(std::vector<DiffColumn> side_columns, const ResourceAccount& root);

  std::vector<DiffColumn> columns;
  uint64_t rows = 0;
  ResourceAccount account;     //!< child of the root: memory limit max_memory_bytes, no temporary storage
  ChunkedReservation memory;   //!< the side's "diff partition memory" budget
  RecordArena arena;
  std::vector<const InMemoryRecord*> records;  //!< ascending by key bytes once loaded
};

//! Reads one side whole. Errors: MissingColumn, Cancelled, Arrow (stream), SchemaMismatch "record batch schema
//! changed during in-memory diff", UnsupportedType, ResourceLimit, DuplicateKey, CorruptData "Diff row count
//! overflowed".
std::unique_ptr<InMemoryDiffSide> load_diff_side(arrow::StreamReader& reader, const std::vector<std::string>& keys,
                                                 const ResourceAccount& root, const CancelFlag& cancel);

//! Emits the differences of two loaded sides into the sink; `names` are the column names of `before`.
void compare_in_memory_sides(const InMemoryDiffSide& before, const InMemoryDiffSide& after,
                             const std::vector<std::string>& names, DiffSink& sink, ChunkedReservation& temp_budget,
                             const CancelFlag& cancel);

}  // namespace qv
