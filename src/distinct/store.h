// ExactStore: exact collection of (value, row) entries of one kind under a memory budget.
//
// Entries gather in an in-memory buffer whose memory is reserved on the store's own ResourceAccount, once per
// allocation or growth step and never per value. A full buffer doubles while its account grants the growth, and
// a store with a temporary directory refused a doubling takes what memory is left instead when that is at least a
// default buffer's worth; only when the growth is refused beyond that is the buffer sorted and written out
// as one run file (spill_exact_buffer), and the run list compacted once it holds more than 32 runs
// (compact_exact_runs). A row-count hint only sets where the buffer starts. finish_exact_store turns a store into
// its ExactSummary; a store spilled completely and compacted can instead be walked with a DistinctCursor
// (cursor.h) over runs().
//
// The stores of one call share its memory budget: every store is a MemoryHolder of the call's arbiter.
// When a store is refused memory to grow, the store holding the most buffered entries, if it holds more than the
// refused one, spills first and the growth is tried again; a store that allocates a fresh buffer asks the same
// before it settles for less than the default budget. So no store is held to tiny runs while another keeps the
// budget, and what each spills depends only on the input, the contract and the limits.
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

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/byte_order.h"
#include "base/memory_arbiter.h"
#include "base/resource.h"
#include "base/flat_buffer.h"
#include "base/prefetch.h"
#include "distinct/run.h"
#include "distinct/sort_tuning.h"
#include "distinct/sorted_chunks.h"
#include "distinct/value.h"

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
//! Offsets and lengths of buffered byte values are 32-bit.
inline constexpr uint64_t kMaxArenaBytes = 4294967295;
//! A store keeps at most this many runs after compaction, which merges at most this many at once.
inline constexpr size_t kCompactionFanIn = 32;
//! Long loops over entries test the cancel flag once per this many entries.
inline constexpr uint64_t kCancelIntervalEntries = 4096;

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

class DistinctCursor;

//! Where a walk of a sealed store's sorted buffer stands (DistinctCursor), and the record it views. The record
//! lives until the next step.
struct BufferWalk {
  ExactRecordView view;
  bool live = false;  //!< `view` holds a record
  size_t next = 0;    //!< the next entry; for Bytes the next short (packed) one
  // Bytes: the next longer value, read ahead to be compared with the next short one; its index, whether it is to
  // be passed (it was the record viewed), and its first 8 bytes big-endian.
  ExactRecordView wide;
  bool wide_live = false;
  bool wide_taken = false;
  size_t next_wide = 0;
  uint64_t wide_head = 0;
  // The range of longer values whose chunks the sort kept, as visit_sorted_bytes reads them.
  size_t range = 0;
  uint64_t covered_end = 0, covered_depth = 0;
  //! The bytes of the packed value `view` shows, with room for its key's 16-byte load.
  uint8_t packed[kOrderKeyBytes] = {};
  //! A covered longer value put together: its range's prefix, then its chunk, and room for a 16-byte load.
  uint8_t value[entry_sort::kChunkedDepthMaximum + 8 + kOrderKeyBytes] = {};
};

class ExactStore : private MemoryHolder {
 public:
  ExactStore(const ExactStore&) = delete;
  ExactStore& operator=(const ExactStore&) = delete;
  ExactStore(ExactStore&&) noexcept = default;
  ExactStore& operator=(ExactStore&&) noexcept = default;
  ~ExactStore() = default;

  ExactValueKind kind() const { return kind_; }
  const std::vector<ExactRun>& runs() const { return runs_; }
  const std::optional<std::string>& temp_dir() const { return temp_dir_; }
  const ResourceAccount& account() const { return account_; }
  const CancelFlag& cancel() const { return cancel_; }
  uint64_t compactions() const { return compactions_; }
  uint64_t widest_merge() const { return widest_merge_; }

  //! Entries requested when a buffer is allocated; fixed at creation.
  uint64_t entry_budget() const { return entry_budget_; }
  bool buffer_allocated() const { return allocated_; }
  uint64_t buffered_entries() const;
  //! Entries (and, for Bytes, arena bytes) at which the buffer is full; 0 while it is absent.
  uint64_t entry_limit() const { return entry_limit_; }
  uint64_t arena_limit() const { return arena_limit_; }
  //! Memory reservations the buffer holds: one for the allocation, one per growth step.
  size_t buffer_reservation_count() const { return buffer_reservations_.size(); }
  //! Bytes the buffered entries take (entries and, for Bytes, the arena bytes they count for).
  uint64_t buffered_bytes() const;

