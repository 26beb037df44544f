// ScanDistinct: the exact number of distinct non-null values of one column of a scan (the profile and the
// suggestion), counted by the values' canonical encodings.
//
// The values go into value sets while memory allows (value_sets.h): one word per value for fixed-width numbers
// of up to 8 bytes, Booleans, texts of at most 7 bytes and 16-byte numbers (decimals) whose high half only
// extends the sign of the low one; the bytes of longer texts, of other 16-byte numbers and of every other kind's
// encoding in an arena. Values of one column all carry the same type tag, so the sets and the store drop it, and
// equal words or bytes there mean equal encodings: the store of a column of up to 8-byte numbers or Booleans
// holds the words (as Unsigned values), that of a column of 16-byte numbers their 16 bytes, that of a text or
// binary column the bytes, that of any other column the encodings.
//
// Each counter is a MemoryHolder of the call's arbiter (base/memory_arbiter.h), beside the exact stores: asked to
// give memory back, it moves every value of its sets into its exact store and drops the sets. It gives them to a
// counter whose sets are smaller and to a reservation of no holder's, not to a store that can spill instead (a
// spill writes early what a store writes anyway; a move sends the column through a store). When a set cannot
// grow, its counter asks the arbiter for the stores that buffer more than a default buffer (or than its sets,
// when they hold less) and the counters that hold more than its sets, largest first, and tries again; when none is left, the column either moves to its
// own store or, when its values repeat enough, splits:
// its sets keep what they hold (and grow where they still can) and answer each later value, and only the values
// they refuse go to the store. A value is then in the sets or in the store, never both, as the tables of a split
// counter never thaw, and its chains, which cannot tell whether they hold a word they refuse, give partitions up
// to the store until every word they refuse is one of those (whose every later word goes to the store); the
// count is the sum. A counter in its store sends every later value there, and the store spills to the temporary
// directory as it fills. Its count is then the store's. A split counter still holds set memory, so it may yet be
// asked to move.
//
// A move that the arbiter asked for fails quietly: its error comes out of the moved counter's next add, or of
// check() at the end of the pass, as that column's own. Entries moved from the sets carry row 0: the scans read
// nothing of a store but its distinct count. The store is made when the counter is, so its creation errors (the
// directory, the samples reservation) come first, as they would for a store alone; only the store's errors ever
// leave `add`.
//
// Owns its sets and store. Movable only by construction (the arbiter knows it by its address, and a move puts
// the new counter in the old one's place); one thread at a time.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "arrow/array_view.h"
#include "base/memory_arbiter.h"
#include "base/resource.h"
#include "distinct/store.h"
#include "encoding/value_encoder.h"
#include "scan/value_sets.h"

namespace qv {

struct DistinctSetup;

class ScanDistinct : private MemoryHolder {
 public:
  //! `encoder` is the column's (lenient) encoder and must outlive the counter; `setup` too. The store gets
  //! `account`, the directory and the setup's entries for its kind as its row-count hint (where its buffer starts).
  ScanDistinct(const ValueEncoder& encoder, const ResourceAccount& account, const std::optional<std::string>& temp_dir,
               DistinctSetup& setup);
  ScanDistinct(ScanDistinct&& other) noexcept;
  ScanDistinct& operator=(ScanDistinct&&) = delete;
  ~ScanDistinct();

  //! Adds the non-null values of rows [0, end) of `array`, whose cells in that range all have an encoding;
  //! row i is the absolute row base_row + i. When the store fails, failed_row() is the row whose value it was
  //! taking (0 for a move another column asked for) and the counter must not be used again.
  void add(const arrow::ArrayView& array, int64_t end, uint64_t base_row);
  int64_t failed_row() const { return failed_row_; }
  //! Throws the error of a move another column asked for, if one failed; for the end of the pass.
  void check() const;
  //! Whether every value is in the sets, so that finishing cannot fail.
  bool in_sets() const { return !in_store_ && !split_; }
  //! Memory the sets hold.
  uint64_t set_bytes() const { return words_.held_bytes() + texts_.held_bytes(); }

  //! Frees the sets, finishes the store and returns the distinct count.
  static uint64_t finish(ScanDistinct counter);

