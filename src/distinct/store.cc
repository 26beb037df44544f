// Creation, insertion, spilling, compaction and finishing of the exact store.
//
// Failures and what they leave behind:
//   temporary directory missing              Io "Exact-state temporary directory does not exist"   no store
//   max_samples x 16 overflows               CorruptData "Exact sample size overflowed"              no store
//   samples reservation refused              ResourceLimit "memory"                                 no store
//   value kind differs from the store's      CorruptData "Value kind does not match the exact-state plan"  unchanged
//   numeric entries x 16 overflows           CorruptData "Exact segment size overflowed"            unchanged
//   byte entries x 16 overflows              CorruptData "Exact byte index overflowed"              unchanged
//   byte buffer size overflows               CorruptData "Exact byte arena overflowed"              unchanged
//   arena would pass 4,294,967,295 bytes     ResourceLimit "exact_state_arena"                      unchanged
//   value longer than 4,294,967,295 bytes    ResourceLimit "single exact value"                     unchanged
//   memory refused after every halving       ResourceLimit "memory"                     buffer absent, usable
//   spill without a temporary directory      ResourceLimit "exact_state_values_without_spill"       unchanged
//   spill or compaction failed after taking entries or runs                                        unusable
#include "distinct/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <cstring>
#include <iterator>

#include "base/byte_order.h"
#include "base/checked.h"
#include "base/copy_bytes.h"
#include "base/saturating.h"
#include "distinct/entry_sort.h"
#include "distinct/merge.h"

