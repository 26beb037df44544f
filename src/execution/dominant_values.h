// DominantValueState: how often each value of one column occurs, for max_dominant_value_ratio.
//
// Every row counts, a null included (its key part is the byte 0; a value's is 1 and its key encoding). The map
// is bounded by a budget of its own, a run's max_memory_bytes / 8: each new key charges its length + 56 bytes,
// and a charge past the budget is ResourceLimit "dominant_value_map" {requested = the key's charge, used = the
// raised total, limit = the budget}, the total keeping the raised value. The charge is local to the state and
// never reserved on the run's account. Keys with no key encoding fail as encode_key_value does.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "arrow/array_view.h"
#include "base/flat_buffer.h"
#include "hashtable/open_table.h"
#include "hashtable/seeded_hash.h"
#include "plan/dataset_column_rules.h"

namespace qv {

inline constexpr uint64_t kDominantKeyOverhead = 56;

//! The count of each distinct key. The keys come from the data, so they are found through an OpenTable of
//! their hashes under a secret of the counts' own: no column can be made of values that pile up in one run of
//! slots. Each key is a record [count u64][length u64][bytes] in one arena, in the order the keys were first
//! met. A key thus holds 16 bytes plus its own and a 16-byte slot of a table at most half full: its length + 48
//! to + 80 bytes, what the charge of + 56 stands for. Move-only; one thread at a time.
class DominantCounts {
 public:
  explicit DominantCounts(const HashSeed& seed);

  //! Distinct keys counted.
  uint64_t size() const { return table_.size(); }
  bool empty() const { return size() == 0; }
  //! The count of `key`; std::out_of_range when it was never counted, as a map's at() is.
  uint64_t at(std::string_view key) const;
  //! The largest count of any key; 0 with none.
  uint64_t largest() const;

  //! Counts one row of `key`. A key not counted yet is first handed to `admit(key)`, which may throw to refuse
  //! it (nothing is then counted), and is counted once.
  template <class Admit>
  void add(std::string_view key, Admit&& admit) {
    const uint64_t hash = hash_bytes(key, seed_);
    const OpenTable<RefSlot>::Probe probe = find(key, hash);
    if (probe.found) {
      uint8_t* count = records_.data() + (probe.slot->target() - 1);
      uint64_t n;
      std::memcpy(&n, count, 8);
      ++n;  // a count cannot reach 2^64: each is one row, and so at most the saturating row count
      std::memcpy(count, &n, 8);
      return;
    }
    admit(key);
    insert(key, hash, probe.slot);
  }

 private:
  OpenTable<RefSlot>::Probe find(std::string_view key, uint64_t hash) const;
  void insert(std::string_view key, uint64_t hash, RefSlot* empty);

  HashSeed seed_;
  OpenTable<RefSlot> table_{TableLoad::Half};
  FlatBuffer<uint8_t> records_;
};

struct DominantValueState {
  DominantValueRule rule;
  std::string key_buffer;  //!< reused from row to row, never shrunk
  DominantCounts counts{HashSeed::random()};
  uint64_t rows = 0;
  uint64_t budget = 0;
  uint64_t charged = 0;

  //! The largest count of any value; 0 with no row.
  uint64_t largest_count() const { return counts.largest(); }
};

DominantValueState make_dominant_value_state(const DominantValueRule& rule, uint64_t max_memory_bytes);

//! Counts every row of the rule's column in one batch.
void update_dominant_values(DominantValueState& state, const arrow::ArrayView& column);

}  // namespace qv
