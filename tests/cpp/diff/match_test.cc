// The diff's key index is hashed under a secret of the call's: keys crafted to collide in it under a known secret
// flood a side loaded under that secret, and cost what random keys cost in both strategies of a real diff.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "diff/diff.h"
#include "diff/in_memory_diff.h"
#include "execution/bound_streams.h"
#include "hashtable/crafted_keys.h"

namespace qv {
namespace {

using test::Cells;

// The key an index holds for an Int64 key: the record's compact key, a byte 1 (present) and the value,
// little-endian.
std::string compact_key(int64_t value) {
  std::string key(9, '\1');
  std::memcpy(key.data() + 1, &value, 8);
  return key;
}

// `before` holds the ids with v = 0; `after` the same ids, with v = 1 for every tenth.
arrow::StreamReader side(const std::vector<int64_t>& ids, bool after) {
  Cells id_cells, v_cells;
  for (size_t i = 0; i < ids.size(); ++i) {
    id_cells.push_back(ids[i]);
    v_cells.push_back(after && i % 10 == 0 ? 1 : 0);
  }
  return test::owned_stream(test::cells_stream({{"id"}, {"v"}}, {{id_cells, v_cells}}));
}

TEST(DiffKeyIndex, CraftedKeysCostWhatRandomKeysCostInBothStrategies) {
  constexpr size_t n = 6400;  // a hundred a partition
  const auto crafted = test::crafted_keys(
      n, 12, [](uint64_t i) { return static_cast<int64_t>(i); },
      [](int64_t id) { return hash_bytes(compact_key(id), test::kKnownSeed); });
  std::mt19937_64 random(61);
  std::vector<int64_t> plain;
  for (size_t i = 0; i < n; ++i) plain.push_back(static_cast<int64_t>(random() >> 1));
  const ResourceLimits limits{uint64_t{1} << 30, uint64_t{1} << 34, 100000, 100};
  const CancelFlag cancel;

  const uint64_t flooded = test::probes_of([&] {
    auto reader = side(crafted, false);
    load_diff_side(reader, {"id"}, root_account(limits), cancel, test::kKnownSeed);
  });
  EXPECT_GT(flooded, uint64_t{n} * n / 8);

  for (SpillPolicy spill : {SpillPolicy::Never, SpillPolicy::Auto}) {
    SCOPED_TRACE(spill == SpillPolicy::Never ? "in memory" : "partitioned");
    const DiffRequest request{{"id"}, limits, std::nullopt, DiffSizeHints{}, spill};
    auto probes = [&](const std::vector<int64_t>& ids) {
      return test::probes_of([&] {
        const JsonValue result = run_diff(side(ids, false), side(ids, true), request, cancel);
        EXPECT_EQ(result.find("changed_count")->number_text(), std::to_string(n / 10));
      });
    };
    const uint64_t plain_probes = probes(plain);
    EXPECT_GE(plain_probes, 2 * n);  // each row probes the index once or more on each side
    EXPECT_LT(probes(crafted), 2 * plain_probes);
  }
}

}  // namespace
}  // namespace qv
