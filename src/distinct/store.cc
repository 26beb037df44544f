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

#include <algorithm>
#include <bit>
#include <cstdio>

#include "base/checked.h"
#include "base/saturating.h"
#include "base/temp_dir.h"

namespace qv {
namespace {

bool is_resource_limit(const EngineError& error) { return error.code() == ErrorCode::ResourceLimit; }

EngineError kind_mismatch_error() { return corrupt_data_error("Value kind does not match the exact-state plan"); }

//! The buffer budget of a store: the default, or for a hint, the hint clamped to what a hint may ask for.
uint64_t entry_budget_of(ExactValueKind kind, const ResourceLimits& limits, std::optional<uint64_t> row_count_hint) {
  const bool bytes = kind == ExactValueKind::Bytes;
  const uint64_t default_budget = bytes ? kByteEntryBudget : kNumericEntryBudget;
  // The hint only sets where the buffer starts: it doubles from there while memory allows.
  if (!row_count_hint) return default_budget;
  const uint64_t entry_bytes = bytes ? 16 + kArenaBytesPerEntry : 16;
  const uint64_t share = std::max(limits.max_memory_bytes / kHintStartShare / entry_bytes, default_budget);
  return std::clamp<uint64_t>(*row_count_hint, 1,
                              std::min(bytes ? kMaxByteEntryBudget : kMaxNumericEntryBudget, share));
}

void check_directory(const std::optional<std::string>& temp_dir) {
  if (temp_dir && !temp_dir_usable(*temp_dir)) throw EngineError::io("Exact-state temporary directory does not exist");
}

//! The samples' reservation, made before the store exists.
Reservation reserve_samples(const ResourceAccount& account) {
  const uint64_t max_samples = account.limits().max_samples;
  if (max_samples > UINT64_MAX / 16) throw corrupt_data_error("Exact sample size overflowed");
  return reserve_bytes(account, max_samples * 16, ResourceKind::Memory);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Creation

ExactStore::ExactStore(ExactValueKind kind, ResourceAccount account, std::optional<std::string> temp_dir,
                       std::optional<uint64_t> row_count_hint, CancelFlag cancel)
    : buffer_(kind),
      runs_((check_directory(temp_dir), std::move(temp_dir)), std::move(account), std::move(cancel)),
      entry_budget_(entry_budget_of(kind, runs_.account().limits(), row_count_hint)),
      samples_reservation_(reserve_samples(runs_.account())) {
  join_arbiter(runs_.account());
}

ExactStore new_exact_store(ExactValueKind kind, ResourceAccount account, std::optional<std::string> temp_dir,
                           std::optional<uint64_t> row_count_hint, CancelFlag cancel) {
  return ExactStore(kind, std::move(account), std::move(temp_dir), row_count_hint, std::move(cancel));
}

ExactStore new_byte_exact_store(ResourceAccount account, std::optional<std::string> temp_dir,
                                std::optional<uint64_t> row_count_hint) {
  return new_exact_store(ExactValueKind::Bytes, std::move(account), std::move(temp_dir), row_count_hint,
                         CancelFlag());
}

// ---------------------------------------------------------------------------------------------------------------
// State and memory

void ExactStore::check_usable() const {
  if (release_error_) std::rethrow_exception(release_error_);
  if (state_ == State::Broken) throw corrupt_data_error("Exact store is unusable after a failed operation");
}

void ExactStore::mark_broken() noexcept {
  state_ = State::Broken;
  buffer_.release();
}

// What a store holds, not what it buffers: one that spilled on its own keeps its buffer for the next run, and
// asked for memory it gives that back too.
uint64_t ExactStore::releasable_bytes() const {
  return temp_dir() && buffer_.allocated() && state_ != State::Broken && busy_ == 0 ? buffer_.held_bytes() : 0;
}

// Asked for part of what it holds, a store gives it from the room its buffer has for more entries when that
// suffices, and else spills and keeps the rest of its buffer, emptied, for the entries that follow: its pages are
// filled again where they are, rather than given back and faulted in afresh as the buffer grows anew (on
// bench_dataset_rules.py's `--text-scaling` case at 16 M rows, where the int64 column's doubling has the text
// column spill: 150 k page faults against 177 k, and 0.66-0.73 s of system time against 0.72-0.86 s, medians of
// two rounds of 8 and 10 alternations). Spilling for what its room could give would write a run per step of the
// asker's growth (27 runs in place of 13 for that case's 10 M rows at 64 MiB). It keeps nothing smaller than a
// default buffer.
void ExactStore::release_memory(uint64_t wanted) noexcept {
  const Busy busy(*this);
  try {
    const uint64_t held = buffer_.held_bytes();
    const uint64_t least = default_buffer_bytes(buffer_.bytes());
    const uint64_t give = wanted > UINT64_MAX - kGrowthMarginBytes ? UINT64_MAX : wanted + kGrowthMarginBytes;
    const uint64_t keep = held > give && held - give >= least ? held - give : 0;
    if (keep != 0 && keep >= buffer_.buffered_bytes() && !buffer_.sorted()) return buffer_.shrink_to(keep);
    spill_keeping(keep);
    compact();
  } catch (...) {
    release_error_ = std::current_exception();
    mark_broken();
  }
}

Reservation ExactStore::reserve_buffer_memory(uint64_t bytes, uint64_t than) {
  return reserve_asking_others(account(), bytes, than);
}

// ---------------------------------------------------------------------------------------------------------------
// The buffer's memory

void ExactStore::allocate_numeric_buffer() {
  uint64_t count = entry_budget_;
  if (count > UINT64_MAX / 16) throw corrupt_data_error("Exact segment size overflowed");
  Reservation reservation;
  for (;;) {
    try {
      // Down to the default, other stores are asked to spill first: what they buffer makes longer runs anyway.
      reservation = count <= kNumericEntryBudget ? reserve_buffer_memory(count * 16, count * 16)
                                                 : reserve_bytes_as_is(account(), count * 16, ResourceKind::Memory);
      break;
    } catch (const EngineError& error) {
      // Under memory pressure a smaller buffer that spills more often beats failing the whole call.
      if (!is_resource_limit(error) || count < 2) throw;
      count /= 2;
    }
  }
  buffer_.allocate(std::move(reservation), count, 0);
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
                                                : reserve_bytes_as_is(account(), bytes, ResourceKind::Memory);
      break;
    } catch (const EngineError& error) {
      // Shrink entries and arena together, never below one entry or below the value being inserted.
      if (!is_resource_limit(error) || (entries <= 1 && arena <= first_len)) throw;
      arena = std::max(arena / 2, first_len);
      entries = std::max<uint64_t>(entries / 2, 1);
    }
  }
  buffer_.allocate(std::move(reservation), entries, arena);
}

std::optional<Reservation> ExactStore::reserve_growth(uint64_t bytes, uint64_t default_bytes,
                                                     const std::function<uint64_t(uint64_t)>& narrow) {
  // A store that cannot spill has only the others to ask.
  if (!temp_dir()) return reserve_buffer_memory(bytes, buffer_.held_bytes());
  auto as_is = [this](uint64_t wanted) -> std::optional<Reservation> {
    try {
      return reserve_bytes_as_is(account(), wanted, ResourceKind::Memory);
    } catch (const EngineError& error) {
      if (!is_resource_limit(error)) throw;
      return std::nullopt;
    }
  };
  if (std::optional<Reservation> doubled = as_is(bytes)) return doubled;
  // A doubling refused is narrowed to the memory left, so that the stores of a budget fill nearly all of it rather
  // than half: at 64 MiB, 16 M int64 rows then spill 4 runs, not 8. Only once less than a default buffer's worth is
  // left is the store holding the most asked to spill (if it holds more than this one), and else this one spills:
  // a store that holds most of the budget spills all of it, so it is not asked while memory is left. A little is
  // left free for the readers of the final merge or walk, which then need not spill the buffer to merge it.
  // Beside other holders of the call a store takes half of what is left (while that half is a default buffer's
  // worth), so that theirs may grow too rather than the last to grow spilling at once. An int64 and a text column
  // of 10 M rows at 512 MiB then fit (before, the first to grow took all and the other spilled a 174 MiB run:
  // 1.0 s against 1.5 s, bench_dataset_rules.py); at 16 M rows, where one must spill, that run holds 259 MiB
  // instead (2.2 s against 2.1 s).
  const uint64_t available = available_bytes(account(), ResourceKind::Memory);
  if (available >= default_bytes + kGrowthMarginBytes) {
    const uint64_t left = available - kGrowthMarginBytes;
    const bool shared = account().arbiter() != nullptr && account().arbiter()->holder_count() > 1;
    const uint64_t narrowed = narrow(shared && left / 2 >= default_bytes ? left / 2 : left);
    if (narrowed != 0) {
      if (std::optional<Reservation> granted = as_is(narrowed)) return granted;
    }
  }
  try {
    return reserve_buffer_memory(bytes, buffer_.held_bytes());
  } catch (const EngineError& error) {
    if (!is_resource_limit(error)) throw;
    return std::nullopt;
  }
}

bool ExactStore::grow_in_memory(uint64_t value_len) {
  // A refusal for memory spills a store that has a directory; one without has no other way to go on.
  if (buffer_.bytes()) return grow_byte_buffer(value_len);
  const uint64_t limit = buffer_.entry_limit();
  const uint64_t grow = std::max<uint64_t>(limit, 1);
  if (limit > UINT64_MAX / 16) throw corrupt_data_error("Exact segment size overflowed");
  std::optional<Reservation> reservation = reserve_growth(
      grow * 16, default_buffer_bytes(false), [grow](uint64_t room) { return std::min(room, grow * 16) / 16 * 16; });
  if (!reservation) return false;
  const uint64_t granted = reservation->bytes() / 16;
  buffer_.grow(std::move(*reservation), granted, 0);
  return true;
}

bool ExactStore::grow_byte_buffer(uint64_t value_len) {
  const uint64_t entry_limit = buffer_.entry_limit(), arena_limit = buffer_.arena_limit();
  const uint64_t room = arena_limit - buffer_.arena_used();
  const uint64_t arena_need = value_len <= room ? 0 : value_len - room;
  const uint64_t arena_grow = value_len <= room ? 0 : std::max(arena_need, arena_limit);
  const uint64_t entry_grow = buffer_.entries() >= entry_limit ? std::max<uint64_t>(entry_limit, 1) : 0;
  uint64_t new_arena;
  if (add_overflows(arena_limit, arena_grow, &new_arena) || new_arena > kMaxArenaBytes) {
    // Offsets into the arena are 32-bit: a store that can spill starts a new buffer instead.
    if (temp_dir()) return false;
    throw EngineError::resource_limit("exact_state_arena", arena_grow, arena_limit, kMaxArenaBytes);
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
      reserve_growth(bytes, default_buffer_bytes(true), narrow);
  if (!reservation) return false;
  uint64_t granted_entries = entry_grow, granted_arena = arena_grow;
  if (reservation->bytes() != bytes) {
    granted_entries = narrowed_entries;
    granted_arena = reservation->bytes() - narrowed_entries * 16;
  }
  buffer_.grow(std::move(*reservation), granted_entries, granted_arena);
  return true;
}

// A byte sort carries digits in a spare word per entry and leaves there the chunks a walk reads in order; the
// arena's room past its values is that room, and it mostly suffices, but not always (an arena just doubled has
// room for about its values again; one about to double, little). A large buffer is given what it lacks when
// memory is free for it, never by asking other stores to spill. On bench_sort's codes (16 M values), 57-60 ns a
// value with the room against 80-99 without (three runs each, pinned).
void ExactStore::make_sort_room() {
  if (!buffer_.bytes() || buffer_.entries() < kSortRoomMinimumEntries || buffer_.sorted()) return;
  // A word per entry, its alignment, and about one kept range (24 bytes) per 96 entries.
  const uint64_t wanted = buffer_.entries() * 8 + buffer_.entries() / 4 + 8;
  const uint64_t room = buffer_.sort_room();
  if (room >= wanted) return;
  try {
    Reservation reservation = reserve_bytes_as_is(account(), wanted - room, ResourceKind::Memory);
    buffer_.add_sort_room(std::move(reservation), wanted - room);
  } catch (const EngineError& error) {
    if (!is_resource_limit(error)) throw;
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Insertion

void ExactStore::insert_slow(const ExactValue& value, uint64_t row) {
  check_usable();
  if (state_ == State::Sealed) throw corrupt_data_error("Exact store takes no entries once sealed for walks");
  const Busy busy(*this);
  if (value.kind != kind()) throw kind_mismatch_error();
  const bool bytes = buffer_.bytes();
  const uint64_t len = bytes ? value.bytes.size() : 8;
  if (buffer_.allocated() && buffer_.full_for(len) && !grow_in_memory(len)) spill_and_keep_buffer(len);
  if (bytes && len > kMaxArenaBytes) {
    throw EngineError::resource_limit("single exact value", len, 0, kMaxArenaBytes);
  }
  if (!buffer_.allocated()) {
    if (bytes) {
      allocate_byte_buffer(len);
    } else {
      allocate_numeric_buffer();
    }
  }
  if (bytes) {
    buffer_.append_bytes(reinterpret_cast<const uint8_t*>(value.bytes.data()), len, row);
  } else {
    buffer_.append_numeric(value.bits, row);
  }
  compact();
}

void ExactStore::insert_block(ExactValueKind kind, const uint64_t* values, uint64_t valid, uint64_t first_row) {
  if (valid == 0 || try_insert_block(kind, values, valid, first_row)) return;
  for (uint64_t rest = valid; rest != 0; rest &= rest - 1) {
    const int k = std::countr_zero(rest);
    insert(ExactValue{kind, values[k], {}}, first_row + static_cast<uint64_t>(k));
  }
}

void ExactStore::insert_byte_block(const std::string_view* values, uint64_t valid, uint64_t first_row) {
  if (valid == 0 || try_insert_byte_block(values, valid, first_row)) return;
  for (uint64_t rest = valid; rest != 0; rest &= rest - 1) {
    const int k = std::countr_zero(rest);
    insert(ExactValue::byte_value(values[k]), first_row + static_cast<uint64_t>(k));
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Spilling and compaction

void ExactStore::spill() { spill_keeping(0); }

void ExactStore::spill_keeping(uint64_t keep) {
  check_usable();
  const Busy busy(*this);
  if (!temp_dir()) throw without_spill_error(account(), buffer_.entries());
  if (!buffer_.allocated()) return;
  if (buffer_.entries() != 0) {
    // The sort's room, reserved here, goes back with the rest: `keep` stays what it was.
    make_sort_room();
    or_break([&] { runs_.write_run(buffer_); });
  }
  // A compaction's readers need memory of their own.
  if (keep != 0 && !runs_.needs_compaction()) {
    buffer_.empty();
    return buffer_.shrink_to(keep);
  }
  buffer_.release();
}

void ExactStore::spill_and_keep_buffer(uint64_t value_len) {
  check_usable();
  if (!temp_dir()) throw without_spill_error(account(), buffer_.entries());
  // A kept buffer too small for the value coming: it starts anew, sized for it.
  if (buffer_.entries() == 0) return buffer_.release();
  {
    const Busy busy(*this);
    make_sort_room();
    or_break([&] { runs_.write_run(buffer_); });
  }
  // Refilled in place, the buffer's pages are faulted in once, not once a run. A compaction's readers need memory
  // of their own, and a value longer than the whole arena a buffer sized for it: then the buffer goes.
  buffer_.empty();
  if (runs_.needs_compaction() || buffer_.full_for(value_len)) {
    buffer_.release();
    compact();
  }
}

void ExactStore::compact() {
  if (!runs_.needs_compaction()) return;
  check_usable();
  const Busy busy(*this);
  while (runs_.needs_compaction()) {
    // A cancel between passes takes no run out, so the store stays whole; a pass that fails loses its group.
    cancel().throw_if_set();
    or_break([&] { runs_.compact_pass(); });
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Walks

void ExactStore::seal() {
  if (state_ == State::Sealed) return;
  state_ = State::Sealed;
  if (!buffer_.allocated()) return;
  // An empty buffer kept for further runs has none to come: the walk's readers may need its memory.
  if (buffer_.entries() == 0) return buffer_.release();
  // For Bytes the sort keeps the sorted values' chunks where the walk reads them in order, as a spill's would.
  make_sort_room();
  buffer_.sort(true);
  // Full as it stands, so that every insertion takes the slow path, which refuses it.
  buffer_.close();
}

ExactStore::Walked ExactStore::walk(RunCheck check) {
  check_usable();
  cancel().throw_if_set();
  compact();
  seal();
  // From here the store keeps its buffer where the walk reads it, and so is asked to give nothing back.
  const Busy busy(*this);
  if (check == RunCheck::First) verify_exact_runs(runs(), cancel());
  Reservation memory = runs_.reserve_walk_memory();
  const ExactBuffer* buffered = buffer_.allocated() ? &buffer_ : nullptr;
  return Walked(WalkKey(), runs_.walk(buffered, std::move(memory)), *this);
}

}  // namespace qv