 private:
  struct NumericEntry {
    uint64_t value;  //!< Signed values as their two's-complement bits
    uint64_t row;
  };
  // A buffered byte value: `word` holds its arena offset (low 32 bits) and length (high 32 bits). Sorting
  // rewrites the entries of values of at most kPackedByteMax bytes so that `word` holds the value itself
  // (pack_short_bytes), which orders them without touching the arena.
  struct ByteEntry {
    uint64_t word;
    uint64_t row;
    uint32_t offset() const { return static_cast<uint32_t>(word); }
    uint32_t length() const { return static_cast<uint32_t>(word >> 32); }
  };
  static_assert(sizeof(NumericEntry) == 16 && sizeof(ByteEntry) == 16);

  ExactStore(ExactValueKind kind, ResourceAccount account, std::optional<std::string> temp_dir, CancelFlag cancel)
      : kind_(kind), temp_dir_(std::move(temp_dir)), account_(std::move(account)), cancel_(std::move(cancel)) {}

  // As a MemoryHolder: a store with a directory gives its buffer back by spilling it.
  uint64_t releasable_bytes() const override;
  void release_memory() noexcept override;
  //! Reserves `bytes` for the buffer; while that is refused for memory and another store buffers more than
  //! `than` bytes, the one buffering most spills first.
  Reservation reserve_buffer_memory(uint64_t bytes, uint64_t than);

  void check_usable() const;
  //! Marks the store busy for a scope.
  struct Busy {
    explicit Busy(ExactStore& store) : store_(store) { ++store_.busy_; }
    ~Busy() { --store_.busy_; }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;
    ExactStore& store_;
  };
  //! Frees the buffer's storage and releases its reservations; the buffer is then absent.
  void release_buffer() noexcept;
  //! Empties the buffer after a spill of its own; its storage and reservations stay for the next run.
  void empty_buffer() noexcept;
  //! Spills the full buffer as a run and keeps it, emptied, for the next one, unless a compaction follows or the
  //! value of `value_len` bytes being inserted would not fit it.
  void spill_and_keep_buffer(uint64_t value_len);
  //! Bytes the buffer's reservations hold.
  uint64_t held_bytes() const;
  //! Marks the store unusable after a failure that lost entries.
  void mark_broken() noexcept;
  bool buffer_full_for(uint64_t value_len) const;
  void allocate_numeric_buffer();
  void allocate_byte_buffer(uint64_t first_len);
  //! Grows a full buffer in memory; false (the buffer as it was) when a store with a directory is refused the
  //! growth, which it then spills instead.
  bool grow_in_memory(uint64_t value_len);
  //! Reserves a growth of `bytes`, or for a store with a directory that is refused it, the part `narrow` makes of
  //! the memory left (0: none) when at least `default_bytes` are left; nothing when neither is granted.
  std::optional<Reservation> reserve_growth(uint64_t bytes, uint64_t default_bytes,
                                            const std::function<uint64_t(uint64_t)>& narrow);
  void insert_slow(const ExactValue& value, uint64_t row);
  //! Appends a byte value to a buffer that has room for it.
  void append_byte_entry(const uint8_t* data, uint64_t len, uint64_t row);
  //! Sorts the buffer. For Bytes the packed short values then come first, sorted, in [0, packed_entries_),
  //! and the longer values follow, sorted, equal ones addressing the same bytes; visit_sorted_bytes walks both in
  //! merge order, reading the longer values from what the sort kept in order where it was asked `for_walk`.
  //! Returns the longest byte value's length (0 for the other kinds).
  uint64_t sort_buffer(bool for_walk = false);
  template <class Fn>
  void visit_sorted_bytes(Fn&& fn) const;
  ExactSummary finish_in_memory();
  ExactSummary finish_with_runs();
  void compact_pass();
  //! Merges the runs of `group` (of `kind`) into one new run, returned one level above the highest of them.
  ExactRun merge_group(std::span<const ExactRun> group, ExactValueKind kind);
  //! Finishing's merge of the runs with what the buffer still holds.
  ExactSummary merge_runs();
  void write_spill_run();
  //! Sorts the buffer for walks, once, and takes no entry from then on.
  void seal_for_walks();
  //! Starts `walk` before the sealed buffer's first record: its first step views that.
  void start_buffer_walk(BufferWalk& walk) const;
  //! Moves `walk` to the next record of the sealed buffer in merge order; false (and not live) at its end.
  bool step_buffer_walk(BufferWalk& walk) const;
  //! Reads the longer value at walk.next_wide ahead, if there is one.
  void read_wide_ahead(BufferWalk& walk) const;

