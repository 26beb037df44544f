// ExactBuffer: the in-memory entries of one exact store, and their sort.
//
// A numeric buffer holds (value, row) entries of 16 bytes, laid out as a run file's records are, so a sorted buffer
// is a run's payload as it stands. A byte buffer holds entries that address their values' bytes in one arena by a
// 32-bit offset and length; a value equal to the one appended just before it shares that one's bytes (and still
// counts them, so the buffer fills exactly when it otherwise would). Sorting a byte buffer rewrites the entries
// of values of at most kPackedByteMax bytes so that they carry the value itself (pack_short_bytes) and come first;
// the longer ones follow, sorted, equal ones addressing the same bytes, and visit_sorted_bytes or a BufferWalk
// read both in merge order.
//
// The buffer only holds what it is given: its storage and limits come with the memory reservations its store
// made for them (allocate, grow), it appends entries while they fit and reports when they do not, and it never
// reserves, spills or fails on its own. Once sorted it takes no entry until emptied.
//
// Ownership: the buffer owns its storage and the reservations that pay for it; move-only. One thread at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "base/byte_order.h"
#include "base/flat_buffer.h"
#include "base/prefetch.h"
#include "base/resource.h"
#include "distinct/run.h"
#include "distinct/value.h"
#include "sort/sort_tuning.h"
#include "sort/sorted_chunks.h"

namespace qv {

//! Values of at most this many bytes pack into one 64-bit word: the bytes big-endian from the top, zero padded,
//! and the length in the low byte. Packed words compare as unsigned integers exactly as their values compare.
//! pack_short_bytes may read the buffer holding `data` from `lowest` on (entry_sort::load_chunk).
inline constexpr uint32_t kPackedByteMax = 7;

//! Byte buffers of at least this many entries without a spare word per entry for their sort are written out as two
//! runs (ExactBuffer::spill_parts). On `bench/bench_dataset_rules.py --text-scaling` (16 M rows, whose text column
//! spills a 12.5 M-entry buffer with no room for its sort; alternating runs, medians): at 512 MiB 2.83 s against
//! 3.21 s as one run, at 256 MiB 3.30 s against 3.91 s. At 2^20, the 128 MiB and 64 MiB cases spill 14 and 32 runs
//! instead of 9 and 21 for no more than their noise (3.54 s against 3.71 s, 3.87 s against 4.03 s), so smaller
//! buffers stay one run. Splitting the first part again while it is this large (three runs at 16 M): 2.42 s
//! against 2.37 s, noise, for a run more per spill and so compaction sooner.
inline constexpr size_t kPartedSpillEntries = size_t{1} << 22;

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

//! Where a walk of a sorted buffer stands, and the record it views. The record lives until the next step; the
//! walk must stay where it is while it is used (its view may point into it).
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

class ExactBuffer {
 public:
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

  explicit ExactBuffer(ExactValueKind kind) : kind_(kind) {}
  ExactBuffer(ExactBuffer&&) noexcept = default;
  ExactBuffer& operator=(ExactBuffer&&) noexcept = default;
  ExactBuffer(const ExactBuffer&) = delete;
  ExactBuffer& operator=(const ExactBuffer&) = delete;

  ExactValueKind kind() const { return kind_; }
  bool bytes() const { return kind_ == ExactValueKind::Bytes; }
  //! Whether storage is held (allocated and not released since).
  bool allocated() const { return !reservations_.empty(); }
  uint64_t entries() const { return bytes() ? byte_entries_.size() : numeric_.size(); }
  //! Entries (and, for Bytes, arena bytes) at which the buffer is full; 0 while nothing is allocated.
  uint64_t entry_limit() const { return entry_limit_; }
  uint64_t arena_limit() const { return arena_limit_; }
  //! Arena bytes the values count for; values sharing bytes count again.
  uint64_t arena_used() const { return arena_used_; }
  //! Bytes the entries take (entries and, for Bytes, the arena bytes they count for).
  uint64_t buffered_bytes() const { return bytes() ? byte_entries_.size() * 16 + arena_used_ : numeric_.size() * 16; }
  //! Memory reservations paying for the storage: one for the allocation, one per growth step.
  size_t reservation_count() const { return reservations_.size(); }
  //! Bytes those reservations hold.
  uint64_t held_bytes() const;
  //! Whether one more entry, of `value_len` bytes for Bytes, would pass a limit.
  bool full_for(uint64_t value_len) const {
    if (!bytes()) return numeric_.size() >= entry_limit_;
    return byte_entries_.size() >= entry_limit_ || value_len > arena_limit_ - arena_used_;
  }

