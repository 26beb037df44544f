// The in-memory strategy of the diff: `before` is read whole into memory, then `after` is streamed past it.
//
// Every row is built by DiffRowEncoder into its compact record. `before`'s records go to an arena of growing
// blocks, and the match core (match_core.h) loads them into its index on their keys and matches each `after`
// row against it at once. A row whose values equal those of its `before` row is done with; only the added and
// changed rows are kept. What is held is charged as it is taken (the arena's blocks, the index's tables, the
// lists of differences, the sorts' scratch), each side under its own "diff partition memory" limit of
// max_memory_bytes on a child account of the call's root, so both sides together stay within max_memory_bytes
// (the root refuses "memory" first when they do not).
//
// The comparison sorts what was kept: added and changed rows are emitted in ascending key-byte order of `after`,
// then the removed rows (the `before` rows no `after` row met) in ascending key-byte order of `before`. One
// thread; the cancel flag is tested after each batch is taken and before each event.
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
#include "diff/diff_memory.h"
#include "diff/diff_row.h"
#include "diff/match_core.h"
#include "diff/record_arena.h"
#include "diff/sink.h"
#include "hashtable/seeded_hash.h"

namespace qv {

//! The memory of one side: a child account of the root, with max_memory_bytes of its own.
class SideMemory final : public DiffMemory {
 public:
  explicit SideMemory(const ResourceAccount& root);
  //! Refuses beyond the side's own limit with "diff partition memory"; the root account may refuse "memory".
  Reservation reserve(uint64_t bytes) override;

 private:
  ResourceAccount account_;
  uint64_t limit_;
};

//! How the match core reads the rows of the in-memory diff: records, by their addresses.
struct StoredRows {
  static std::string_view before_key(const char* row) { return record_key(row); }
  static std::string_view added_key(const char* row) { return record_key(row); }
  //! The record and the values that follow its key.
  [[gnu::always_inline]] static void prefetch(const char* row) {
    prefetch_line(row);
    prefetch_line_past(row, 64);  // a short last record ends before it
  }
};

//! `before`, held whole, with the match core that `after` is matched by.
struct InMemoryDiffSide {
  InMemoryDiffSide(const arrow::Schema& schema, std::vector<size_t> key_positions, const ResourceAccount& root,
                   const HashSeed& seed);

  std::vector<DiffColumn> columns;
  DiffRowLayout layout;
  uint64_t rows = 0;
  SideMemory memory;
  RecordArena arena;
  MatchCore<StoredRows> core;  //!< its index holds the rows, marked once an `after` row meets them
};

//! `after`, streamed past `before`: of its rows only those that differ.
struct AfterDiffSide {
  AfterDiffSide(const arrow::Schema& schema, std::vector<size_t> key_positions, const ResourceAccount& root);

  std::vector<DiffColumn> columns;
  DiffRowLayout layout;
  uint64_t rows = 0;
  SideMemory memory;
  RecordArena arena;
  //! The added and changed rows in stream order; a changed row names its `before` row, an added one null.
  ChargedList<const char*> differing;
  ChargedList<const char*> before_row;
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
void compare_in_memory_sides(InMemoryDiffSide& before, AfterDiffSide& after, const std::vector<std::string>& names,
                             DiffSink& sink, ChunkedReservation& temp_budget, const CancelFlag& cancel);

}  // namespace qv
