// ExactStore: exact collection of (value, row) entries of one kind under a memory budget.
//
// A store is three plain pieces: its buffer (buffer.h), which takes entries and sorts them; its run set
// (run_set.h), which writes sorted buffers out as runs, compacts them and opens walks over them; and the one walk
// (walk.h) of runs plus buffer in merge order, which finishing, the distinct cursor and the leakage intersection
// read. The store itself is the policy between them.
//
// Entries gather in the buffer, whose memory is reserved on the store's own ResourceAccount once per allocation
// or growth step and never per value. A full buffer doubles while its account grants the growth, and a store with
// a temporary directory refused a doubling takes what memory is left instead when that is at least a default
// buffer's worth; only when the growth is refused beyond that is the buffer sorted and written out as one run
// (spill_exact_buffer), and the run list compacted once it holds more than 32 runs (compact_exact_runs). A
// row-count hint only sets where the buffer starts. finish_exact_store turns a store into its ExactSummary; a
// store can instead be walked in order (cursor.h, walk()).
//
// The stores of one call share its memory budget: every store is a MemoryHolder of the call's arbiter. When a
// store is refused memory to grow and less than a default buffer's worth is left, the store holding the most
// buffered memory, if it holds more than the refused one, spills first and the growth is tried again; a store that
// allocates a fresh buffer asks the same before it settles for less than the default budget. So no store is held
// to tiny runs while another keeps the budget, none spills while memory is left, and what each spills depends only
// on the input, the contract and the limits.
//
// Ownership: the store owns its buffer, its runs (and so their files), its reservations and its handles on the
// account and the cancel flag; dropping it releases all of them. The temporary directory belongs to the caller
// and is never created or removed here. A store is move-only: it owns files and reservations that exactly one
// owner may release; callers keep it by value and move it into finish_exact_store.
//
// Failure: an error that leaves the store unchanged (a kind mismatch, a refused growth, a spill asked of a store
// without a directory, a cancelled compaction before it took any run) leaves it usable. Any other failure loses
// entries, so the store refuses every later operation with CorruptData "Exact store is unusable after a failed
// operation"; the caller should drop it. A spill another store asked for that fails is kept instead, and is the
// error of the store's next operation.
//
// Thread safety: one caller, one thread at a time, no lock of its own; reservations go through the account tree.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/memory_arbiter.h"
#include "base/resource.h"
#include "distinct/buffer.h"
#include "distinct/run.h"
#include "distinct/run_set.h"
#include "distinct/value.h"
#include "distinct/walk.h"

namespace qv {

//! Default buffer budgets, in entries, where a buffer starts without a hint: 1 MiB of numeric entries, 768 KiB of
//! byte entries with their arena. A buffer is never halved below them to share memory with other stores.
inline constexpr uint64_t kNumericEntryBudget = 65536;
inline constexpr uint64_t kByteEntryBudget = 16384;
//! Largest budgets a row-count hint may ask for: 512 MiB of numeric entries, 768 MiB of byte entries. A hint
//! starts the buffer at most at an eighth of the memory budget (and at least at the default), so that a hint far
//! too large does not reserve memory that the call's other stores then cannot have.
inline constexpr uint64_t kMaxNumericEntryBudget = 33554432;
inline constexpr uint64_t kMaxByteEntryBudget = 16777216;
inline constexpr uint64_t kHintStartShare = 8;
//! What a growth narrowed to the memory left leaves free: the readers of a merge of 32 numeric runs and a buffer
//! take 32 x 376 + 8 bytes, and those of byte runs a little more per byte of their longest value.
inline constexpr uint64_t kGrowthMarginBytes = 65536;
//! Arena bytes allocated per byte entry of the budget.
inline constexpr uint64_t kArenaBytesPerEntry = 32;
//! The memory of a default buffer: of numeric entries, or of byte entries with their arena.
inline constexpr uint64_t default_buffer_bytes(bool bytes) {
  return bytes ? kByteEntryBudget * (16 + kArenaBytesPerEntry) : kNumericEntryBudget * 16;
}
//! Byte buffers of at least this many entries are given the sort room they lack (make_sort_room): a shorter
//! one sorts as one range in the cache.
inline constexpr uint64_t kSortRoomMinimumEntries = 65536;
//! Offsets and lengths of buffered byte values are 32-bit.
inline constexpr uint64_t kMaxArenaBytes = 4294967295;

//! The result of finishing a store.
struct ExactSummary {
  struct Sample {
    uint64_t first_row;      //!< smallest row of the repeated value
    uint64_t duplicate_row;  //!< row of the repeating entry
    bool operator==(const Sample&) const = default;
  };
  std::vector<Sample> duplicate_samples;  //!< in (value, row) order, at most max_samples
  uint64_t distinct_count = 0;
  uint64_t duplicate_count = 0;  //!< entries - distinct_count
  uint64_t runs_merged = 0;      //!< runs in the final merge; 0 in memory
  uint64_t spill_bytes = 0;      //!< file bytes of those runs
  uint64_t compactions = 0;
  uint64_t widest_merge = 0;
  uint64_t peak_memory_bytes = 0;  //!< peaks of the store's own account node
  uint64_t peak_temp_bytes = 0;
};

class ExactStore : private MemoryHolder {
 public:
  //! Creates a store of `kind` charging `account` (see new_exact_store).
  ExactStore(ExactValueKind kind, ResourceAccount account, std::optional<std::string> temp_dir,
             std::optional<uint64_t> row_count_hint, CancelFlag cancel);
  ExactStore(const ExactStore&) = delete;
  ExactStore& operator=(const ExactStore&) = delete;
  ExactStore(ExactStore&&) noexcept = default;
  ExactStore& operator=(ExactStore&&) noexcept = default;
  ~ExactStore() = default;