  ExactValueKind kind_;
  std::vector<ExactRun> runs_;
  std::optional<std::string> temp_dir_;
  // The buffer: numeric entries, or byte entries addressing the arena.
  bool allocated_ = false;
  FlatBuffer<NumericEntry> numeric_;
  FlatBuffer<ByteEntry> byte_entries_;
  FlatBuffer<uint8_t> arena_;
  uint64_t arena_used_ = 0;  //!< arena bytes the buffered values count for; those sharing bytes count again
  size_t packed_entries_ = 0;  //!< set by sort_buffer for Bytes
  //! Set by sort_buffer for Bytes: chunks of the sorted longer values that it left in the arena's spare room.
  entry_sort::SortedChunks sorted_chunks_;
  std::vector<Reservation> buffer_reservations_;
  uint64_t entry_limit_ = 0;
  uint64_t arena_limit_ = 0;
  uint64_t entry_budget_ = 0;
  Reservation samples_reservation_;
  ResourceAccount account_;
  CancelFlag cancel_;
  uint64_t compactions_ = 0;
  uint64_t widest_merge_ = 0;
  bool broken_ = false;
  //! The buffer is sorted (sort_buffer ran and nothing was added since); sorted_longest_ is what it returned.
  bool sorted_ = false;
  uint64_t sorted_longest_ = 0;
  //! Sealed for walks (open_store_cursor): takes no further entry, so its sorted buffer can be walked again.
  bool sealed_ = false;
  //! Inside an operation of its own (insertion past the buffer, spill, compaction, finish): not asked to give memory back.
  int busy_ = 0;
  std::exception_ptr release_error_;  //!< a spill another store asked for, which failed
  //! Set only by tests (ExactStoreTestAccess), to change a run's file just before a merge reads it.
  std::function<void(std::span<const ExactRun>)> before_reads_;

  friend ExactStore new_exact_store(ExactValueKind kind, ResourceAccount account,
                                    std::optional<std::string> temp_dir, std::optional<uint64_t> row_count_hint,
                                    CancelFlag cancel);
  friend void insert_exact_value(ExactStore& store, const ExactValue& value, uint64_t row);
  friend bool insert_exact_block(ExactStore& store, ExactValueKind kind, const uint64_t* values, uint64_t valid,
                                 uint64_t first_row);
  friend bool insert_exact_byte_block(ExactStore& store, const std::string_view* values, uint64_t valid,
                                      uint64_t first_row);
  friend void spill_exact_buffer(ExactStore& store);
  friend void compact_exact_runs(ExactStore& store);
  friend ExactSummary finish_exact_store(ExactStore store);
  friend std::vector<ExactRun> take_exact_runs(ExactStore store);
  friend class DistinctCursor;
  friend DistinctCursor open_store_cursor(ExactStore& store, CancelFlag cancel);
  friend struct ExactStoreTestAccess;
};

//! Values of at most this many bytes pack into one 64-bit word: the bytes big-endian from the top, zero padded,
//! and the length in the low byte. Packed words compare as unsigned integers exactly as their values compare.
//! pack_short_bytes may read the buffer holding `data` from `lowest` on (entry_sort::load_chunk).
inline constexpr uint32_t kPackedByteMax = 7;

inline uint64_t pack_short_bytes(const uint8_t* data, uint32_t len, const uint8_t* lowest) {
  return entry_sort::load_chunk(data, len, lowest) | len;
}

//! Whether the packed value `word` orders before a value of more than kPackedByteMax bytes whose first 8 bytes,
//! read big-endian, are `wide_head`: when its bytes are at most the wide value's first bytes of that length (a
//! proper prefix comes first). The two are never equal.
inline bool packed_precedes_head(uint64_t word, uint64_t wide_head) {
  const uint64_t packed_len = word & 0xff;
  const uint64_t mask = packed_len == 0 ? 0 : ~uint64_t{0} << (64 - 8 * packed_len);
  return (word & mask) <= (wide_head & mask);
}

//! packed_precedes_head of the wide value at `wide`.
inline bool packed_precedes(uint64_t word, const uint8_t* wide) {
  uint64_t wide_head;
  std::memcpy(&wide_head, wide, 8);
  return packed_precedes_head(word, byte_swap64(wide_head));
}

