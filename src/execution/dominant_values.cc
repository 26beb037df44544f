/*
 * Counts how many rows hold each distinct key of a column, using a hash table whose slots point at
 * count records in a byte arena. The update builds a row's key in a reused buffer and passes it to
 * the counts, which raise an existing record or append a new one once the budget check has
 * admitted the key.
 */
#include "execution/dominant_values.h"

#include <stdexcept>

#include "base/error.h"
#include "execution/tuple_key.h"

namespace qv {
namespace {

// Slots of a new table: 1 KiB, enough for the few values a column the rule suits mostly has.
constexpr uint64_t kInitialSlots = 64;
constexpr size_t kRecordHeader = 16;

// Records follow one another without padding, so a field may start at any byte; memcpy reads it
// without needing alignment.
uint64_t load_u64(const uint8_t* at) {
  uint64_t value;
  std::memcpy(&value, at, 8);
  return value;
}

}  // namespace

DominantCounts::DominantCounts(const HashSeed& seed) : seed_(seed) {
  CoveredMemory memory;
  table_.resize(kInitialSlots, memory, [](const RefSlot& slot) { return slot.hash; });
}

OpenTable<RefSlot>::Probe DominantCounts::find(std::string_view key, uint64_t hash) const {
  // An equal hash is not proof of an equal key, so length and bytes are compared too. The length
  // goes first and keeps memcmp inside the record's key.
  return table_.find(hash, [&](const RefSlot& slot) {
    if (slot.hash != hash) return false;
    const uint8_t* record = records_.data() + (slot.target() - 1);
    return load_u64(record + 8) == key.size() && std::memcmp(record + kRecordHeader, key.data(), key.size()) == 0;
  });
}

void DominantCounts::insert(std::string_view key, uint64_t hash, RefSlot* empty) {
  if (table_.full()) {
    // The keys' memory is the state's budget to bound, not the account's: the table grows uncharged.
    CoveredMemory memory;
    table_.resize(2 * table_.capacity(), memory, [](const RefSlot& slot) { return slot.hash; });
    // Resizing moves the slots, so the pointer found before it is stale and the key is looked up
    // again.
    empty = find(key, hash).slot;
  }
  const uint64_t offset = records_.size();
  uint8_t header[kRecordHeader];
  const uint64_t one = 1;
  const uint64_t length = key.size();
  std::memcpy(header, &one, 8);
  std::memcpy(header + 8, &length, 8);
  records_.append(header, kRecordHeader);
  records_.append(reinterpret_cast<const uint8_t*>(key.data()), key.size());
  // The slot is filled last, when its record is complete. Targets are the offset plus 1, so the
  // first record has target 1 and readers subtract 1.
  table_.put(empty, RefSlot{hash, offset + 1});
}

uint64_t DominantCounts::at(std::string_view key) const {
  const OpenTable<RefSlot>::Probe probe = find(key, hash_bytes(key, seed_));
  if (!probe.found) throw std::out_of_range("DominantCounts::at: a key never counted");
  return load_u64(records_.data() + (probe.slot->target() - 1));
}

uint64_t DominantCounts::largest() const {
  uint64_t largest = 0;
  // Steps from record to record by header plus key length: a 5-byte key takes 21 bytes.
  for (size_t at = 0; at < records_.size(); at += kRecordHeader + load_u64(records_.data() + at + 8)) {
    largest = std::max(largest, load_u64(records_.data() + at));
  }
  return largest;
}

DominantValueState make_dominant_value_state(const DominantValueRule& rule, uint64_t max_memory_bytes) {
  DominantValueState state;
  state.rule = rule;
  state.key_buffer.reserve(64);
  // A limit of 1 MiB gives a budget of 131072 bytes.
  state.budget = max_memory_bytes / 8;
  return state;
}

void update_dominant_values(DominantValueState& state, const arrow::ArrayView& column) {
  const KeyColumn key_column(state.rule.index, column, state.rule.column);
  const auto admit = [&state](std::string_view key) {
    const uint64_t charge = key.size() + kDominantKeyOverhead;
    // Tests for overflow before adding, so the total sticks at the maximum instead of wrapping to
    // a small number that would pass the budget. A 9-byte key charges 65.
    state.charged = state.charged > UINT64_MAX - charge ? UINT64_MAX : state.charged + charge;
    if (state.charged > state.budget) {
      throw EngineError::resource_limit("dominant_value_map", charge, state.charged, state.budget);
    }
  };
  for (int64_t row = 0; row < column.length(); ++row) {
    state.key_buffer.clear();
    key_column.append_part(row, state.key_buffer);
    if (state.rows != UINT64_MAX) ++state.rows;
    state.counts.add(state.key_buffer, admit);
  }
}

}  // namespace qv