  ExactValueKind kind() const { return buffer_.kind(); }
  const std::vector<ExactRun>& runs() const { return runs_.runs(); }
  //! The run set, for tests that assemble run lists insertion never builds or change a file before it is read.
  ExactRunSet& run_set() { return runs_; }
  const std::optional<std::string>& temp_dir() const { return runs_.temp_dir(); }
  const ResourceAccount& account() const { return runs_.account(); }
  const CancelFlag& cancel() const { return runs_.cancel(); }
  uint64_t compactions() const { return runs_.compactions(); }
  uint64_t widest_merge() const { return runs_.widest_merge(); }

  //! Entries requested when a buffer is allocated; fixed at creation.
  uint64_t entry_budget() const { return entry_budget_; }
  bool buffer_allocated() const { return buffer_.allocated(); }
  uint64_t buffered_entries() const { return buffer_.entries(); }
  //! Entries (and, for Bytes, arena bytes) at which the buffer is full; 0 while it is absent.
  uint64_t entry_limit() const { return buffer_.entry_limit(); }
  uint64_t arena_limit() const { return buffer_.arena_limit(); }
  //! Memory reservations the buffer holds: one for the allocation, one per growth step.
  size_t buffer_reservation_count() const { return buffer_.reservation_count(); }
  //! Bytes the buffered entries take (entries and, for Bytes, the arena bytes they count for).
  uint64_t buffered_bytes() const { return buffer_.buffered_bytes(); }

  //! Adds one (value, row) entry (see insert_exact_value).
  void insert(const ExactValue& value, uint64_t row) {
    // Fast path: a value into an allocated buffer with room for it, no compaction pending.
    if (!runs_.needs_compaction() && buffer_.try_append(value, row)) return;
    insert_slow(value, row);
  }
  //! Adds a block of at most 64 entries of `kind` when all fit the buffer as it stands (see insert_exact_block);
  //! false, adding nothing, otherwise. `insert_block` adds them in any case, one at a time where they do not fit.
  bool try_insert_block(ExactValueKind kind, const uint64_t* values, uint64_t valid, uint64_t first_row) {
    return kind == buffer_.kind() && !runs_.needs_compaction() && buffer_.append_block(values, valid, first_row);
  }
  void insert_block(ExactValueKind kind, const uint64_t* values, uint64_t valid, uint64_t first_row);
  bool try_insert_byte_block(const std::string_view* values, uint64_t valid, uint64_t first_row) {
    return !runs_.needs_compaction() && buffer_.append_byte_block(values, valid, first_row);
  }
  void insert_byte_block(const std::string_view* values, uint64_t valid, uint64_t first_row);