  //! Takes storage for `entries` entries and `arena` arena bytes, paid for by `reservation`.
  void allocate(Reservation reservation, uint64_t entries, uint64_t arena);
  //! Adds room for `more_entries` entries and `more_arena` arena bytes, paid for by `reservation`.
  void grow(Reservation reservation, uint64_t more_entries, uint64_t more_arena);

  //! Bytes past the arena's values that a byte sort may use as spare words, and leave chunks in for a walk.
  uint64_t sort_room() const { return arena_.capacity() - arena_.size(); }
  //! Adds `bytes` of such room, paid for by `reservation`, past what the values may fill.
  void add_sort_room(Reservation reservation, uint64_t bytes);

  //! Appends an entry, which must fit (allocated, not full_for its length, not sorted).
  void append_numeric(uint64_t bits, uint64_t row) { numeric_.push_back({bits, row}); }
  void append_bytes(const uint8_t* data, uint64_t len, uint64_t row);
  //! Appends a value of the buffer's kind when it fits, as the store's insertion does without a call; false
  //! (nothing done) when it does not.
  bool try_append(const ExactValue& value, uint64_t row) {
    if (value.kind != kind_ || !allocated() || sorted_) return false;
    if (!bytes()) {
      if (numeric_.size() >= entry_limit_) return false;
      numeric_.push_back({value.bits, row});
      return true;
    }
    if (byte_entries_.size() >= entry_limit_ || value.bytes.size() > arena_limit_ - arena_used_) return false;
    append_bytes(reinterpret_cast<const uint8_t*>(value.bytes.data()), value.bytes.size(), row);
    return true;
  }
  //! Appends the entries of one block of at most 64 slots in slot order when all of them fit: slot k (bit k of
  //! `valid`) holds values[k] and the row first_row + k. Otherwise appends nothing and returns false.
  bool append_block(const uint64_t* values, uint64_t valid, uint64_t first_row);
  bool append_byte_block(const std::string_view* values, uint64_t valid, uint64_t first_row);

  //! Sorts the entries into merge order, once: a sorted buffer takes no entry until emptied. For Bytes the packed
  //! short values then come first, sorted, and the longer values follow, sorted, equal ones addressing the same
  //! bytes; `for_walk` has the sort keep the longer values' chunks where a walk reads them in order. Returns the
  //! longest byte value's length (0 for the other kinds).
  uint64_t sort(bool for_walk = false);
  bool sorted() const { return sorted_; }
  //! Limits the buffer to what it holds, so that every further entry finds it full.
  void close() {
    entry_limit_ = entries();
    arena_limit_ = arena_used_;
  }

  //! Numeric entries, laid out as run records.
  const NumericEntry* numeric_data() const { return numeric_.data(); }
  //! Room past the numeric entries, held already (for a counting table laid over it).
  NumericEntry* numeric_spare() { return numeric_.data() + numeric_.size(); }
  size_t numeric_spare_entries() const { return numeric_.capacity() - numeric_.size(); }
  //! Sorted byte entries: the packed ones first, then the longer ones.
  const ByteEntry* byte_data() const { return byte_entries_.data(); }
  size_t packed_entries() const { return packed_entries_; }
  const uint8_t* arena() const { return arena_.data(); }

  //! Calls fn(head, head_len, chunk, len, row) for every sorted byte entry in (bytes, row) order. The value's
  //! first head_len bytes are at `head`, which lives only for that call; the rest of it, at most 8 bytes, are the
  //! leading bytes of `chunk`, a big-endian word whose bytes past the value are unspecified. A value is handed over
  //! in pieces where the sort left it that way: packed values wholly in their word, longer ones that the sort kept
  //! in order as their range's shared prefix and their chunk, the others as their bytes in the arena. The pieces
  //! are handed over as they are held rather than put together in a buffer, whose read right after would wait for
  //! the stores that filled it.
  template <class Fn>
  void visit_sorted_bytes(Fn&& fn) const;

  //! A large byte buffer with no spare word per entry for its sort is written out as two runs, not one: such a sort
  //! reads the values all over an arena larger than the caches, twice, and keeps no chunks for the run's writing.
  //! Its first part, a third, is sorted so (or with the arena's spare room, where that suffices for it), and the
  //! rest with the first part's entries, written by then, as its spare words. The end of each run's entries,
  //! ascending (one end: the buffer is one run).
  std::vector<size_t> spill_parts() const;
  //! The payload of a run of byte entries [begin, end): each record's overhead and its value's bytes.
  uint64_t part_payload(size_t begin, size_t end) const;
  //! Sorts the byte entries [begin, end) of a buffer being written in parts (spill_parts), with the entries
  //! before `begin` as spare words, and calls fn for each in order as visit_sorted_bytes does. Returns the longest
  //! value's length. Afterwards the buffer takes no entry and is walked no more until emptied.
  template <class Fn>
  uint64_t sort_part_visiting(size_t begin, size_t end, Fn&& fn);

