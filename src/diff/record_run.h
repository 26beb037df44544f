// Runs of records that stay in memory while the call's account grants it: the partitions of the partitioned diff,
// the pieces a partition too large to merge is split into, and the events of those pieces.
//
// A RecordRun keeps its records, in the order they were appended, in blocks of memory charged to the call's root
// account as they are taken. Every run is one of the call's memory holders (MemoryHolder): when a reservation
// is refused, the holder holding the most is asked to give its memory back, and a run does so by writing its
// blocks, as they are, to its file (partition_file.h) and freeing them. Its records are then those of its file,
// then those of its memory blocks. A run that is being read is busy and is never asked.
//
// The SpillContext is what the runs of one call share: the account and its temporary-storage budget, the private
// temporary directory (created when the first file is, so that a diff that fits its budget creates none), the
// block sizes, and the first failure of a run asked to spill, which ends the call at its next step (a holder
// asked to give memory back cannot throw). One thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/memory_arbiter.h"
#include "base/resource.h"
#include "base/temp_dir.h"
#include "diff/diff_memory.h"
#include "diff/partition_file.h"

namespace qv {

class RecordRun;

class SpillContext final : public DiffMemory {
 public:
  //! Files go to a new directory in `temp_parent`; blocks of runs start at `first_block` bytes and double to
  //! `largest_block`.
  SpillContext(const ResourceAccount& root, ChunkedReservation& temp_budget, std::string temp_parent,
               uint64_t first_block, uint64_t largest_block);
  SpillContext(const SpillContext&) = delete;
  SpillContext& operator=(const SpillContext&) = delete;
  ~SpillContext();

  //! Memory on the root account; a refusal first asks the holders holding the most to spill. A spill that failed
  //! meanwhile is the error, in place of the reservation's.
  Reservation reserve(uint64_t bytes) override;
  //! Throws the first failure of a spill, if there was one.
  void rethrow_failure() const {
    if (failure_) std::rethrow_exception(failure_);
  }
  void fail(std::exception_ptr error) noexcept {
    if (!failure_) failure_ = std::move(error);
  }

  const ResourceAccount& account() const { return root_; }
  ChunkedReservation& temp_budget() { return temp_budget_; }
  uint64_t first_block() const { return first_block_; }
  uint64_t largest_block() const { return largest_block_; }
  //! The directory files go to, created on the first call. Throws Io.
  const std::string& directory();
  bool has_directory() const { return directory_.has_value(); }
  //! A number for a new file, unique within the call.
  uint64_t next_file_id() { return next_file_id_++; }
  //! Files the runs created.
  uint64_t files_created() const { return files_created_; }
  void count_file() { ++files_created_; }
  //! Called with a file's path after each write to it (a seam for tests).
  void set_written(std::function<void(const std::string&)> written) { written_ = std::move(written); }
  void written(const std::string& path) const {
    if (written_) written_(path);
  }
  //! The memory the runs that may be asked to spill hold now.
  uint64_t releasable_bytes() const;

 private:
  friend class RecordRun;
  const ResourceAccount& root_;
  ChunkedReservation& temp_budget_;
  std::string temp_parent_;
  std::optional<TempDir> directory_;
  uint64_t first_block_;
  uint64_t largest_block_;
  uint64_t next_file_id_ = 0;
  uint64_t files_created_ = 0;
  std::exception_ptr failure_;
  std::vector<RecordRun*> runs_;
  std::function<void(const std::string&)> written_;
};

//! A block of records in memory, each a varint length and its bytes, from `offset` on (a block read back from a
//! file keeps its header before them).
//! Copies a record of n bytes: those of up to 64 bytes (most rows of a few columns) by two overlapping moves
//! of 16 or 32 bytes, inline.
[[gnu::always_inline]] inline void copy_record(char* to, const char* from, size_t n) {
  const auto moves = [&](auto width) {
    constexpr size_t w = decltype(width)::value;
    char head[w], tail[w];
    std::memcpy(head, from, w);
    std::memcpy(tail, from + n - w, w);
    std::memcpy(to, head, w);
    std::memcpy(to + n - w, tail, w);
  };
  if (n > 64 || n < 16) {
    std::memcpy(to, from, n);
  } else if (n > 32) {
    moves(std::integral_constant<size_t, 32>{});
  } else {
    moves(std::integral_constant<size_t, 16>{});
  }
}

struct RecordBlock {
  BlockBytes bytes;
  uint64_t capacity = 0;  //!< for records
  uint64_t offset = 0;
  uint64_t used = 0;  //!< record bytes
  uint64_t records = 0;
  Reservation memory;