  //! Writes what the buffer holds as one run and releases the buffer (see spill_exact_buffer).
  void spill();
  //! Compacts the runs down to kCompactionFanIn (see compact_exact_runs).
  void compact();
  //! Finishes the store (see finish_exact_store); the store is left empty, to be dropped.
  ExactSummary finish();

 private:
  //! What only the store can make: the key to the constructor of the Walked it hands out.
  struct WalkKey {
    explicit WalkKey() = default;
  };

 public:
  //! A walk of everything a store holds, in merge order: compacts its runs, seals it (it takes no further entry)
  //! and sorts what it buffers (once), so its keys are walked where they lie rather than written out to be
  //! walked. The store is not asked to give memory back while the walk lives, since the walk reads its buffer;
  //! it may be walked again later. The caller keeps the store alive. With RunCheck::First the runs are checked
  //! whole before they are opened; with AfterFailure the caller's with_run_check over its work covers the walk.
  class Walked {
   public:
    Walked(WalkKey, ExactWalk walk, ExactStore& store) : walk_(std::move(walk)), store_(&store) { ++store.busy_; }
    Walked(Walked&& other) noexcept : walk_(std::move(other.walk_)), store_(std::exchange(other.store_, nullptr)) {}
    Walked& operator=(Walked&&) = delete;
    Walked(const Walked&) = delete;
    ~Walked() {
      if (store_ != nullptr) --store_->busy_;
    }
    ExactWalk& walk() { return walk_; }
    const ExactWalk& walk() const { return walk_; }

   private:
    ExactWalk walk_;
    ExactStore* store_;
  };
  Walked walk(RunCheck check);

 private:
  enum class State : uint8_t { Collecting, Sealed, Broken };
  //! Marks the store busy for a scope: not asked to give memory back.
  struct Busy {
    explicit Busy(ExactStore& store) : store_(store) { ++store_.busy_; }
    ~Busy() { --store_.busy_; }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;
    ExactStore& store_;
  };

  // As a MemoryHolder: a store with a directory gives its buffer back by spilling it.
  uint64_t releasable_bytes() const override;
  void release_memory(uint64_t wanted) noexcept override;
  //! Reserves `bytes` for the buffer; while that is refused for memory and another store holds more than
  //! `than` bytes, the one holding most spills first.
  Reservation reserve_buffer_memory(uint64_t bytes, uint64_t than);

  void check_usable() const;
  //! Runs `step`, marking the store unusable when it fails.
  template <class Step>
  void or_break(Step&& step) {
    try {
      step();
    } catch (...) {
      mark_broken();
      throw;
    }
  }
  void mark_broken() noexcept;
  void insert_slow(const ExactValue& value, uint64_t row);
  void allocate_numeric_buffer();
  void allocate_byte_buffer(uint64_t first_len);
  //! Grows a full buffer in memory; false (the buffer as it was) when a store with a directory is refused the
  //! growth, which it then spills instead.
  bool grow_in_memory(uint64_t value_len);
  bool grow_byte_buffer(uint64_t value_len);
  //! Reserves a growth of `bytes`, or for a store with a directory that is refused it, the part `narrow` makes of
  //! the memory left (0: none) when at least `default_bytes` are left; nothing when neither is granted.
  std::optional<Reservation> reserve_growth(uint64_t bytes, uint64_t default_bytes,
                                            const std::function<uint64_t(uint64_t)>& narrow);
  //! spill(), keeping `keep` of the bytes the buffer holds (0: none), emptied, for more entries unless a
  //! compaction follows.
  void spill_keeping(uint64_t keep);
  //! Writes the full buffer as a run and keeps it, emptied, for the next one, unless a compaction follows or the
  //! value of `value_len` bytes being inserted would not fit it.
  void spill_and_keep_buffer(uint64_t value_len);
  //! Before a large byte buffer is sorted: reserves the sort room it lacks (a spare word per entry), when free.
  void make_sort_room();
  //! Sorts the buffer for walks, once, and takes no entry from then on.
  void seal();
  ExactSummary finish_in_memory();
  ExactSummary finish_with_runs();
  //! The final merge of the runs with what the buffer still holds.
  ExactSummary merge_all();
  //! Opens the final merge's walk: what the buffer holds is merged where it lies, unless the readers' memory is
  //! refused while it holds memory of its own: then it is spilled first.
  ExactWalk open_final_walk();
  //! The cost figures of a summary: runs, spill bytes, compactions and peaks.
  void fill_costs(ExactSummary& summary, bool merged) const;