 private:
  enum class Route : uint8_t { Fixed1, Fixed2, Fixed4, Fixed8, Fixed16, Boolean, Bytes, Encoded };
  //! Adds the gathered values to their sets; when some are refused, makes room or moves to the store (the
  //! gathered values the sets did not take follow in row order).
  void flush(const arrow::ArrayView& array, uint64_t base_row);
  // As a MemoryHolder: the sets, given back by moving their values into the store.
  uint64_t releasable_bytes() const override;
  void release_memory(uint64_t wanted) noexcept override;
  //! Asks the arbiter for the largest holder, other than this counter and those already asked in this flush,
  //! that holds more than its sets; false when there is none.
  bool make_room();
  //! Moves every value of the sets into the store and drops the sets.
  void move_sets_to_store();
  //! Inserts a word of the sets into the store as the value it stands for.
  void store_set_word(uint64_t word);
  //! Adds the valid values of rows [0, end) to the store, for a counter in its store.
  void add_to_store(const arrow::ArrayView& array, int64_t end, uint64_t base_row);
  //! Adds the valid values of the 64 rows from `run` (bit k of `valid`: row run + k) to the store when they all
  //! fit its buffer as it stands; else adds none and returns false.
  bool insert_block(const arrow::ArrayView& array, int64_t run, uint64_t valid, uint64_t base_row);
  void to_store(const arrow::ArrayView& array, int64_t row, uint64_t base_row);
  //! The word of a fixed-width or Boolean value, as the sets hold it.
  uint64_t word_at(const arrow::ArrayView& array, int64_t row) const;
  //! The bytes of a text or binary value.
  std::string_view text_at(const arrow::ArrayView& array, int64_t row) const;
  //! Whether the store holds words rather than bytes.
  bool word_store() const { return route_ != Route::Fixed16 && route_ != Route::Bytes && route_ != Route::Encoded; }

  const ValueEncoder* encoder_;
  DistinctSetup* setup_;
  std::shared_ptr<MemoryArbiter> arbiter_;
  Route route_;
  U64Set words_;
  ByteSet texts_;
  std::optional<ExactStore> store_;
  bool in_store_ = false;  //!< the sets are gone: every value goes to the store
  bool split_ = false;     //!< the sets keep what they hold and the store takes every value they refuse
  uint64_t offered_ = 0;   //!< values offered to the sets
  std::exception_ptr moved_error_;  //!< a failed move that the arbiter asked for
  bool busy_ = false;               //!< inside add: never asked to give memory back then
  std::vector<const MemoryHolder*> asked_;  //!< the holders asked for room in the current flush
  int64_t failed_row_ = 0;
  std::string store_value_;  //!< the encoding handed to the store
};

//! Values gathered for a column's sets, with their rows in the batch: words, and byte strings (for the Encoded
//! route their encodings, kept in `encodings` up to the ends in `encoding_ends`). One per scan: the columns
//! are worked one at a time and each empties it before it returns.
struct GatheredValues {
  size_t word_count = 0;
  size_t text_count = 0;
  uint64_t words[kSetBlock];
  int64_t word_rows[kSetBlock];
  std::string_view texts[kSetBlock];
  int64_t text_rows[kSetBlock];
  std::string encodings;
  size_t encoding_ends[kSetBlock];
};

//! What the counters of one scan share: the budget of their sets, the buffer size of their stores and the seed of
//! their hashes. Stays where it is made.
struct DistinctSetup {
  //! The sets may hold the memory budget but for a quarter of it, and at least the lesser of 1 MiB and half of
  //! it (and at most the temporary-storage budget: more would never be spilled), which stays for the stores;
  //! a store's buffer starts at that room or at the row-count hint, whichever is less.
  DistinctSetup(const ResourceLimits& limits, std::optional<uint64_t> row_count_hint);
  DistinctSetup(const DistinctSetup&) = delete;
  DistinctSetup& operator=(const DistinctSetup&) = delete;

  SetBudget budget;
  std::optional<uint64_t> store_entries;       //!< for a store of bytes
  std::optional<uint64_t> word_store_entries;  //!< for a store of words
  HashSeed seed;
  //! The counter asking the arbiter for room, and what its sets hold then; nullptr while none is.
  const MemoryHolder* asking = nullptr;
  uint64_t asking_bytes = 0;
  std::unique_ptr<GatheredValues> gathered = std::make_unique<GatheredValues>();
};

//! A counter on a new child account of `root` with the root's limits.
ScanDistinct new_scan_distinct(const ValueEncoder& encoder, const ResourceAccount& root,
                               const std::optional<std::string>& temp_dir, DistinctSetup& setup);

}  // namespace qv
