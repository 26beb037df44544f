// encode_cell over hand-built arrays (the Python tests cover every type against an independent model).
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "encoding/cell_encoding.h"
#include "hash/hex.h"
#include "test_arrays.h"

namespace qv {
namespace {

using test::TestArray;

std::string hex(const std::string& bytes) {
  return hex_lower(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Counts and lengths are eight bytes, lowest byte first, so these are 1 and 2 as they look in hex.
const std::string kU64_1 = "0100000000000000";
const std::string kU64_2 = "0200000000000000";

// A null cell is the single byte 00. Any other cell here opens with a type tag: 03 for Int32, 13
// for Utf8, 17 for List, 1a for Struct.
TEST(CellEncoding, Vectors) {
  auto ints = test::int32_array({-1, std::nullopt});
  EXPECT_EQ(hex(encode_cell(ints->view(), 0)), "03ffffffff");
  EXPECT_EQ(hex(encode_cell(ints->view(), 1)), "00");

  auto texts = test::utf8_array({"ab", "", std::nullopt});
  EXPECT_EQ(hex(encode_cell(texts->view(), 0)), "13" + kU64_2 + "6162");
  // An empty string keeps its tag and a zero length, which sets it apart from a null.
  EXPECT_EQ(hex(encode_cell(texts->view(), 1)), "130000000000000000");

  auto list = test::list_array({0, 2, 2, 2}, {true, true, false}, test::int32_array({1, std::nullopt}));
  // After the element count of 2, each element is preceded by its encoded length: 5 for tag 03 and
  // four value bytes, then 1 for the null's lone 00.
  EXPECT_EQ(hex(encode_cell(list->view(), 0)), "17" + kU64_2 + "0500000000000000" "0301000000" + kU64_1 + "00");
  // Rows 1 and 2 both span offsets 2 to 2; only the validity flag tells the empty list from the
  // null one.
  EXPECT_EQ(hex(encode_cell(list->view(), 1)), "170000000000000000");
  EXPECT_EQ(hex(encode_cell(list->view(), 2)), "00");

  std::vector<std::unique_ptr<TestArray>> fields;
  fields.push_back(test::named("a", test::int32_array({5})));
  fields.push_back(test::named("b", test::utf8_array({std::nullopt})));
  auto record = test::struct_array(1, {}, std::move(fields));
  // Framed like a list, with the field count in place of the element count. The names "a" and "b"
  // leave no trace in the bytes.
  EXPECT_EQ(hex(encode_cell(record->view(), 0)), "1a" + kU64_2 + "0500000000000000" "0305000000" + kU64_1 + "00");
}

TEST(CellEncoding, SlicesEncodeLikeCopies) {
  auto whole = test::utf8_array({"skip", "x", std::nullopt, "yz"});
  auto copy = test::utf8_array({"x", std::nullopt, "yz"});
  // Row 0 of the view is now slot 1, so validity and text offsets must both be read shifted by
  // one.
  whole->raw.offset = 1;
  whole->raw.length = 3;
  whole->raw.null_count = 1;
  for (int64_t row = 0; row < 3; ++row) {
    SCOPED_TRACE(row);
    EXPECT_EQ(encode_cell(whole->view(), row), encode_cell(copy->view(), row));
  }
}

TEST(CellEncoding, NullsComeBeforeTypes) {
  auto halves = TestArray::make(test::type_of(arrow::TypeId::Float16), 2, {false, true},
                                {test::bytes_of(std::vector<uint16_t>{0, 0x3c00})});
  // The null is settled before the type is looked at, so an unsupported column encodes until its
  // first non-null cell.
  EXPECT_EQ(hex(encode_cell(halves->view(), 0)), "00");
  try {
    encode_cell(halves->view(), 1);
    FAIL() << "a non-null Float16 cell must be refused";
  } catch (const EngineError& error) {
    EXPECT_EQ(error_message(error), "Unsupported Arrow type `Float16` for canonical fingerprinting");
  }
}

}  // namespace
}  // namespace qv