  //! Starts `walk` before the sorted buffer's first record: its first step views that.
  void start_walk(BufferWalk& walk) const;
  //! Moves `walk` to the next record in merge order; false (and not live) at its end.
  bool step_walk(BufferWalk& walk) const;

  //! Empties the buffer; its storage and reservations stay for more entries.
  void empty() noexcept;
  //! Gives back all but `keep` of the bytes its reservations hold (at least what its entries take, buffered_bytes,
  //! and less than it holds) out of the room it has for more entries, keeping the rest of its storage, pages as
  //! they are: the room for entries, for arena bytes and past them for a sort each keep their share. Unsorted
  //! buffers only.
  void shrink_to(uint64_t keep) noexcept;
  //! Frees the storage and releases its reservations; nothing is allocated afterwards.
  void release() noexcept;

 private:
  //! Reads the longer value at walk.next_wide ahead, if there is one.
  void read_wide_ahead(BufferWalk& walk) const;
  uint64_t sort_bytes(bool for_walk);
  //! Words a byte sort may use past the arena's values, at *spare (nullptr when none).
  size_t arena_spare_words(uint64_t** spare) const;
  //! Sorts byte entries [begin, end) as sort_bytes does the whole buffer, with `words` spare words at `spare`;
  //! sets the packed entries at their front and the longest value's length.
  entry_sort::SortedChunks sort_byte_range(size_t begin, size_t end, uint64_t* spare, size_t words, bool for_walk,
                                           size_t* packed, uint64_t* longest);
  //! sort_byte_range of a part being written out (sort_part_visiting), with its spare words.
  entry_sort::SortedChunks sort_part(size_t begin, size_t end, size_t* packed, uint64_t* longest);
  template <class Fn>
  static void visit_sorted_range(const ByteEntry* begin, size_t packed, size_t count, const uint8_t* arena,
                                 const entry_sort::SortedChunks& sorted, Fn& fn);

  ExactValueKind kind_;
  FlatBuffer<NumericEntry> numeric_;
  FlatBuffer<ByteEntry> byte_entries_;
  FlatBuffer<uint8_t> arena_;
  std::vector<Reservation> reservations_;
  uint64_t entry_limit_ = 0;
  uint64_t arena_limit_ = 0;
  uint64_t arena_used_ = 0;
  size_t packed_entries_ = 0;  //!< set by sort for Bytes
  //! Set by sort for Bytes: chunks of the sorted longer values that it left in the arena's spare room.
  entry_sort::SortedChunks sorted_chunks_;
  bool sorted_ = false;
  uint64_t sorted_longest_ = 0;  //!< what sort returned
};

// The two parts of a sorted byte buffer, walked together by visit_sorted_bytes.
namespace buffer_bytes {

//! A longer value as visit_sorted_bytes hands it over.
struct WideValue {
  const uint8_t* head;
  uint32_t head_len;
  uint64_t chunk;
  uint64_t first_bytes;  //!< the value's first 8 bytes, big-endian
};

//! Reads the longer values of a sorted byte buffer in order: from the chunks the sort kept where they cover a
//! value, else from the arena, whose bytes are asked for ahead.
class WideReader {
 public:
  using ByteEntry = ExactBuffer::ByteEntry;
  WideReader(const ByteEntry* begin, const ByteEntry* end, const uint8_t* arena, const entry_sort::SortedChunks& sorted)
      : begin_(begin), end_(end), arena_(arena), sorted_(sorted), next_range_(sorted.ranges),
        ranges_end_(sorted.ranges + sorted.range_count) {}

