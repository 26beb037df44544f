#include "execution/dominant_values.h"

#include "base/error.h"
#include "execution/tuple_key.h"

namespace qv {

uint64_t DominantValueState::largest_count() const {
  uint64_t largest = 0;
  for (const auto& [key, count] : counts) largest = count > largest ? count : largest;
  return largest;
}

DominantValueState make_dominant_value_state(const DominantValueRule& rule, uint64_t max_memory_bytes) {
  DominantValueState state;
  state.rule = rule;
  state.key_buffer.reserve(64);
  state.budget = max_memory_bytes / 8;
  return state;
}

void update_dominant_values(DominantValueState& state, const arrow::ArrayView& column) {
  const KeyColumn key_column(state.rule.index, column, state.rule.column);
  for (int64_t row = 0; row < column.length(); ++row) {
    state.key_buffer.clear();
    key_column.append_part(row, state.key_buffer);
    if (state.rows != UINT64_MAX) ++state.rows;
    auto found = state.counts.find(std::string_view(state.key_buffer));
    if (found != state.counts.end()) {
      ++found->second;
      continue;
    }
    const uint64_t charge = state.key_buffer.size() + kDominantKeyOverhead;
    state.charged = state.charged > UINT64_MAX - charge ? UINT64_MAX : state.charged + charge;
    if (state.charged > state.budget) {
      throw EngineError::resource_limit("dominant_value_map", charge, state.charged, state.budget);
    }
    state.counts.emplace(state.key_buffer, 1);
  }
}

}  // namespace qv