//! Calls fn(head, head_len, chunk, len, row) for every sorted byte entry in (bytes, row) order. The value's
//! first head_len bytes are at `head`, which lives only for that call; the rest of it, at most 8 bytes, are the
//! leading bytes of `chunk`, a big-endian word whose bytes past the value are unspecified. A value is handed over
//! in pieces where the sort left it that way: packed values wholly in their word, longer ones that the sort kept
//! in order as their range's shared prefix and their chunk, the others as their bytes in the arena. The pieces
//! are handed over as they are held rather than put together in a buffer, whose read right after would wait for
//! the stores that filled it.
template <class Fn>
void ExactStore::visit_sorted_bytes(Fn&& fn) const {
  const ByteEntry* packed = byte_entries_.data();
  const ByteEntry* packed_end = packed + packed_entries_;
  const ByteEntry* const wide_begin = packed_end;
  const ByteEntry* wide = wide_begin;
  const ByteEntry* wide_end = byte_entries_.data() + byte_entries_.size();
  const uint8_t* arena = arena_.data();
  const entry_sort::SortedChunks& sorted = sorted_chunks_;
  const entry_sort::ChunkedRange* next_range = sorted.ranges;
  const entry_sort::ChunkedRange* const ranges_end = sorted.ranges + sorted.range_count;
  // The current range whose chunks the sort kept: its entries, its prefix (read once per range), and what its
  // prefix and a chunk make of a value's first 8 bytes.
  uint64_t covered_end = 0, covered_depth = 0;
  uint8_t prefix[entry_sort::kChunkedDepthMaximum + 8] = {};
  uint64_t prefix_head = 0, chunk_head_mask = 0;
  unsigned chunk_shift = 0;
  auto covered = [&](const ByteEntry* entry) {
    return static_cast<uint64_t>(entry - wide_begin) < covered_end && entry->length() <= covered_depth + 8;
  };
  struct Wide {
    const uint8_t* head;
    uint32_t head_len;
    uint64_t chunk;
    uint64_t first_bytes;  //!< the value's first 8 bytes, big-endian
  };
  auto wide_value = [&](const ByteEntry* entry) __attribute__((always_inline)) -> Wide {
    const uint64_t at = static_cast<uint64_t>(entry - wide_begin);
    if (next_range != ranges_end && at >= next_range->begin) {
      covered_end = next_range->end;
      covered_depth = next_range->depth;
      std::memcpy(prefix, arena + wide_begin[next_range->begin].offset(), covered_depth);
      uint64_t head;
      std::memcpy(&head, prefix, 8);
      const uint64_t prefix_bytes = std::min<uint64_t>(covered_depth, 8);
      prefix_head = prefix_bytes == 0 ? 0 : byte_swap64(head) & (~uint64_t{0} << (64 - 8 * prefix_bytes));
      chunk_shift = static_cast<unsigned>(8 * (covered_depth < 8 ? covered_depth : 0));
      chunk_head_mask = covered_depth < 8 ? ~uint64_t{0} : 0;
      ++next_range;
    }
    if (covered(entry)) {
      const uint64_t chunk = sorted.chunks[at];
      return {prefix, static_cast<uint32_t>(covered_depth), chunk,
              prefix_head | ((chunk >> chunk_shift) & chunk_head_mask)};
    }
    const uint8_t* bytes = arena + entry->offset();
    uint64_t head;
    std::memcpy(&head, bytes, 8);  // a wide value has at least 8 bytes
    return {bytes, entry->length(), 0, byte_swap64(head)};
  };
  // Values read from the arena lie anywhere in it: their bytes are asked for kAhead entries ahead. On
  // `bench/bench_distinct.py`'s spilled string rows (10 M rows, 64 MiB; Release, alternating runs, ratio of the
  // median time to the value as it is, about 3 % noise), short strings then 32-byte strings: 4 1.012, 0.984;
  // 16 0.992, 1.026; no prefetch 1.005, 1.102. The entries and chunks, read in order, are not asked for: 1 KiB ahead
  // against none measured 1.010 (0.973 to 1.096) and 0.985 (0.876 to 1.043); 512 and 2048 bytes were no better.
  constexpr ptrdiff_t kAhead = 8;
  auto prefetch_ahead = [arena, wide_end, &covered](const ByteEntry* entry) __attribute__((always_inline)) {
    if (wide_end - entry > kAhead && !covered(entry + kAhead)) prefetch_line(arena + entry[kAhead].offset());
  };
  auto visit_packed = [&fn, &prefix](const ByteEntry* entry) {
    fn(static_cast<const uint8_t*>(prefix), uint32_t{0}, entry->word, static_cast<uint32_t>(entry->word & 0xff),
       entry->row);
  };
  while (packed != packed_end && wide != wide_end) {
    // A packed value and a wide one are never equal (their lengths differ), so rows never decide here.
    prefetch_ahead(wide);
    const Wide value = wide_value(wide);
    if (packed_precedes_head(packed->word, value.first_bytes)) {
      visit_packed(packed);
      ++packed;
    } else {
      fn(value.head, value.head_len, value.chunk, wide->length(), wide->row);
      ++wide;
    }
  }
  for (; packed != packed_end; ++packed) visit_packed(packed);
  for (; wide != wide_end; ++wide) {
    prefetch_ahead(wide);
    const Wide value = wide_value(wide);
    fn(value.head, value.head_len, value.chunk, wide->length(), wide->row);
  }
}

