// Keys crafted to flood a table: what someone who supplies the data could compute if a table's hash had a secret
// they knew, as an unseeded hash has. Tests feed them to a table hashed under that known secret, which they must
// flood, and to the engine's tables, which draw their own, where they must cost about what random keys cost.
// Costs are counted in probes (table_probes), not seconds.
#pragma once

#include <cstdint>
#include <vector>

#include "hashtable/open_table.h"
#include "hashtable/seeded_hash.h"

namespace qv::test {

//! The secret the crafted keys are computed against.
inline const HashSeed kKnownSeed(0);

//! The first n of the candidates make(0), make(1), ... whose hashes agree with the first one's in their low
//! `low_bits` bits and in their top `top_bits` (6 pick the partition of a split value set): in any table of at
//! most 2^low_bits slots they all start at one slot. About 2^(low_bits + top_bits) candidates are tried per key.
template <class Make, class Hash>
auto crafted_keys(size_t n, unsigned low_bits, Make make, Hash hash, unsigned top_bits = 0) {
  const uint64_t low = (uint64_t{1} << low_bits) - 1;
  const uint64_t top = top_bits == 0 ? 0 : ~uint64_t{0} << (64 - top_bits);
  const uint64_t first = hash(make(0));
  std::vector<decltype(make(0))> keys;
  for (uint64_t i = 0; keys.size() < n; ++i) {
    auto key = make(i);
    if (((hash(key) ^ first) & (low | top)) == 0) keys.push_back(std::move(key));
  }
  return keys;
}

//! The probes that run() makes, once its tables have reported them.
template <class Run>
uint64_t probes_of(Run&& run) {
  const uint64_t before = table_probes();
  run();
  return table_probes() - before;
}

}  // namespace qv::test