  ExactBuffer buffer_;
  ExactRunSet runs_;
  uint64_t entry_budget_ = 0;
  Reservation samples_reservation_;
  State state_ = State::Collecting;
  //! Inside an operation of its own (insertion past the buffer, spill, compaction, finish, a walk): not asked to
  //! give memory back.
  int busy_ = 0;
  std::exception_ptr release_error_;  //!< a spill another store asked for, which failed
};

//! Creates a store of `kind` charging `account`. A given temporary directory must exist or be a call's directory
//! still to be made by its first file (else Io "Exact-state temporary directory does not exist"); with it, a row-count hint sets the buffer budget (clamped to 1 ..
//! 33,554,432 entries, 1 .. 16,777,216 for Bytes). Reserves max_samples x 16 bytes of memory for the samples.
ExactStore new_exact_store(ExactValueKind kind, ResourceAccount account, std::optional<std::string> temp_dir,
                           std::optional<uint64_t> row_count_hint, CancelFlag cancel);
//! new_exact_store of kind Bytes with a new, unset cancel flag of its own.
ExactStore new_byte_exact_store(ResourceAccount account, std::optional<std::string> temp_dir,
                                std::optional<uint64_t> row_count_hint);

//! Adds one (value, row) entry: allocates the buffer on first use, spills and compacts (with a directory) or
//! grows (without) when it is full. Throws the errors listed in store.cc's table of failures.
inline void insert_exact_value(ExactStore& store, const ExactValue& value, uint64_t row) { store.insert(value, row); }

//! Adds the entries of one block of at most 64 slots in slot order, exactly as insert_exact_value would add them
//! one at a time, when all of them fit the buffer as it stands (allocated, room for every entry and every byte, no
//! compaction pending) and are of the store's kind: slot k (bit k of `valid`) holds values[k] and the row
//! first_row + k. Otherwise it adds nothing and returns false; the caller then inserts them one at a time, which
//! spills, grows or fails exactly where it would have anyway.
inline bool insert_exact_block(ExactStore& store, ExactValueKind kind, const uint64_t* values, uint64_t valid,
                               uint64_t first_row) {
  return store.try_insert_block(kind, values, valid, first_row);
}
//! The same for a store of Bytes: values[k] is slot k's value.
inline bool insert_exact_byte_block(ExactStore& store, const std::string_view* values, uint64_t valid,
                                    uint64_t first_row) {
  return store.try_insert_byte_block(values, valid, first_row);
}
//! Adds the entries of one block as insert_exact_block does, and where they do not all fit, one at a time as
//! insert_exact_value would: the block insert with its fallback, for callers that do nothing else per value.
inline void insert_exact_values(ExactStore& store, ExactValueKind kind, const uint64_t* values, uint64_t valid,
                                uint64_t first_row) {
  store.insert_block(kind, values, valid, first_row);
}
inline void insert_exact_byte_values(ExactStore& store, const std::string_view* values, uint64_t valid,
                                     uint64_t first_row) {
  store.insert_byte_block(values, valid, first_row);
}

//! Sorts the buffer and writes it out as one run appended to runs(); the buffer is then absent. Nothing
//! buffered adds no run. Without a temporary directory it fails with ResourceLimit
//! "exact_state_values_without_spill" and changes nothing.
inline void spill_exact_buffer(ExactStore& store) { store.spill(); }

//! While the store holds more than 32 runs, merges a group of at most 32 into one run in its place (every record
//! kept).
inline void compact_exact_runs(ExactStore& store) { store.compact(); }

//! Consumes the store: counts distinct values and duplicates, samples up to max_samples duplicates and reports
//! the cost. On success and on failure every run file is removed and every reservation released.
inline ExactSummary finish_exact_store(ExactStore store) {
  // The store is a by-value parameter: whatever happens, it is dropped on the way out, which removes its run files
  // and releases every reservation it holds.
  return store.finish();
}

}  // namespace qv
