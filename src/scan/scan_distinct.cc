#include "scan/scan_distinct.h"

#include <algorithm>
#include <bit>
#include <type_traits>
#include <utility>

#include "arrow/binary_array.h"
#include "scan/column_loops.h"

namespace qv {
namespace {

//! The share of the memory budget kept from the sets for the stores' buffers. The 10 M-row profile of
//! bench_profile.py under 128 MiB, where three columns spill, took 9.62 s of CPU with 1/16, 8.95 s with 1/8,
//! 7.08 s with 1/4 and 7.33 s with 1/2 (medians of 3): bigger buffers mean fewer runs to merge. Under the
//! default 512 MiB its sets still fit (3.16 s against 3.10 s with 1/8). Again with the word stores and the split
//! sets (taking turns, medians of 3, on a loaded machine): 6.32 s with 1/16, 6.59 s with 1/8, 6.15 s with 1/4,
//! 6.51 s with 1/2.
constexpr uint64_t kStoreRoomDivisor = 4;
//! Below this the room is half of the budget: a spilling store needs its buffer and, to compact, reader memory
//! for 33 runs (about 12 KiB for short values); with less it is refused memory where it would have spilled.
constexpr uint64_t kSmallStoreRoom = uint64_t{1} << 20;

//! A counter whose sets cannot grow and which holds the most set memory keeps them (split) when their distinct
//! values are at most this share of the values offered to them, else it moves them into its store. A profile of
//! 10 M int64 values drawn from a pool under 64 MiB, CPU medians of 5, moved against split: shares 0.63 (pool
//! 5 M) 1.38 s against 0.76 s, 0.75 (7 M) 1.11 against 0.87, 0.83 (10 M) 1.19 against 1.49, 0.92 (20 M) 1.66
//! against 1.68: lookups pay while a quarter or so of the values repeat.
struct Share {
  uint64_t num, den;
};
constexpr Share kSplitDistinctShare{4, 5};

//! A split counter whose words are in chains that cannot grow gives up this many of their partitions at a time.
//! Two columns drawn from pools of 3 M and 6 M values over 10 M rows under 64 MiB took 2.13 s of CPU giving up
//! a quarter, 2.14 s an eighth, 2.48 s a sixteenth and 2.54 s a thirty-second (medians of 3); the code column
//! of bench_profile.py alone under 64 MiB within 3% of 0.88 s for all four.
constexpr size_t kGivenUpPartitions = WordChains::kPartitions / 8;

//! The Encoded route's block also ends once its encodings take this many bytes, so that a few huge nested values
//! are not held many at a time outside any reservation.
constexpr size_t kEncodingsBlockBytes = size_t{64} << 10;

//! Texts of at most this many bytes are held as one word: the bytes, and the length in the top byte. The
//! 10 M-row profile of bench_profile.py (texts of up to 8 bytes) took 3.13 s of CPU so, 5.79 s with every text
//! in a ByteSet, whose 16-byte slots and arena no longer fitted the default budget.
constexpr size_t kWordTextMax = 7;

//! The high half of a 16-byte number whose value its low half holds: the sign of the low half, extended. Such
//! numbers go to the word set as their low half: the exact profile of the four decimal columns of the order
//! lines of bench_profile.py (6 M rows) took 1.46 s of CPU with every decimal's encoding as bytes, 0.62 s so
//! (medians of 5).
uint64_t sign_of(uint64_t low) { return static_cast<uint64_t>(static_cast<int64_t>(low) >> 63); }

//! The 16 bytes of slot i of a 16-byte fixed-width array.
std::string_view wide_at(const arrow::ArrayView& array, int64_t i) {
  return std::string_view(array.buffer<char>(1) + (array.offset() + i) * 16, 16);
}

uint64_t text_word(std::string_view text) {
  return short_text_word(text.data(), text.size()) | (uint64_t{text.size()} << 56);
}

}  // namespace

ScanDistinct::ScanDistinct(const ValueEncoder& encoder, const ResourceAccount& account,
                           const std::optional<std::string>& temp_dir, DistinctSetup& setup)
    : encoder_(&encoder),
      setup_(&setup),
      arbiter_(account.arbiter()),
      route_(Route::Encoded),
      words_(account, setup.budget, setup.seed),
      texts_(account, setup.budget, setup.seed) {
  switch (encoder.kind) {
    case EncoderKind::Fixed:
      switch (encoder.width) {
        case 1: route_ = Route::Fixed1; break;
        case 2: route_ = Route::Fixed2; break;
        case 4: route_ = Route::Fixed4; break;
        case 8: route_ = Route::Fixed8; break;
        case 16: route_ = Route::Fixed16; break;
        default: break;
      }
      break;
    case EncoderKind::Boolean: route_ = Route::Boolean; break;
    case EncoderKind::Offsets32:
    case EncoderKind::Offsets64:
    case EncoderKind::View: route_ = Route::Bytes; break;
    default: break;
  }
  // Words sort as integers, with no arena, and texts as their bytes, which pack a short one in its entry's word:
  // the 10 M-row profile of bench_profile.py under 128 MiB, where three columns move to their stores, took 8.53 s
  // of CPU with every store holding the encodings as bytes and 5.44 s so (alternating runs, medians of 3).
  if (word_store()) {
    store_.emplace(
        new_exact_store(ExactValueKind::Unsigned, account, temp_dir, setup.word_store_entries, CancelFlag()));
  } else {
    store_.emplace(new_byte_exact_store(account, temp_dir, setup.store_entries));
  }
  join_arbiter(account);
}

ScanDistinct::ScanDistinct(ScanDistinct&& other) noexcept
    : MemoryHolder(std::move(other)),
      encoder_(other.encoder_),
      setup_(other.setup_),
      arbiter_(other.arbiter_),
      route_(other.route_),
      words_(std::move(other.words_)),
      texts_(std::move(other.texts_)),
      store_(std::move(other.store_)),
      in_store_(other.in_store_),
      split_(other.split_),
      offered_(other.offered_),
      moved_error_(std::move(other.moved_error_)),
      failed_row_(other.failed_row_) {}

ScanDistinct::~ScanDistinct() = default;

void ScanDistinct::check() const {
  if (moved_error_) std::rethrow_exception(moved_error_);
}

void ScanDistinct::add(const arrow::ArrayView& array, int64_t end, uint64_t base_row) {
  busy_ = true;
  struct Done {
    bool& busy;
    ~Done() { busy = false; }
  } done{busy_};
  if (moved_error_) {
    failed_row_ = 0;
    check();
  }
  if (in_store_) return add_to_store(array, end, base_row);
  // Values gathered for the sets; once the sets are gone (within this call), straight to the store.
  GatheredValues& g = *setup_->gathered;
  auto word = [&](int64_t i, uint64_t value) {
    if (in_store_) return to_store(array, i, base_row);
    g.words[g.word_count] = value;
    g.word_rows[g.word_count] = i;
    if (++g.word_count == kSetBlock) flush(array, base_row);
  };
  auto text = [&](int64_t i, std::string_view bytes) {
    if (in_store_) return to_store(array, i, base_row);
    g.texts[g.text_count] = bytes;
    g.text_rows[g.text_count] = i;
    if (++g.text_count == kSetBlock) flush(array, base_row);
  };
  switch (route_) {
    case Route::Fixed1:
      for_each_valid(array, end, [&](int64_t i) { word(i, fixed_value<uint8_t>(array, i)); });
      break;
    case Route::Fixed2:
      for_each_valid(array, end, [&](int64_t i) { word(i, fixed_value<uint16_t>(array, i)); });
      break;
    case Route::Fixed4:
      for_each_valid(array, end, [&](int64_t i) { word(i, fixed_value<uint32_t>(array, i)); });
      break;
    case Route::Fixed8:
      for_each_valid(array, end, [&](int64_t i) { word(i, fixed_value<uint64_t>(array, i)); });
      break;
    case Route::Fixed16:
      for_each_valid(array, end, [&](int64_t i) {
        const std::string_view bytes = wide_at(array, i);
        uint64_t low, high;
        std::memcpy(&low, bytes.data(), 8);
        std::memcpy(&high, bytes.data() + 8, 8);
        if (high == sign_of(low)) return word(i, low);
        text(i, bytes);
      });
      break;
    case Route::Boolean: {
      const uint8_t* bits = array.buffer<uint8_t>(1);
      for_each_valid(array, end, [&](int64_t i) { word(i, arrow::get_bit(bits, array.offset() + i) ? 1 : 0); });
      break;
    }
    case Route::Bytes:
      for_each_bytes(array, end, [&](int64_t i, std::string_view bytes) {
        if (bytes.size() <= kWordTextMax) return word(i, text_word(bytes));
        text(i, bytes);
      });
      break;
    case Route::Encoded:
      // The encodings gather in one buffer; their views are made when the block is full, once it stays put.
      for_each_valid(array, end, [&](int64_t i) {
        if (in_store_) return to_store(array, i, base_row);
        encode_value(*encoder_, array, i, g.encodings);
        g.encoding_ends[g.text_count] = g.encodings.size();
        g.text_rows[g.text_count] = i;
        if (++g.text_count == kSetBlock || g.encodings.size() >= kEncodingsBlockBytes) flush(array, base_row);
      });
      break;
  }
  flush(array, base_row);
}

void ScanDistinct::flush(const arrow::ArrayView& array, uint64_t base_row) {
  GatheredValues& g = *setup_->gathered;
  if (route_ == Route::Encoded) {
    size_t start = 0;
    for (size_t k = 0; k < g.text_count; ++k) {
      g.texts[k] = std::string_view(g.encodings).substr(start, g.encoding_ends[k] - start);
      start = g.encoding_ends[k];
    }
  }
  uint32_t missing_words[kSetBlock];
  uint32_t missing_texts[kSetBlock];
  const size_t words = g.word_count, texts = g.text_count;
  g.word_count = g.text_count = 0;
  size_t words_missed = words == 0 ? 0 : words_.add_block(g.words, words, missing_words);
  size_t texts_missed = texts == 0 ? 0 : texts_.add_block(g.texts, texts, missing_texts);
  offered_ += words + texts;
  // Values refused: offered again for as long as other columns can make room.
  auto offer_again = [](auto& set, const auto* values, uint32_t* missing, size_t missed) {
    std::remove_cv_t<std::remove_reference_t<decltype(values[0])>> retry[kSetBlock];
    for (size_t k = 0; k < missed; ++k) retry[k] = values[missing[k]];
    uint32_t again[kSetBlock];
    const size_t still = set.add_block(retry, missed, again);
    for (size_t k = 0; k < still; ++k) missing[k] = missing[again[k]];
    return still;
  };
  asked_.clear();
  while (!split_ && words_missed + texts_missed != 0 && make_room()) {
    words_.thaw();
    texts_.thaw();
    if (words_missed != 0) words_missed = offer_again(words_, g.words, missing_words, words_missed);
    if (texts_missed != 0) texts_missed = offer_again(texts_, g.texts, missing_texts, texts_missed);
  }
  if (words_missed + texts_missed != 0) {
    failed_row_ = words_missed != 0 ? g.word_rows[missing_words[0]] : g.text_rows[missing_texts[0]];
    if (!split_) {
      // A column whose values repeat keeps its sets to look them up; one of mostly new values is better off
      // without the lookups.
      split_ = (words_.count() + texts_.size()) * kSplitDistinctShare.den <= offered_ * kSplitDistinctShare.num;
          if (!split_) move_sets_to_store();
    }
    // Chains that cannot grow refuse words they may hold: they give partitions up to the store, which then
    // takes every word of those, until every word they refuse is one of them.
    while (split_ && words_missed != 0 && !words_.refusals_exact() &&
           words_.give_up(kGivenUpPartitions, [this](uint64_t word) { store_set_word(word); })) {
      words_missed = offer_again(words_, g.words, missing_words, words_missed);
    }
    // Then the values the sets did not take, in row order; to_store encodes them afresh.
    size_t w = 0, t = 0;
    while (w < words_missed || t < texts_missed) {
      const bool take_word =
          t == texts_missed || (w < words_missed && g.word_rows[missing_words[w]] < g.text_rows[missing_texts[t]]);
      to_store(array, take_word ? g.word_rows[missing_words[w++]] : g.text_rows[missing_texts[t++]], base_row);
    }
  }
  g.encodings.clear();
}

bool ScanDistinct::make_room() {
  // Other counters move only when their sets are larger (releasable_bytes); a store spills whenever it buffers
  // a default buffer's worth, as its entries go to a run at some point anyway.
  setup_->asking = this;
  setup_->asking_bytes = set_bytes();
  const bool asked = arbiter_->release_largest(std::min(set_bytes(), kNumericEntryBudget * 16), this, asked_);
  setup_->asking = nullptr;
  return asked;
}

uint64_t ScanDistinct::releasable_bytes() const {
  // Moved, sets that hold less than the buffer their store then takes would free nothing. Under 128 MiB the
  // 10 M-row profile of bench_profile.py moved the 4 KiB set of its column of four texts for the others, whose
  // 6 M later values then went to its store: 5.6 to 5.9 s of CPU, against 4.9 to 5.2 s keeping it (3 runs each).
  const uint64_t least = default_buffer_bytes(!word_store());
  if (busy_ || in_store_ || set_bytes() <= least) return 0;
  const MemoryHolder* asker = arbiter_->asking();
  if (asker == nullptr) return set_bytes();  // a reservation with no other way to go on
  if (asker == setup_->asking) return set_bytes() > setup_->asking_bytes ? set_bytes() : 0;
  // A store asking for a larger or a fresh buffer can spill instead: that writes what it holds a little early,
  // where moving the sets sends every value they hold, and every later value of the column, through a store.
  // The numeric columns of bench_profile.py under 128 MiB moved both so, the second for the first's store,
  // whose buffer then spilled 173 runs of 4,096 entries while the move held it: 1.66 s of CPU, against 1.17 s
  // moving the first only; its four columns 3.85 s against 2.87 s (medians of 3).
  return store_->temp_dir() ? 0 : set_bytes();
}

// Sets are moved whole: a part of them would leave the rest to be looked up in two places.
void ScanDistinct::release_memory(uint64_t) noexcept {
  try {
    move_sets_to_store();
  } catch (...) {
    // Its store failed; it reports that as its own at its next add, and its sets are gone either way.
    moved_error_ = std::current_exception();
    words_.release();
    texts_.release();
  }
}

void ScanDistinct::move_sets_to_store() {
  in_store_ = true;
  // The sets hold exactly what the store takes: words as they are, texts as their bytes (a short one packed
  // with its length in its word), other kinds as their encodings.
  words_.drain([this](uint64_t word) { store_set_word(word); });
  texts_.drain([&](std::string_view bytes) { insert_exact_value(*store_, ExactValue::byte_value(bytes), 0); });
}

void ScanDistinct::store_set_word(uint64_t word) {
  if (word_store()) return insert_exact_value(*store_, ExactValue::unsigned_value(word), 0);
  if (route_ == Route::Fixed16) {
    char bytes[16];
    const uint64_t high = sign_of(word);
    std::memcpy(bytes, &word, 8);
    std::memcpy(bytes + 8, &high, 8);
    return insert_exact_value(*store_, ExactValue::byte_value(std::string_view(bytes, 16)), 0);
  }
  const std::string_view text(reinterpret_cast<const char*>(&word), word >> 56);
  insert_exact_value(*store_, ExactValue::byte_value(text), 0);
}

void ScanDistinct::add_to_store(const arrow::ArrayView& array, int64_t end, uint64_t base_row) {
  if (route_ == Route::Encoded) {
    for_each_valid(array, end, [&](int64_t i) { to_store(array, i, base_row); });
    return;
  }
  // 64 rows at a time where they fit the store's buffer as it stands; else a value at a time, which spills,
  // grows or fails where it would anyway.
  for_each_valid_block(array, end, [&](int64_t run, int, uint64_t valid) {
    if (valid == 0 || insert_block(array, run, valid, base_row)) return;
    for (uint64_t rest = valid; rest != 0; rest &= rest - 1) to_store(array, run + std::countr_zero(rest), base_row);
  });
}

bool ScanDistinct::insert_block(const arrow::ArrayView& array, int64_t run, uint64_t valid, uint64_t base_row) {
  const uint64_t first = base_row + static_cast<uint64_t>(run);
  if (word_store()) {
    uint64_t words[64] = {};
    for (uint64_t rest = valid; rest != 0; rest &= rest - 1) {
      const int k = std::countr_zero(rest);
      words[k] = word_at(array, run + k);
    }
    return insert_exact_block(*store_, ExactValueKind::Unsigned, words, valid, first);
  }
  std::string_view bytes[64];
  for (uint64_t rest = valid; rest != 0; rest &= rest - 1) {
    const int k = std::countr_zero(rest);
    bytes[k] = route_ == Route::Bytes ? text_at(array, run + k) : wide_at(array, run + k);
  }
  return insert_exact_byte_block(*store_, bytes, valid, first);
}

void ScanDistinct::to_store(const arrow::ArrayView& array, int64_t row, uint64_t base_row) {
  failed_row_ = row;
  const uint64_t at = base_row + static_cast<uint64_t>(row);
  if (word_store()) return insert_exact_value(*store_, ExactValue::unsigned_value(word_at(array, row)), at);
  if (route_ == Route::Bytes) return insert_exact_value(*store_, ExactValue::byte_value(text_at(array, row)), at);
  if (route_ == Route::Fixed16) return insert_exact_value(*store_, ExactValue::byte_value(wide_at(array, row)), at);
  store_value_.clear();
  encode_value(*encoder_, array, row, store_value_);
  insert_exact_value(*store_, ExactValue::byte_value(store_value_), at);
}

uint64_t ScanDistinct::word_at(const arrow::ArrayView& array, int64_t row) const {
  switch (route_) {
    case Route::Fixed1: return fixed_value<uint8_t>(array, row);
    case Route::Fixed2: return fixed_value<uint16_t>(array, row);
    case Route::Fixed4: return fixed_value<uint32_t>(array, row);
    case Route::Fixed8: return fixed_value<uint64_t>(array, row);
    default: return arrow::get_bit(array.buffer<uint8_t>(1), array.offset() + row) ? 1 : 0;  // Boolean
  }
}

std::string_view ScanDistinct::text_at(const arrow::ArrayView& array, int64_t row) const {
  switch (encoder_->kind) {
    case EncoderKind::Offsets32: return arrow::BinaryArray(array).value_unchecked(row);
    case EncoderKind::Offsets64: return arrow::LargeBinaryArray(array).value_unchecked(row);
    default: return arrow::BinaryViewArray(array).value_unchecked(row);
  }
}

DistinctSetup::DistinctSetup(const ResourceLimits& limits, std::optional<uint64_t> row_count_hint) {
  const uint64_t memory = limits.max_memory_bytes;
  const uint64_t store_room =
      std::min(std::max(memory / kStoreRoomDivisor, std::min(memory / 2, kSmallStoreRoom)), limits.max_temp_bytes);
  budget.limit = memory - store_room;
  auto entries = [&](uint64_t entry_bytes, uint64_t least) {
    const uint64_t fit = std::bit_floor(std::max<uint64_t>(store_room / entry_bytes, least));
    return row_count_hint ? std::min(fit, std::max<uint64_t>(*row_count_hint, 1)) : fit;
  };
  // A byte entry of a store's buffer takes 16 bytes and the arena kArenaBytesPerEntry more; a word entry 16.
  store_entries = entries(16 + kArenaBytesPerEntry, kByteEntryBudget);
  word_store_entries = entries(16, kNumericEntryBudget);
  seed = HashSeed::random();
}

ScanDistinct new_scan_distinct(const ValueEncoder& encoder, const ResourceAccount& root,
                               const std::optional<std::string>& temp_dir, DistinctSetup& setup) {
  const ResourceLimits& limits = root.limits();
  return ScanDistinct(encoder, child_account(root, limits.max_memory_bytes, limits.max_temp_bytes), temp_dir,
                      setup);
}

uint64_t ScanDistinct::finish(ScanDistinct counter) {
  // The sets and the store never hold the same value (the sets of a moved counter are empty).
  const uint64_t held = counter.words_.count() + counter.texts_.size();
  if (counter.in_sets()) return held;
  counter.words_.release();
  counter.texts_.release();
  return held + finish_exact_store(std::move(*counter.store_)).distinct_count;
}

}  // namespace qv