  std::string_view payload() const { return {bytes.get() + offset, static_cast<size_t>(used)}; }
};

//! A new block with room for `capacity` record bytes after `offset` bytes, all charged to `memory`.
RecordBlock new_record_block(DiffMemory& memory, uint64_t capacity, uint64_t offset = 0);

class RecordRun final : private MemoryHolder {
 public:
  //! A run whose file, when it needs one, is `name` in the context's directory, its blocks bound to
  //! `schema_digest`.
  RecordRun(SpillContext& context, std::string name, const Digest32& schema_digest);
  RecordRun(const RecordRun&) = delete;
  RecordRun& operator=(const RecordRun&) = delete;
  ~RecordRun();

  //! Appends one record: its varint length and bytes, `record` holding both; `key_bytes` is the length of its
  //! key bytes, which the run sums (key_bytes()). Throws ResourceLimit when no memory can be had, or the failure
  //! of a spill.
  void append(std::string_view record, uint64_t key_bytes = 0) {
    key_bytes_ += key_bytes;
    if (blocks_.empty() || blocks_.back().capacity - blocks_.back().used < record.size()) add_block(record.size());
    RecordBlock& block = blocks_.back();
    copy_record(block.bytes.get() + block.used, record.data(), record.size());
    block.used += record.size();
    ++block.records;
    ++memory_records_;
  }
  //! Appends a record whose bytes, its length left out, are given in two parts (its length is written here).
  void append_parts(std::string_view head, std::string_view tail, uint64_t key_bytes = 0);

  uint64_t records() const { return file_records_ + memory_records_; }
  //! The sum of the key_bytes of its records.
  uint64_t key_bytes() const { return key_bytes_; }
  uint64_t memory_bytes() const { return memory_bytes_; }
  uint64_t memory_payload_bytes() const;
  uint64_t file_bytes() const { return file_bytes_; }
  uint64_t file_records() const { return file_records_; }
  bool has_file() const { return !file_blocks_.empty(); }
  //! The largest block of its file (0 without one).
  uint64_t largest_file_block() const { return largest_file_block_; }

  //! A busy run is not asked to spill.
  void set_busy(bool busy) { busy_ = busy; }
  //! Writes its memory blocks to its file now. Throws Io or ResourceLimit.
  void spill();
  //! Its memory blocks, in order (they follow the file's records).
  const std::vector<RecordBlock>& memory_blocks() const { return blocks_; }
  //! Takes its memory blocks out; the run then holds only its file.
  std::vector<RecordBlock> take_memory_blocks();
  //! A reader of its file's blocks (none without a file). Throws Io or CorruptData.
  std::unique_ptr<PartitionFileReader> open_file(uint64_t max_record_bytes, RecordCheck check) const;
  //! Gives back everything it holds and forgets its records (its file stays with the directory).
  void clear();
  //! What it would give back if asked now: its memory blocks, unless it is busy.
  uint64_t releasable_bytes() const override;

 private:
  void release_memory(uint64_t wanted) noexcept override;
  void add_block(uint64_t record_bytes);

  SpillContext& context_;
  std::string name_;
  BlockIdentity identity_;
  std::vector<RecordBlock> blocks_;
  uint64_t next_block_;
  uint64_t memory_bytes_ = 0;
  uint64_t memory_records_ = 0;
  std::vector<uint64_t> file_blocks_;  //!< the disk size of each block of its file, in order
  uint64_t file_bytes_ = 0;
  uint64_t file_records_ = 0;
  uint64_t largest_file_block_ = 0;
  uint64_t key_bytes_ = 0;
  bool busy_ = false;
};

//! Reads a run's records back in order, a block at a time: its file's blocks, each verified, then its memory
//! blocks, which the reader takes from the run and gives back as it passes them. The run is busy meanwhile.
class RunReader {
 public:
  //! File blocks are read into memory charged to `memory`; records longer than `max_record_bytes` or refused by
  //! `check` are CorruptData.
  RunReader(RecordRun& run, DiffMemory& memory, uint64_t max_record_bytes, RecordCheck check);
  RunReader(const RunReader&) = delete;
  RunReader& operator=(const RunReader&) = delete;
  ~RunReader();

  //! The records of the next block, back to back, valid until the next call; false at the end. Throws Io or
  //! CorruptData.
  bool next(std::string_view& payload);
  //! The next block itself, for a caller that keeps it; false at the end.
  bool take(RecordBlock& block);

 private:
  RecordRun& run_;
  DiffMemory& memory_;
  std::unique_ptr<PartitionFileReader> file_;
  RecordBlock buffer_;
  std::vector<RecordBlock> blocks_;
  size_t next_block_ = 0;
};

}  // namespace qv
