// The merge of the partitioned diff: partition i of `before` against partition i of `after`, for each i in turn.
//
// A partition whose merge fits the memory the call can still have is merged whole: its `before` records are
// loaded into the match core's index (match_core.h), the `after` records stream past them (added and changed rows
// go to the sink at once, in `after` order), and the removed rows go to the sink last, in ascending key-byte
// order. Added rows are copied as they come, for the index of the keys `before` lacks, and every file block is
// read through one buffer, so what the merge holds is `before`, its index and the added rows.
//
// A partition too large for that is split by further bits of its rows' key digests (the bits after the six that
// chose the partition) into pieces of both sides, each a RecordRun of its own whose records carry their place in
// the partition's streams; a piece still too large is split again by the next bits. Each piece is merged alone,
// its events kept in runs of their own (added and changed by place, removed by key bytes), and the pieces' events
// are then merged back into the partition's order, so the sink sees what the whole merge would have given it. A
// key repeated within a side falls into one piece: the repeat found first in the partition's order is the one
// refused, after the events that come before it, as the whole merge would refuse it.
//
// Everything the merge holds is charged to the call's account as it is taken, where a refusal makes the runs
// waiting (other partitions, other pieces, their events) write themselves out, the largest first. A PartitionMerge
// serves every partition of one diff and keeps its index from partition to partition (its memory stays charged),
// so that the next partition's table is not faulted in again. One thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/prefetch.h"
#include "base/resource.h"
#include "diff/diff_row.h"
#include "diff/match_core.h"
#include "diff/record_run.h"
#include "diff/sink.h"
#include "hashtable/seeded_hash.h"

namespace qv {

//! What every partition merge of one diff reads and writes.
struct DiffMergeContext {
  const DiffRowLayout* layout = nullptr;            //!< of `before` (the same as `after`'s)
  const std::vector<std::string>* names = nullptr;  //!< the column names of `before`
  Digest32 schema_digest{};                         //!< of `before`, for the files of pieces and events
  SpillContext* spill = nullptr;
  ChunkedReservation* temp_budget = nullptr;
  DiffSink* sink = nullptr;
  const CancelFlag* cancel = nullptr;
};

//! How the match core reads the records of a merge, by their addresses.
struct MergedRecords {
  static std::string_view before_key(const char* record) { return record_key(record); }
  static std::string_view added_key(const char* record) { return record_key(record); }
  [[gnu::always_inline]] static void prefetch(const char* record) {
    prefetch_line(record);
    prefetch_line_past(record, 64);  // a short last record ends before it
  }
};

struct PartitionSplit;

class PartitionMerge {
 public:
  //! Its key indexes are hashed under `seed`, the call's secret.
  PartitionMerge(DiffMergeContext context, const HashSeed& seed);
  PartitionMerge(const PartitionMerge&) = delete;
  PartitionMerge& operator=(const PartitionMerge&) = delete;

  //! Compares one partition of both sides and emits their differences into the sink; both runs are emptied.
  void merge(RecordRun& before, RecordRun& after);

 private:

  //! The memory merging `before` with `after` whole would take, at most.
  uint64_t memory_needed(const RecordRun& before, const RecordRun& after) const;
  //! The memory the call could still give this merge: its limit less what is held and cannot be given back.
  uint64_t memory_room() const;
  //! Merges `before` with `after` whole, giving what it finds to `out`; `sequenced` records carry their place.
  template <class Out>
  void merge_whole(RecordRun& before, RecordRun& after, bool sequenced, Out& out);
  //! Merges a piece whole into runs of its events, or splits it by the digest bits from `shift` on.
  void merge_piece(RecordRun& before, RecordRun& after, bool sequenced, unsigned shift, PartitionSplit& split);
  //! Emits the events of a split partition, merged back into the partition's order.
  void emit_split(PartitionSplit& split);
  std::unique_ptr<RecordRun> new_run(const char* label);

  DiffMergeContext context_;
  MatchCore<MergedRecords> core_;
  uint64_t runs_made_ = 0;
};

}  // namespace qv
