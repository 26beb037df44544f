// Ordering the rows of a diff side by their key bytes: unsigned byte order, a proper prefix first.
//
// The keys of one side usually share their first bytes (key positions, lengths and type tags), so rows are
// ordered by the eight bytes that follow the part all keys share, and compared whole only on ties. Equal keys
// end up adjacent in their original order (the match core refuses repeated keys before any order is asked).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "sort/integer_sort.h"

namespace qv {

//! Unsigned byte order, a proper prefix first.
inline int compare_key_bytes(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  if (n > 0) {
    const int c = std::memcmp(a.data(), b.data(), n);
    if (c != 0) return c;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

//! The row indexes 0 .. count - 1 in ascending order of their keys; `key_at(i)` gives the key bytes of row i as a
//! string_view.
template <class KeyAt>
std::vector<uint64_t> order_by_key(uint64_t count, KeyAt key_at) {
  std::vector<uint64_t> order(count);
  if (count == 0) return order;
  const std::string_view first = key_at(0);
  size_t shared = first.size();
  for (uint64_t i = 1; i < count && shared > 0; ++i) {
    const std::string_view key = key_at(i);
    const size_t n = std::min(shared, key.size());
    size_t k = 0;
    while (k < n && key[k] == first[k]) ++k;
    shared = k;
  }
  struct Entry {
    uint64_t prefix;  //!< eight bytes after the shared part, big-endian, zero-padded
    uint64_t index;
  };
  std::vector<Entry> entries(count);
  for (uint64_t i = 0; i < count; ++i) {
    const std::string_view key = key_at(i);
    uint8_t bytes[8] = {};
    std::memcpy(bytes, key.data() + shared, std::min<size_t>(8, key.size() - shared));
    uint64_t prefix = 0;
    for (uint8_t byte : bytes) prefix = (prefix << 8) | byte;
    entries[i] = Entry{prefix, i};
  }
  // The engine's radix sort, in place, by (prefix, index): rows keep their original order within one prefix.
  struct ByPrefix {
    uint64_t operator()(const Entry& e) const { return e.prefix; }
    uint64_t row(const Entry& e) const { return e.index; }
  };
  entry_sort::sort_keyed_entries(entries.data(), entries.size(), ByPrefix{});
  // Rows with equal prefixes are ordered by the rest of their keys.
  for (uint64_t start = 0; start < count;) {
    uint64_t end = start + 1;
    while (end < count && entries[end].prefix == entries[start].prefix) ++end;
    if (end - start > 1) {
      std::stable_sort(entries.begin() + static_cast<ptrdiff_t>(start), entries.begin() + static_cast<ptrdiff_t>(end),
                       [&](const Entry& a, const Entry& b) {
                         return compare_key_bytes(key_at(a.index).substr(shared), key_at(b.index).substr(shared)) < 0;
                       });
    }
    start = end;
  }
  for (uint64_t i = 0; i < count; ++i) order[i] = entries[i].index;
  return order;
}

}  // namespace qv
