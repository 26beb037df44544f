// The merge of the partitioned diff: partition i of `before` against partition i of `after`, for each i in turn.
//
// A merge charges a memory budget of its own ("diff partition memory" on a child account of the call's root,
// limit max_memory_bytes): 192 + key + display + 24 per value + the present values' bytes for each `before`
// record kept, 64 + key for each `after` key, each when the record is read. It holds one `before` partition in
// memory (its file, held while it fits in what the memory limit has left, each record viewed in it, or else each
// record copied as it is read) and of `after` only the keys (its file held while it is read, when it fits
// beside them). The match core (match_core.h) loads the `before` records into its index, matches the `after`
// records as they are read (added and changed rows go to the sink at once, in the order of the `after` file)
// and hands out the removed rows last, in ascending key order.
//
// A PartitionMerge serves every partition of one diff and keeps from partition to partition what is costly to
// fault in again: the memory of the held payloads and of the index. It gives that back at the start of a merge
// when it exceeds what the memory limit has left, so that what it keeps stays within the charges of the
// partitions merged so far. One thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/resource.h"
#include "diff/match_core.h"
#include "diff/partition_file.h"
#include "diff/record_arena.h"
#include "diff/sink.h"
#include "hash/blake3.h"
#include "hashtable/seeded_hash.h"

namespace qv {

//! What every partition merge of one diff reads and writes.
struct DiffMergeContext {
  Digest32 schema_digest;
  uint64_t max_record_bytes = 0;
  uint32_t max_columns = 0;
  const std::vector<std::string>* names = nullptr;  //!< the column names of `before`
  const ResourceAccount* root = nullptr;
  ChunkedReservation* temp_budget = nullptr;
  DiffSink* sink = nullptr;
  const CancelFlag* cancel = nullptr;
};

//! How the match core reads the records of a merge: a `before` record is kept as its framing (u64 body length,
//! then the body, which the reader has verified); an added `after` key as a u64 length and the key bytes.
struct FramedRecords {
  static std::string_view before_key(const char* framing);
  static std::string_view added_key(const char* copy);
  //! The framing and the start of the body.
  static void prefetch(const char* framing);
};

class PartitionMerge {
 public:
  //! Its key indexes are hashed under `seed`, the call's secret.
  PartitionMerge(DiffMergeContext context, const HashSeed& seed) : context_(context), core_(seed) {}
  PartitionMerge(const PartitionMerge&) = delete;
  PartitionMerge& operator=(const PartitionMerge&) = delete;

  //! Compares the partition files of one index and emits their differences into the sink.
  void merge(const std::string& before_path, const std::string& after_path);

 private:
  struct Partition;
  //! Memory kept from partition to partition.
  uint64_t retained_bytes() const { return before_payload_.capacity + after_payload_.capacity + core_.bytes(); }
  void release_retained();
  void load_before(Partition& partition, const std::string& path);
  void match_after(Partition& partition, const std::string& path);

  DiffMergeContext context_;
  PayloadBuffer before_payload_;
  PayloadBuffer after_payload_;
  MatchCore<FramedRecords> core_;
};

}  // namespace qv
