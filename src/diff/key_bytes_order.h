// Ordering kept records by their key bytes, which the records themselves keep only compactly: the key bytes of
// the records to order are built for the sort (charged, with the sort's own scratch, to the caller's memory) and
// dropped after it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/resource.h"
#include "diff/diff_memory.h"
#include "diff/diff_row.h"
#include "diff/key_order.h"

namespace qv {

//! An order of rows, with the memory it holds.
struct KeyBytesOrder {
  std::vector<uint64_t> order;
  Reservation memory;
};

//! The sort's memory per row beside its key bytes: their offset, and order_by_key's order and entries (sorted in
//! place).
inline constexpr uint64_t kKeyOrderBytesPerRow = 8 + 8 + 16;

//! The indexes 0 .. n - 1 in ascending order of the key bytes of the rows whose compact keys key_at(i) gives.
template <class KeyAt>
KeyBytesOrder order_by_key_bytes(uint64_t n, const DiffRowLayout& layout, DiffMemory& memory, KeyAt&& key_at) {
  KeyBytesOrder result;
  if (n == 0) return result;
  uint64_t total = 0;
  for (uint64_t i = 0; i < n; ++i) total += layout.key_bytes_size(key_at(i));
  const Reservation scratch = memory.reserve(total + 8 * (n + 1));
  result.memory = memory.reserve(n * (kKeyOrderBytesPerRow - 8));
  std::string keys;
  keys.reserve(static_cast<size_t>(total));
  std::vector<uint64_t> at(static_cast<size_t>(n) + 1);
  for (uint64_t i = 0; i < n; ++i) {
    at[i] = keys.size();
    layout.append_key_bytes(key_at(i), keys);
  }
  at[n] = keys.size();
  result.order = order_by_key(n, [&](uint64_t k) {
    return std::string_view(keys.data() + at[k], static_cast<size_t>(at[k + 1] - at[k]));
  });
  return result;
}

}  // namespace qv
