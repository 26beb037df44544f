// Row keys over hand-built arrays.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "encoding/row_key.h"
#include "hash/hex.h"
#include "test_arrays.h"

namespace qv {
namespace {

std::string hex(const std::string& bytes) {
  return hex_lower(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

const std::string kU64_1 = "0100000000000000";

TEST(RowKey, BuildsKeysAndStopsAtNulls) {
  auto numbers = test::int32_array({7, 8});
  auto texts = test::utf8_array({"x", std::nullopt});
  const std::vector<arrow::ArrayView> columns{numbers->view(), texts->view()};
  const std::vector<size_t> both{0, 1};
  // Old content shows that a key is replaced, not appended to.
  std::string key = "stale";
  ASSERT_TRUE(encode_row_key(columns, both, 0, key));
  // Each cell follows an eight-byte number, 0 and then 1, here both the column's index and its
  // place in the list. The later kU64_1 is the length of "x".
  EXPECT_EQ(hex(key), "0000000000000000" "0307000000" + kU64_1 + "13" + kU64_1 + "78");
  EXPECT_FALSE(encode_row_key(columns, both, 1, key));
  // With no columns chosen, the null in row 1 does not matter and the key comes out empty.
  ASSERT_TRUE(encode_row_key(columns, std::vector<size_t>{}, 1, key));
  EXPECT_EQ(key, "");
}

}  // namespace
}  // namespace qv