  bool covered(const ByteEntry* entry) const {
    return static_cast<uint64_t>(entry - begin_) < covered_end_ && entry->length() <= covered_depth_ + 8;
  }
  // Values read from the arena lie anywhere in it: their bytes are asked for kAhead entries ahead. On
  // `bench/bench_distinct.py`'s spilled string rows (10 M rows, 64 MiB; Release, alternating runs, ratio of the
  // median time to the value as it is, about 3 % noise), short strings then 32-byte strings: 4 1.012, 0.984;
  // 16 0.992, 1.026; no prefetch 1.005, 1.102. The entries and chunks, read in order, are not asked for: 1 KiB
  // ahead against none measured 1.010 (0.973 to 1.096) and 0.985 (0.876 to 1.043); 512 and 2048 bytes were no
  // better.
  static constexpr ptrdiff_t kAhead = 8;
  [[gnu::always_inline]] void prefetch_value_ahead(const ByteEntry* entry) const {
    if (end_ - entry > kAhead && !covered(entry + kAhead)) prefetch_line(arena_ + entry[kAhead].offset());
  }
  [[gnu::always_inline]] WideValue value(const ByteEntry* entry) {
    const uint64_t at = static_cast<uint64_t>(entry - begin_);
    if (next_range_ != ranges_end_ && at >= next_range_->begin) enter_range();
    if (covered(entry)) {
      const uint64_t chunk = sorted_.chunks[at];
      return {prefix_, static_cast<uint32_t>(covered_depth_), chunk,
              prefix_head_ | ((chunk >> chunk_shift_) & chunk_head_mask_)};
    }
    const uint8_t* bytes = arena_ + entry->offset();
    uint64_t head;
    std::memcpy(&head, bytes, 8);  // a wide value has at least 8 bytes
    return {bytes, entry->length(), 0, byte_swap64(head)};
  }

 private:
  //! Enters the next range whose chunks the sort kept: its prefix (read once per range), and what its prefix and
  //! a chunk make of a value's first 8 bytes.
  void enter_range() {
    covered_end_ = next_range_->end;
    covered_depth_ = next_range_->depth;
    std::memcpy(prefix_, arena_ + begin_[next_range_->begin].offset(), covered_depth_);
    uint64_t head;
    std::memcpy(&head, prefix_, 8);
    const uint64_t prefix_bytes = std::min<uint64_t>(covered_depth_, 8);
    prefix_head_ = prefix_bytes == 0 ? 0 : byte_swap64(head) & (~uint64_t{0} << (64 - 8 * prefix_bytes));
    chunk_shift_ = static_cast<unsigned>(8 * (covered_depth_ < 8 ? covered_depth_ : 0));
    chunk_head_mask_ = covered_depth_ < 8 ? ~uint64_t{0} : 0;
    ++next_range_;
  }

  const ByteEntry* begin_;
  const ByteEntry* end_;
  const uint8_t* arena_;
  const entry_sort::SortedChunks& sorted_;
  const entry_sort::ChunkedRange* next_range_;
  const entry_sort::ChunkedRange* ranges_end_;
  uint64_t covered_end_ = 0, covered_depth_ = 0;
  uint8_t prefix_[entry_sort::kChunkedDepthMaximum + 8] = {};
  uint64_t prefix_head_ = 0, chunk_head_mask_ = 0;
  unsigned chunk_shift_ = 0;
};

}  // namespace buffer_bytes

template <class Fn>
void ExactBuffer::visit_sorted_bytes(Fn&& fn) const {
  visit_sorted_range(byte_entries_.data(), packed_entries_, byte_entries_.size(), arena_.data(), sorted_chunks_, fn);
}

template <class Fn>
uint64_t ExactBuffer::sort_part_visiting(size_t begin, size_t end, Fn&& fn) {
  size_t packed = 0;
  uint64_t longest = 0;
  const entry_sort::SortedChunks sorted = sort_part(begin, end, &packed, &longest);
  visit_sorted_range(byte_entries_.data() + begin, packed, end - begin, arena_.data(), sorted, fn);
  return longest;
}

template <class Fn>
void ExactBuffer::visit_sorted_range(const ByteEntry* begin, size_t packed_count, size_t count, const uint8_t* arena,
                                     const entry_sort::SortedChunks& sorted, Fn& fn) {
  const ByteEntry* packed = begin;
  const ByteEntry* const packed_end = packed + packed_count;
  const ByteEntry* wide = packed_end;
  const ByteEntry* const wide_end = begin + count;
  buffer_bytes::WideReader reader(wide, wide_end, arena, sorted);
  const uint8_t empty[8] = {};
  auto visit_packed = [&fn, &empty](const ByteEntry* entry) {
    fn(static_cast<const uint8_t*>(empty), uint32_t{0}, entry->word, static_cast<uint32_t>(entry->word & 0xff),
       entry->row);
  };
  while (packed != packed_end && wide != wide_end) {
    // A packed value and a wide one are never equal (their lengths differ), so rows never decide here.
    reader.prefetch_value_ahead(wide);
    const buffer_bytes::WideValue value = reader.value(wide);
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
    reader.prefetch_value_ahead(wide);
    const buffer_bytes::WideValue value = reader.value(wide);
    fn(value.head, value.head_len, value.chunk, wide->length(), wide->row);
  }
}

}  // namespace qv
