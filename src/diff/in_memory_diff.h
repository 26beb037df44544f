// The in-memory strategy of the diff: `before` is read whole into memory, then `after` is streamed past it.
//
// Every row is built by DiffRowEncoder and charged to its side's memory budget before it is kept: the lengths
// of its non-null values, its display key and its key bytes, plus 24 per value and 192, through a chunked
// "diff partition memory" budget on a child account of the call's root (so both sides together stay within
// max_memory_bytes). The charges are the same for both sides, but only `before` is held whole: its rows go to
// an arena of large blocks, and the match core (match_core.h) loads them into its index on their key bytes
// and matches each `after` row against it at once. A row whose packed values equal those of its `before` row
// is done with (equal values are what equal row digests stand for, so no digest is computed here), and only
// the added and changed rows are kept. What is held is thus `before` plus the differences, always less than the
// charges.
//
// The comparison sorts what was kept: added and changed rows are emitted in ascending key order of `after`,
// then the removed rows (the `before` rows no `after` row met) in ascending key order of `before`. One thread;
// the cancel flag is tested after each batch is taken and before each event.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "arrow/stream_reader.h"
#include "base/cancel.h"
#include "base/prefetch.h"
#include "base/resource.h"
#include "diff/diff_row.h"
#include "diff/match_core.h"
#include "diff/record_arena.h"
#include "diff/sink.h"
#include "hashtable/seeded_hash.h"

namespace qv {

//! One row kept in an arena: this header, then its key bytes, display key and packed values.
struct StoredRow {
  uint64_t key_length = 0;
  uint64_t display_length = 0;
  uint64_t values_length = 0;

  const char* data() const { return reinterpret_cast<const char*>(this + 1); }
  std::string_view key() const { return {data(), static_cast<size_t>(key_length)}; }
  std::string_view display() const { return {data() + key_length, static_cast<size_t>(display_length)}; }
  std::string_view values() const {
    return {data() + key_length + display_length, static_cast<size_t>(values_length)};
  }
};

//! Copies a row into the arena as one StoredRow.
const StoredRow* store_row(RecordArena& arena, std::string_view key, std::string_view display,
                           std::string_view values);

//! How the match core reads the rows of the in-memory diff: both sides keep StoredRows, by their addresses.
struct StoredRows {
  static const StoredRow& of(const char* row) { return *reinterpret_cast<const StoredRow*>(row); }
  static std::string_view before_key(const char* row) { return of(row).key(); }
  static std::string_view added_key(const char* row) { return of(row).key(); }
  //! The header and key, and the values that follow them.
  static void prefetch(const char* row) {
    prefetch_line(row);
    prefetch_line(row + 64);
    prefetch_line(row + 128);
  }
};

//! `before`, held whole, with the match core that `after` is matched by.
struct InMemoryDiffSide {
  InMemoryDiffSide(std::vector<DiffColumn> side_columns, const ResourceAccount& root, const HashSeed& seed);

  std::vector<DiffColumn> columns;
  uint64_t rows = 0;
  ResourceAccount account;     //!< child of the root: memory limit max_memory_bytes, no temporary storage
  ChunkedReservation memory;   //!< the side's "diff partition memory" budget
  RecordArena arena;
  MatchCore<StoredRows> core;  //!< its index holds the rows, marked once an `after` row meets them
};

//! `after`, streamed past `before`: its charges, and of its rows only those that differ.
struct AfterDiffSide {
  AfterDiffSide(std::vector<DiffColumn> side_columns, const ResourceAccount& root);

  std::vector<DiffColumn> columns;
  uint64_t rows = 0;
  ResourceAccount account;
  ChunkedReservation memory;
  RecordArena arena;
  //! The added and changed rows in stream order; a changed row names its `before` row, an added one null.
  std::vector<const StoredRow*> differing;
  std::vector<const StoredRow*> before_row;
};

//! Reads `before` whole. Errors: MissingColumn, Cancelled, Arrow (stream), SchemaMismatch "record batch schema
//! changed during in-memory diff", UnsupportedType, ResourceLimit, DuplicateKey, CorruptData "Diff row count
//! overflowed". Its key index is hashed under `seed`, the call's secret.
std::unique_ptr<InMemoryDiffSide> load_diff_side(arrow::StreamReader& reader, const std::vector<std::string>& keys,
                                                 const ResourceAccount& root, const CancelFlag& cancel,
                                                 const HashSeed& seed);

//! Reads `after` whole against the loaded `before`, with the errors of load_diff_side. Marks the `before` rows
//! it meets.
std::unique_ptr<AfterDiffSide> load_after_side(arrow::StreamReader& reader, const std::vector<std::string>& keys,
                                               InMemoryDiffSide& before, const ResourceAccount& root,
                                               const CancelFlag& cancel);

//! Emits the differences of the two sides into the sink; `names` are the column names of `before`.
void compare_in_memory_sides(const InMemoryDiffSide& before, const AfterDiffSide& after,
                             const std::vector<std::string>& names, DiffSink& sink, ChunkedReservation& temp_budget,
                             const CancelFlag& cancel);

}  // namespace qv