namespace qv {
namespace {

bool is_resource_limit(const EngineError& error) { return error.code() == ErrorCode::ResourceLimit; }

//! Whether two byte strings of length `len` are equal; the first 8 bytes, where unequal values usually differ,
//! are compared inline, and so are values of at most 64 bytes whole, in overlapping words.
[[gnu::always_inline]] inline bool same_bytes(const uint8_t* a, const uint8_t* b, uint64_t len) {
  auto same_word = [a, b](uint64_t at) {
    uint64_t wa, wb;
    std::memcpy(&wa, a + at, 8);
    std::memcpy(&wb, b + at, 8);
    return wa == wb;
  };
  if (len < 4) return len == 0 || (a[0] == b[0] && a[len / 2] == b[len / 2] && a[len - 1] == b[len - 1]);
  if (len < 8) {
    uint32_t ha, hb, ta, tb;
    std::memcpy(&ha, a, 4);
    std::memcpy(&hb, b, 4);
    std::memcpy(&ta, a + len - 4, 4);
    std::memcpy(&tb, b + len - 4, 4);
    return ha == hb && ta == tb;
  }
  if (!same_word(0)) return false;
  if (len > 64) return a == b || std::memcmp(a, b, len) == 0;
  for (uint64_t at = 8; at + 8 < len; at += 8) {
    if (!same_word(at)) return false;
  }
  return same_word(len - 8);
}

EngineError kind_mismatch_error() { return corrupt_data_error("Value kind does not match the exact-state plan"); }

EngineError without_spill_error(const ResourceAccount& account, uint64_t used) {
  return EngineError::resource_limit("exact_state_values_without_spill", 1, used, account.limits().max_memory_bytes);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Creation

ExactStore new_exact_store(ExactValueKind kind, ResourceAccount account, std::optional<std::string> temp_dir,
                           std::optional<uint64_t> row_count_hint, CancelFlag cancel) {
  if (temp_dir) {
    struct stat info;
    if (::stat(temp_dir->c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
      throw EngineError::io("Exact-state temporary directory does not exist");
    }
  }
  const bool bytes = kind == ExactValueKind::Bytes;
  const uint64_t default_budget = bytes ? kByteEntryBudget : kNumericEntryBudget;
  uint64_t budget = default_budget;
  // The hint only sets where the buffer starts: it doubles from there while memory allows.
  if (row_count_hint) {
    const uint64_t entry_bytes = bytes ? 16 + kArenaBytesPerEntry : 16;
    const uint64_t share = std::max(account.limits().max_memory_bytes / kHintStartShare / entry_bytes, default_budget);
    budget = std::clamp<uint64_t>(*row_count_hint, 1, std::min(bytes ? kMaxByteEntryBudget : kMaxNumericEntryBudget,
                                                               share));
  }
  const uint64_t max_samples = account.limits().max_samples;
  if (max_samples > UINT64_MAX / 16) throw corrupt_data_error("Exact sample size overflowed");
  Reservation samples = reserve_bytes(account, max_samples * 16, ResourceKind::Memory);

  ExactStore store(kind, std::move(account), std::move(temp_dir), std::move(cancel));
  store.entry_budget_ = budget;
  store.samples_reservation_ = std::move(samples);
  store.join_arbiter(store.account_);
  return store;
}

ExactStore new_byte_exact_store(ResourceAccount account, std::optional<std::string> temp_dir,
                                std::optional<uint64_t> row_count_hint) {
  return new_exact_store(ExactValueKind::Bytes, std::move(account), std::move(temp_dir), row_count_hint,
                         CancelFlag());
}

// ---------------------------------------------------------------------------------------------------------------
// The buffer

uint64_t ExactStore::buffered_entries() const {
  return kind_ == ExactValueKind::Bytes ? byte_entries_.size() : numeric_.size();
}

uint64_t ExactStore::buffered_bytes() const {
  if (kind_ != ExactValueKind::Bytes) return numeric_.size() * 16;
  return byte_entries_.size() * 16 + arena_used_;
}

void ExactStore::check_usable() const {
  if (release_error_) std::rethrow_exception(release_error_);
  if (broken_) throw corrupt_data_error("Exact store is unusable after a failed operation");
}

uint64_t ExactStore::held_bytes() const {
  uint64_t bytes = 0;
  for (const Reservation& reservation : buffer_reservations_) bytes += reservation.bytes();
  return bytes;
}

// What a store holds, not what it buffers: one that spilled on its own keeps its buffer for the next run, and
// asked for memory it gives that back too.
uint64_t ExactStore::releasable_bytes() const {
  return temp_dir_ && allocated_ && !broken_ && busy_ == 0 ? held_bytes() : 0;
}

void ExactStore::release_memory() noexcept {
  const Busy busy(*this);
  try {
    spill_exact_buffer(*this);
    compact_exact_runs(*this);
  } catch (...) {
    release_error_ = std::current_exception();
    mark_broken();
  }
}

Reservation ExactStore::reserve_buffer_memory(uint64_t bytes, uint64_t than) {
  return reserve_asking_others(account_, bytes, than);
}

void ExactStore::release_buffer() noexcept {
  empty_buffer();
  numeric_.release();
  byte_entries_.release();
  arena_.release();
  buffer_reservations_.clear();
  entry_limit_ = 0;
  arena_limit_ = 0;
  allocated_ = false;
}

void ExactStore::empty_buffer() noexcept {
  numeric_.clear();
  byte_entries_.clear();
  arena_.clear();
  arena_used_ = 0;
  packed_entries_ = 0;
  sorted_chunks_ = {};
  sorted_ = false;
}

void ExactStore::mark_broken() noexcept {
  broken_ = true;
  release_buffer();
}

bool ExactStore::buffer_full_for(uint64_t value_len) const {
  if (kind_ != ExactValueKind::Bytes) return numeric_.size() >= entry_limit_;
  return byte_entries_.size() >= entry_limit_ || value_len > arena_limit_ - arena_used_;
}

void ExactStore::allocate_numeric_buffer() {
  uint64_t count = entry_budget_;
  if (count > UINT64_MAX / 16) throw corrupt_data_error("Exact segment size overflowed");
  Reservation reservation;
  for (;;) {
    try {
      // Down to the default, other stores are asked to spill first: what they buffer makes longer runs anyway.
      reservation = count <= kNumericEntryBudget ? reserve_buffer_memory(count * 16, count * 16)
                                                 : reserve_bytes_as_is(account_, count * 16, ResourceKind::Memory);
      break;
    } catch (const EngineError& error) {
      // Under memory pressure a smaller buffer that spills more often beats failing the whole call.
      if (!is_resource_limit(error) || count < 2) throw;
      count /= 2;
    }
  }
  numeric_.reserve(count);
  entry_limit_ = count;
  buffer_reservations_.push_back(std::move(reservation));
  allocated_ = true;
}

void ExactStore::allocate_byte_buffer(uint64_t first_len) {
  uint64_t entries = entry_budget_;
  if (entries > UINT64_MAX / 16) throw corrupt_data_error("Exact byte index overflowed");
  const uint64_t wanted_arena = saturating_mul(entries, kArenaBytesPerEntry);
  uint64_t arena = std::min(wanted_arena, kMaxArenaBytes);
  if (wanted_arena < first_len) arena = first_len;
  Reservation reservation;
  for (;;) {
    uint64_t bytes;
    if (add_overflows(entries * 16, arena, &bytes)) throw corrupt_data_error("Exact byte arena overflowed");
    try {
      reservation = entries <= kByteEntryBudget ? reserve_buffer_memory(bytes, bytes)
                                                : reserve_bytes_as_is(account_, bytes, ResourceKind::Memory);
      break;
    } catch (const EngineError& error) {
      // Shrink entries and arena together, never below one entry or below the value being inserted.
      if (!is_resource_limit(error) || (entries <= 1 && arena <= first_len)) throw;
      arena = std::max(arena / 2, first_len);
      entries = std::max<uint64_t>(entries / 2, 1);
    }
  }
  byte_entries_.reserve(entries);
  arena_.reserve(arena);
  entry_limit_ = entries;
  arena_limit_ = arena;
  buffer_reservations_.push_back(std::move(reservation));
  allocated_ = true;
}

std::optional<Reservation> ExactStore::reserve_growth(uint64_t bytes, uint64_t default_bytes,
                                                     const std::function<uint64_t(uint64_t)>& narrow) {
  try {
    return reserve_buffer_memory(bytes, held_bytes());
  } catch (const EngineError& error) {
    if (!temp_dir_ || !is_resource_limit(error)) throw;
  }
  // Once no store buffers more than this one, the doubling is narrowed to the memory left, so that a store alone
  // in its budget fills nearly all of it rather than half: at 64 MiB, 16 M int64 rows then spill 4 runs, not 8.
  // Less than a default buffer's worth left is not worth the step: the buffer is spilled instead. A little is left
  // free for the readers of the final merge or walk, which then need not spill the buffer to merge it.
  const uint64_t available = available_bytes(account_, ResourceKind::Memory);
  if (available < default_bytes + kGrowthMarginBytes) return std::nullopt;
  const uint64_t room = available - kGrowthMarginBytes;
  const uint64_t narrowed = narrow(room);
  if (narrowed == 0) return std::nullopt;
  try {
    return reserve_bytes_as_is(account_, narrowed, ResourceKind::Memory);
  } catch (const EngineError& error) {
    if (!is_resource_limit(error)) throw;
    return std::nullopt;
  }
}

bool ExactStore::grow_in_memory(uint64_t value_len) {
  // A refusal for memory spills a store that has a directory; one without has no other way to go on.
  if (kind_ != ExactValueKind::Bytes) {
    const uint64_t grow = std::max<uint64_t>(entry_limit_, 1);
    if (entry_limit_ > UINT64_MAX / 16) throw corrupt_data_error("Exact segment size overflowed");
    std::optional<Reservation> reservation = reserve_growth(
        grow * 16, kNumericEntryBudget * 16, [grow](uint64_t room) { return std::min(room, grow * 16) / 16 * 16; });
    if (!reservation) return false;
    const uint64_t granted = reservation->bytes() / 16;
    numeric_.reserve(entry_limit_ + granted);
    entry_limit_ += granted;
    buffer_reservations_.push_back(std::move(*reservation));
    return true;
  }
  const uint64_t room = arena_limit_ - arena_used_;
  const uint64_t arena_need = value_len <= room ? 0 : value_len - room;
  const uint64_t arena_grow = value_len <= room ? 0 : std::max(arena_need, arena_limit_);
  const uint64_t entry_grow = byte_entries_.size() >= entry_limit_ ? std::max<uint64_t>(entry_limit_, 1) : 0;
  uint64_t new_arena;
  if (add_overflows(arena_limit_, arena_grow, &new_arena) || new_arena > kMaxArenaBytes) {
    // Offsets into the arena are 32-bit: a store that can spill starts a new buffer instead.
    if (temp_dir_) return false;
    throw EngineError::resource_limit("exact_state_arena", arena_grow, arena_limit_, kMaxArenaBytes);
  }
  uint64_t bytes;
  if (entry_grow > UINT64_MAX / 16 || add_overflows(entry_grow * 16, arena_grow, &bytes)) {
    throw corrupt_data_error("Exact byte arena overflowed");
  }
  // Narrowed, entries and arena keep the doubling's proportion, with room at least for the value being inserted.
  uint64_t narrowed_entries = 0;
  auto narrow = [&](uint64_t room_left) -> uint64_t {
    const uint64_t granted = std::min(room_left, bytes);
    narrowed_entries = entry_grow == 0 ? 0
                       : arena_grow == 0
                           ? granted / 16
                           : static_cast<uint64_t>(static_cast<unsigned __int128>(entry_grow) * granted / bytes);
    if (entry_grow != 0) narrowed_entries = std::max<uint64_t>(narrowed_entries, 1);
    const uint64_t arena_part = arena_grow == 0 ? 0 : granted - std::min(granted, narrowed_entries * 16);
    if (narrowed_entries * 16 > granted || arena_part < arena_need) return 0;
    return narrowed_entries * 16 + arena_part;
  };
  std::optional<Reservation> reservation =
      reserve_growth(bytes, kByteEntryBudget * (16 + kArenaBytesPerEntry), narrow);
  if (!reservation) return false;
  uint64_t granted_entries = entry_grow, granted_arena = arena_grow;
  if (reservation->bytes() != bytes) {
    granted_entries = narrowed_entries;
    granted_arena = reservation->bytes() - narrowed_entries * 16;
  }
  byte_entries_.reserve(entry_limit_ + granted_entries);
  arena_.reserve(arena_limit_ + granted_arena);
  entry_limit_ += granted_entries;
  arena_limit_ += granted_arena;
  buffer_reservations_.push_back(std::move(*reservation));
  return true;
}

uint64_t ExactStore::sort_buffer(bool for_walk) {
  // Sorted packed entries no longer address the arena, so a sorted buffer is never sorted again.
  if (sorted_) return sorted_longest_;
  sorted_ = true;
  uint64_t longest = 0;
  if (kind_ == ExactValueKind::Bytes) {
    // Short values move to the front and carry their bytes in the entry, so sorting them reads no arena; the
    // rest keep addressing the arena. The two sorted parts are merged as they are read (visit_sorted_bytes).
    // The arena's capacity past its values is reserved already: the sort may keep 8 bytes per entry there, and
    // leave the chunks of sorted values there for the spill's walk.
    uint64_t* spare = nullptr;
    size_t spare_words = 0;
    if (arena_.capacity() != 0) {
      const uintptr_t used_end = reinterpret_cast<uintptr_t>(arena_.data() + arena_.size());
      const uintptr_t aligned = (used_end + 7) & ~uintptr_t{7};
      const uintptr_t capacity_end = reinterpret_cast<uintptr_t>(arena_.data() + arena_.capacity());
      if (aligned < capacity_end) {
        spare = reinterpret_cast<uint64_t*>(aligned);
        spare_words = (capacity_end - aligned) / 8;
      }
    }
    const uint8_t* arena = arena_.data();
    auto pack = [arena](const ByteEntry& e) { return pack_short_bytes(arena + e.offset(), e.length(), arena); };
    entry_sort::ShortFirst<decltype(pack)> shorts{kPackedByteMax, pack};
    sorted_chunks_ = entry_sort::sort_short_first(byte_entries_.data(), byte_entries_.size(), arena, shorts, spare,
                                                  spare_words, for_walk);
    packed_entries_ = shorts.count;
    longest = shorts.longest;
  } else if (kind_ == ExactValueKind::Signed) {
    // Flipping the sign bit maps signed order onto unsigned order.
    entry_sort::sort_keyed_entries(numeric_.data(), numeric_.size(),
                                   [](const NumericEntry& e) { return e.value ^ (uint64_t(1) << 63); });
  } else {
    entry_sort::sort_keyed_entries(numeric_.data(), numeric_.size(), [](const NumericEntry& e) { return e.value; });
  }
  sorted_longest_ = longest;
  return longest;
}

void ExactStore::seal_for_walks() {
  if (sealed_) return;
  sealed_ = true;
  if (!allocated_) return;
  // An empty buffer kept for further runs has none to come: the walk's readers may need its memory.
  if (buffered_entries() == 0) return release_buffer();
  // For Bytes the sort keeps the sorted values' chunks where the walk reads them in order, as a spill's would.
  sort_buffer(true);
  // Full as it stands, so that every insertion takes the slow path, which refuses it.
  entry_limit_ = buffered_entries();
  arena_limit_ = arena_used_;
}

void ExactStore::start_buffer_walk(BufferWalk& walk) const {
  walk = BufferWalk{};
  walk.view.kind = kind_;
  if (kind_ == ExactValueKind::Bytes) {
    walk.next_wide = packed_entries_;
    read_wide_ahead(walk);
  }
}

void ExactStore::read_wide_ahead(BufferWalk& walk) const {
  walk.wide_live = walk.next_wide < byte_entries_.size();
  if (!walk.wide_live) return;
  const ByteEntry* const wide_begin = byte_entries_.data() + packed_entries_;
  const ByteEntry& entry = byte_entries_[walk.next_wide];
  const uint64_t at = walk.next_wide - packed_entries_;
  const uint8_t* arena = arena_.data();
  const entry_sort::SortedChunks& sorted = sorted_chunks_;
  if (walk.range < sorted.range_count && at >= sorted.ranges[walk.range].begin) {
    const entry_sort::ChunkedRange& range = sorted.ranges[walk.range++];
    walk.covered_end = range.end;
    walk.covered_depth = range.depth;
    std::memcpy(walk.value, arena + wide_begin[range.begin].offset(), range.depth);
  }
  ExactRecordView& view = walk.wide;
  view.kind = ExactValueKind::Bytes;
  view.bits = 0;
  view.len = entry.length();
  view.row = entry.row;
  if (at < walk.covered_end && view.len <= walk.covered_depth + 8) {
    const uint64_t chunk = byte_swap64(sorted.chunks[at]);
    std::memcpy(walk.value + walk.covered_depth, &chunk, 8);
    view.data = walk.value;
    view.key = exact_bytes_key_wide(view.data, view.len);
  } else {
    // Values read from the arena lie anywhere in it: their bytes are asked for ahead, as visit_sorted_bytes does.
    constexpr size_t kAhead = 8;
    if (walk.next_wide + kAhead < byte_entries_.size()) {
      const ByteEntry& ahead = byte_entries_[walk.next_wide + kAhead];
      if (!(at + kAhead < walk.covered_end && ahead.length() <= walk.covered_depth + 8)) {
        prefetch_line(arena + ahead.offset());
      }
    }
    view.data = arena + entry.offset();
    view.key = exact_bytes_key(view.data, view.len);
  }
  uint64_t head;
  std::memcpy(&head, view.data, 8);  // a longer value has at least 8 bytes
  walk.wide_head = byte_swap64(head);
}

bool ExactStore::step_buffer_walk(BufferWalk& walk) const {
  ExactRecordView& view = walk.view;
  if (kind_ != ExactValueKind::Bytes) {
    walk.live = walk.next < numeric_.size();
    if (!walk.live) return false;
    const NumericEntry& entry = numeric_[walk.next++];
    view.key = exact_numeric_key(kind_, entry.value);
    view.bits = entry.value;
    view.row = entry.row;
    return true;
  }
  // The longer value viewed last is passed only now, so that the view of it stayed valid until this step.
  if (walk.wide_taken) {
    walk.wide_taken = false;
    ++walk.next_wide;
    read_wide_ahead(walk);
  }
  // The short values, packed, and the longer ones are sorted apart and never equal: the two are merged here.
  const bool has_packed = walk.next < packed_entries_;
  walk.live = has_packed || walk.wide_live;
  if (!walk.live) return false;
  if (has_packed && (!walk.wide_live || packed_precedes_head(byte_entries_[walk.next].word, walk.wide_head))) {
    const ByteEntry& entry = byte_entries_[walk.next++];
    const uint64_t bytes = byte_swap64(entry.word & ~uint64_t{0xff});
    std::memcpy(walk.packed, &bytes, 8);
    view.kind = ExactValueKind::Bytes;
    view.bits = 0;
    view.len = static_cast<uint32_t>(entry.word & 0xff);
    view.data = walk.packed;
    view.key = exact_bytes_key_wide(walk.packed, view.len);
    view.row = entry.row;
    return true;
  }
  view = walk.wide;
  walk.wide_taken = true;
  return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Insertion

void ExactStore::append_byte_entry(const uint8_t* data, uint64_t len, uint64_t row) {
  // A value equal to the one inserted just before it shares that one's bytes. The arena still counts it as
  // copied, so the buffer fills exactly when it otherwise would; only the copy and the fresh pages it would
  // touch are saved.
  uint64_t offset = arena_.size();
  if (byte_entries_.size() != 0) {
    const ByteEntry& last = byte_entries_[byte_entries_.size() - 1];
    if (last.length() == len && same_bytes(arena_.data() + last.offset(), data, len)) offset = last.offset();
  }
  if (offset == arena_.size()) arena_.append(data, len);
  arena_used_ += len;
  byte_entries_.push_back({offset | (len << 32), row});
}

void ExactStore::insert_slow(const ExactValue& value, uint64_t row) {
  check_usable();
  if (sealed_) throw corrupt_data_error("Exact store takes no entries once sealed for walks");
  const Busy busy(*this);
  if (value.kind != kind_) throw kind_mismatch_error();
  const bool bytes = kind_ == ExactValueKind::Bytes;
  const uint64_t len = bytes ? value.bytes.size() : 8;
  if (allocated_ && buffer_full_for(len) && !grow_in_memory(len)) spill_and_keep_buffer(len);
  if (bytes && len > kMaxArenaBytes) {
    throw EngineError::resource_limit("single exact value", len, 0, kMaxArenaBytes);
  }
  if (!allocated_) {
    if (bytes) {
      allocate_byte_buffer(len);
    } else {
      allocate_numeric_buffer();
    }
  }
  if (bytes) {
    append_byte_entry(reinterpret_cast<const uint8_t*>(value.bytes.data()), len, row);
  } else {
    numeric_.push_back({value.bits, row});
  }
  compact_exact_runs(*this);
}

bool insert_exact_block(ExactStore& store, ExactValueKind kind, const uint64_t* values, uint64_t valid,
                        uint64_t first_row) {
  const auto count = static_cast<uint64_t>(std::popcount(valid));
  if (kind != store.kind_ || kind == ExactValueKind::Bytes || !store.allocated_ ||
      store.runs_.size() > kCompactionFanIn || count > store.entry_limit_ - store.numeric_.size()) {
    return false;
  }
  ExactStore::NumericEntry* out = store.numeric_.extend_within_capacity(count);
  if (valid == ~uint64_t{0}) {
    for (int k = 0; k < 64; ++k) out[k] = {values[k], first_row + static_cast<uint64_t>(k)};
    return true;
  }
  for (uint64_t rest = valid; rest != 0; rest &= rest - 1) {
    const int k = std::countr_zero(rest);
    *out++ = {values[k], first_row + static_cast<uint64_t>(k)};
  }
  return true;
}

bool insert_exact_byte_block(ExactStore& store, const std::string_view* values, uint64_t valid, uint64_t first_row) {
  const auto count = static_cast<uint64_t>(std::popcount(valid));
  if (store.kind_ != ExactValueKind::Bytes || !store.allocated_ || store.runs_.size() > kCompactionFanIn ||
      count > store.entry_limit_ - store.byte_entries_.size()) {
    return false;
  }
  // The block fits when its bytes do all together: each value fits after the ones before it exactly then.
  uint64_t total = 0;
  for (uint64_t rest = valid; rest != 0; rest &= rest - 1) total += values[std::countr_zero(rest)].size();
  if (total > store.arena_limit_ - store.arena_used_) return false;

  // As append_byte_entry: a value equal to the one before it shares that one's bytes (and still counts them).
  uint8_t* const arena = store.arena_.data();
  uint64_t end = store.arena_.size();
  const uint8_t* previous = nullptr;
  uint64_t previous_len = UINT64_MAX, previous_offset = 0;
  if (store.byte_entries_.size() != 0) {
    const ExactStore::ByteEntry& last = store.byte_entries_[store.byte_entries_.size() - 1];
    previous = arena + last.offset();
    previous_len = last.length();
    previous_offset = last.offset();
  }
  ExactStore::ByteEntry* out = store.byte_entries_.extend_within_capacity(count);
  for (uint64_t rest = valid; rest != 0; rest &= rest - 1) {
    const int k = std::countr_zero(rest);
    const auto* data = reinterpret_cast<const uint8_t*>(values[k].data());
    const uint64_t len = values[k].size();
    uint64_t offset = previous_offset;
    if (len != previous_len || !same_bytes(previous, data, len)) {
      copy_value_bytes(arena + end, data, len);
      offset = end;
      end += len;
    }
    *out++ = {offset | (len << 32), first_row + static_cast<uint64_t>(k)};
    previous = data;
    previous_len = len;
    previous_offset = offset;
  }
  store.arena_.extend_within_capacity(end - store.arena_.size());
  store.arena_used_ += total;
  return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Spilling

void ExactStore::write_spill_run() {
  const uint64_t count = buffered_entries();
  uint64_t payload_len = 0;
  uint64_t longest = 8;
  Digest32 digest;
  if (kind_ == ExactValueKind::Bytes) {
    // Every record is its overhead and its value's bytes, which arena_used_ counts for every entry, shared or not.
    if (mul_overflows(count, kByteRecordOverhead, &payload_len) ||
        add_overflows(payload_len, arena_used_, &payload_len)) {
      throw corrupt_data_error("Exact byte run overflowed u64");
    }
    longest = sort_buffer(true);
    if (payload_len > UINT64_MAX - kRunHeaderBytes) throw corrupt_data_error("Exact run size overflowed u64");
  } else {
    sort_buffer();
    // Numeric entries sit in memory exactly as the payload is laid out (value, row; little-endian).
    payload_len = count * 16;
    Blake3Hasher hasher;
    hasher.update(numeric_.data(), payload_len);
    digest = hasher.finalize();
  }

  // Storage is reserved for the whole file before it exists, so a refusal costs no input or output.
  Reservation temp = reserve_bytes(account_, payload_len + kRunHeaderBytes, ResourceKind::TempStorage);
  TempFile file = TempFile::create(*temp_dir_, kRunFilePrefix);
  {
    RunWriter writer(file.fd());
    if (kind_ == ExactValueKind::Bytes) {
      // The values' bytes lie all over the arena: they are walked once, each record encoded once in the stage,
      // which hashes every block before handing it to the writer; the digest is patched in at the end.
      write_run_header(writer, kind_, count, payload_len, Digest32{});
      RunHashStage stage(writer);
      visit_sorted_bytes([&stage](const uint8_t* head, uint32_t head_len, uint64_t chunk, uint32_t len, uint64_t row) {
        stage.write_split_byte_record(head, head_len, chunk, len, row);
      });
      digest = stage.finish();
      writer.flush();
      writer.write_at(kRunDigestOffset, digest.data(), digest.size());
    } else {
      write_run_header(writer, kind_, count, payload_len, digest);
      writer.write(numeric_.data(), payload_len);
      writer.flush();
    }
  }
  file.close_handle();
  runs_.push_back(ExactRun{digest, count, payload_len, longest, std::move(file), std::move(temp), kind_});
}

void spill_exact_buffer(ExactStore& store) {
  store.check_usable();
  const ExactStore::Busy busy(store);
  if (!store.temp_dir_) throw without_spill_error(store.account_, store.buffered_entries());
  if (!store.allocated_) return;
  if (store.buffered_entries() == 0) {
    store.release_buffer();
    return;
  }
  try {
    store.write_spill_run();
  } catch (...) {
    store.mark_broken();
    throw;
  }
  store.release_buffer();
}

void ExactStore::spill_and_keep_buffer(uint64_t value_len) {
  check_usable();
  if (!temp_dir_) throw without_spill_error(account_, buffered_entries());
  // A kept buffer too small for the value coming: it starts anew, sized for it.
  if (buffered_entries() == 0) return release_buffer();
  {
    const Busy busy(*this);
    try {
      write_spill_run();
    } catch (...) {
      mark_broken();
      throw;
    }
  }
  // Refilled in place, the buffer's pages are faulted in once, not once a run. A compaction's readers need memory
  // of their own, and a value longer than the whole arena a buffer sized for it: then the buffer goes.
  empty_buffer();
  if (runs_.size() > kCompactionFanIn || buffer_full_for(value_len)) {
    release_buffer();
    compact_exact_runs(*this);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Compaction

namespace {

//! The first run of the group of equal levels that ends at `last`.
size_t level_group_start(const std::vector<ExactRun>& runs, size_t last) {
  size_t start = last;
  while (start > 0 && runs[start - 1].level == runs[last].level) --start;
  return start;
}

}  // namespace

void ExactStore::compact_pass() {
  // Levels never rise from the front of the list to its back: spills come last at level 0, and a merge replaces
  // the newest runs, one level above them and at most as high as the run before them. A pass merges the newest
  // level, or the newest two when the newest is one run, at most its oldest 32 runs. So every entry is
  // rewritten about once per level, and runs of one level hold about 32 times what the level below holds: a store
  // of n spilled runs rewrites each entry about log32(n) times, where merging the front run again and again
  // rewrote it once per 31 new runs.
  size_t first = level_group_start(runs_, runs_.size() - 1);
  if (runs_.size() - first < 2) first = level_group_start(runs_, first - 1);
  const size_t end = std::min(runs_.size(), first + kCompactionFanIn);
  std::vector<ExactRun> group(std::make_move_iterator(runs_.begin() + static_cast<ptrdiff_t>(first)),
                              std::make_move_iterator(runs_.begin() + static_cast<ptrdiff_t>(end)));
  runs_.erase(runs_.begin() + static_cast<ptrdiff_t>(first), runs_.begin() + static_cast<ptrdiff_t>(end));
  // From here on a failure drops the group (its files and reservations) with the error.
  if (!temp_dir_) throw without_spill_error(account_, 0);
  if (group.empty()) throw corrupt_data_error("Exact run compaction requires at least one run");
  const ExactValueKind kind = group.front().kind;
  for (const ExactRun& run : group) {
    if (run.kind != kind) throw corrupt_data_error("Exact run compaction mixed incompatible value kinds");
  }
  // The group is not checked whole before the merge: its readers hash what they read and compare the digest at
  // each run's end, and the merged run takes the group's place only once every run was read to its end. A
  // failure has the group checked whole, so that it is the error a check made first would have given.
  if (before_reads_) before_reads_(group);
  ExactRun merged;
  try {
    merged = merge_group(group, kind);
  } catch (...) {
    verify_exact_runs_after_failure(group, cancel_);
    throw;
  }
  if (compactions_ != UINT64_MAX) ++compactions_;
  widest_merge_ = std::max<uint64_t>(widest_merge_, group.size());
  runs_.insert(runs_.begin() + static_cast<ptrdiff_t>(first), std::move(merged));
}

ExactRun ExactStore::merge_group(std::span<const ExactRun> group, ExactValueKind kind) {
  uint64_t record_total = 0, payload_total = 0, longest = 0;
  uint32_t level = 0;
  for (const ExactRun& run : group) {
    level = std::max(level, run.level);
    if (add_overflows(record_total, run.record_count, &record_total)) {
      throw corrupt_data_error("Exact compacted run record count overflowed u64");
    }
    if (add_overflows(payload_total, run.payload_len, &payload_total)) {
      throw corrupt_data_error("Exact compacted run payload overflowed u64");
    }
    longest = std::max(longest, run.longest_value_len);
  }
  if (payload_total > UINT64_MAX - kRunHeaderBytes) {
    throw corrupt_data_error("Exact compacted run size overflowed u64");
  }
  Reservation temp = reserve_bytes(account_, payload_total + kRunHeaderBytes, ResourceKind::TempStorage);
  TempFile file;
  Digest32 digest;
  {
    Reservation memory = reserve_merge_memory(group, account_);
    file = TempFile::create(*temp_dir_, kRunFilePrefix);
    RunWriter writer(file.fd());
    // The digest is computed on the fly and patched in once the payload is written.
    write_run_header(writer, kind, record_total, payload_total, Digest32{});
    std::vector<ExactRunReader> readers = open_exact_runs(group);

    // Each record is encoded once, in the stage, which hashes every block before handing it to the writer. A
    // view's length is a u32, so no value of 2^32 bytes or more can reach the stage.
    RunHashStage stage(writer);
    uint64_t written_records = 0, written_payload = 0;
    merge_views(readers, [&](const ExactRecordView& view, uint32_t) {
      if (written_records % kCancelIntervalEntries == 0) cancel_.throw_if_set();
      uint64_t size;
      if (kind == ExactValueKind::Bytes) {
        stage.write_byte_record(view.data, view.len, view.row);
        size = kByteRecordOverhead + view.len;
      } else {
        size = write_fixed_record(stage, view.bits, view.row);
      }
      if (add_overflows(written_payload, size, &written_payload)) {
        throw corrupt_data_error("Exact compacted run payload overflowed u64");
      }
      ++written_records;
    });
    if (written_records != record_total || written_payload != payload_total) {
      throw corrupt_data_error("Exact compacted run length changed during merge");
    }
    digest = stage.finish();
    writer.flush();
    writer.write_at(kRunDigestOffset, digest.data(), digest.size());
    file.close_handle();
  }
  return ExactRun{digest, record_total, payload_total, longest, std::move(file), std::move(temp), kind, level + 1};
}

void compact_exact_runs(ExactStore& store) {
  if (store.runs_.size() <= kCompactionFanIn) return;
  store.check_usable();
  const ExactStore::Busy busy(store);
  while (store.runs_.size() > kCompactionFanIn) {
    // A cancel between passes takes no run out, so the store stays whole.
    store.cancel_.throw_if_set();
    try {
      store.compact_pass();
    } catch (...) {
      store.mark_broken();
      throw;
    }
  }
}

}  // namespace qv