//! Creates a store of `kind` charging `account`. A given temporary directory must exist (else Io "Exact-state
//! temporary directory does not exist"); with it, a row-count hint sets the buffer budget (clamped to 1 ..
//! 33,554,432 entries, 1 .. 16,777,216 for Bytes). Reserves max_samples x 16 bytes of memory for the samples.
ExactStore new_exact_store(ExactValueKind kind, ResourceAccount account, std::optional<std::string> temp_dir,
                           std::optional<uint64_t> row_count_hint, CancelFlag cancel);
//! new_exact_store of kind Bytes with a new, unset cancel flag of its own.
ExactStore new_byte_exact_store(ResourceAccount account, std::optional<std::string> temp_dir,
                                std::optional<uint64_t> row_count_hint);

//! Adds one (value, row) entry: allocates the buffer on first use, spills and compacts (with a directory) or
//! grows (without) when it is full. Throws the errors listed in store.cc's table of failures.
inline void insert_exact_value(ExactStore& store, const ExactValue& value, uint64_t row) {
  // Fast paths: a value into an allocated buffer with room for it, no compaction pending.
  if (value.kind == store.kind_ && store.allocated_ && store.runs_.size() <= kCompactionFanIn) {
    if (store.kind_ != ExactValueKind::Bytes) {
      if (store.numeric_.size() < store.entry_limit_) {
        store.numeric_.push_back({value.bits, row});
        return;
      }
    } else if (store.byte_entries_.size() < store.entry_limit_ &&
               value.bytes.size() <= store.arena_limit_ - store.arena_used_) {
      store.append_byte_entry(reinterpret_cast<const uint8_t*>(value.bytes.data()), value.bytes.size(), row);
      return;
    }
  }
  store.insert_slow(value, row);
}

//! Adds the entries of one block of at most 64 slots in slot order, exactly as insert_exact_value would add them one
//! at a time, when all of them fit the buffer as it stands (allocated, room for every entry and every byte, no
//! compaction pending) and are of the store's kind: slot k (bit k of `valid`) holds values[k] and the row
//! first_row + k. Otherwise it adds nothing and returns false; the caller then inserts them one at a time, which
//! spills, grows or fails exactly where it would have anyway.
bool insert_exact_block(ExactStore& store, ExactValueKind kind, const uint64_t* values, uint64_t valid,
                        uint64_t first_row);
//! The same for a store of Bytes: values[k] is slot k's value.
bool insert_exact_byte_block(ExactStore& store, const std::string_view* values, uint64_t valid, uint64_t first_row);

//! Sorts the buffer and writes it out as one run appended to runs(); the buffer is then absent. Nothing
//! buffered adds no run. Without a temporary directory it fails with ResourceLimit
//! "exact_state_values_without_spill" and changes nothing.
void spill_exact_buffer(ExactStore& store);

//! While the store holds more than 32 runs, merges the first 32 into one run put first (every record kept).
void compact_exact_runs(ExactStore& store);

//! Consumes the store: counts distinct values and duplicates, samples up to max_samples duplicates and reports
//! the cost. On success and on failure every run file is removed and every reservation released.
ExactSummary finish_exact_store(ExactStore store);

//! Consumes a store whose entries are all in runs (spilled, or none inserted) and hands its run list over: the
//! files and their temporary-storage reservations move with it, everything else the store holds is released.
//! A store that still buffers entries, or is unusable, fails with CorruptData (and is dropped).
std::vector<ExactRun> take_exact_runs(ExactStore store);

}  // namespace qv
