// Whom a scan's distinct counter gives its value sets to, and whom it asks for room: the counts never change,
// but a counter moved to its store sends every later value of its column through a store.
#include "scan/scan_distinct.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

#include "../arrow/c_structs.h"
#include "../distinct/fixture.h"
#include "arrow/c_owner.h"
#include "arrow/schema_import.h"
#include "scan/scan_common.h"

namespace qv {
namespace {

using namespace arrow::testing;

//! An Int64 column of the values first, first + 1, ..., first + rows - 1, without nulls.
struct Int64Column {
  Int64Column(uint64_t first, int64_t rows) {
    std::vector<uint64_t> values(static_cast<size_t>(rows));
    std::iota(values.begin(), values.end(), first);
    ArrowSchema raw_schema = schema("l");
    const arrow::OwnedSchema owned_schema(&raw_schema);
    type = arrow::import_field(*owned_schema.get()).type;
    std::vector<uint8_t> bytes(values.size() * 8);
    std::memcpy(bytes.data(), values.data(), bytes.size());
    ArrowArray raw = array(rows, {no_buffer(), bytes});
    owned = arrow::OwnedArray(&raw);
  }
  arrow::ArrayView view() const { return arrow::ArrayView::whole(type, *owned.get()); }

  arrow::DataType type;
  arrow::OwnedArray owned;
};

class ScanDistinctMemory : public ::testing::Test {
 protected:
  // 4 MiB: the sets may take 3 MiB, of which 150,000 distinct words hold a little more than 2 MiB.
  ResourceAccount root = root_account(scan_limits(uint64_t{4} << 20, uint64_t{256} << 20, 100));
  TempDir dir = test::scratch_dir();
  std::optional<std::string> dir_path = dir.path();
  DistinctSetup setup{root.limits(), std::nullopt};
  ValueEncoder encoder = [] {
    const Int64Column column(0, 1);
    return lenient_encoder_for_type(column.type);
  }();
};

// A store that wants a larger buffer spills rather than have a counter move its sets; a reservation of no
// holder's, which has no other way, still gets them.
TEST_F(ScanDistinctMemory, StoresSpillForTheirBuffersAndOnlyOthersMoveTheSets) {
  ScanDistinct counter = new_scan_distinct(encoder, root, dir_path, setup);
  const Int64Column column(1, 150000);
  counter.add(column.view(), 150000, 0);
  ASSERT_TRUE(counter.in_sets());
  // More than the store's first buffer, so that the store, refused a second, would ask the counter first.
  ASSERT_GT(counter.set_bytes(), uint64_t{2} << 20);

  const ResourceLimits& limits = root.limits();
  ExactStore store = new_exact_store(ExactValueKind::Unsigned,
                                     child_account(root, limits.max_memory_bytes, limits.max_temp_bytes), dir_path,
                                     std::nullopt, CancelFlag());
  for (uint64_t k = 0; k < 300000; ++k) insert_exact_value(store, ExactValue::unsigned_value(k * 7), k);
  EXPECT_TRUE(counter.in_sets());
  EXPECT_FALSE(store.runs().empty());

  const Reservation wanted = reserve_bytes(root, uint64_t{2} << 20, ResourceKind::Memory);
  EXPECT_FALSE(counter.in_sets());
  EXPECT_EQ(ScanDistinct::finish(std::move(counter)), 150000u);
}

}  // namespace
}  // namespace qv
