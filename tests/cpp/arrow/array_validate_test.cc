/*
 * Builds Arrow C arrays by hand, most with one deliberate corruption, and compares the error text
 * of array and record batch validation word for word with the text expected. An ArrowSchema
 * becomes a DataType through type_of, and a freshly built ArrowArray is handed to an owner,
 * validated against that type, and its EngineError text is returned or kept for comparison. Arrays
 * that are accepted despite corrupt slots outside the used range are also read back and compared
 * with a twin built without those slots. The offset tests take their expected text from a plain
 * loop instead of a table. The global release counter must be read before an array is made, since
 * the checks look at its growth.
 */
#include "arrow/array_validate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "arrow/c_owner.h"
#include "arrow/schema_import.h"
#include "arrow/value_display.h"
#include "base/error.h"
#include "c_structs.h"
#include "encoding/value_encoder.h"
#include "encoding/value_writer.h"

namespace qv::arrow {
namespace {

using testing::array;
using testing::bytes_of;
using testing::no_buffer;
using testing::schema;

// Takes the raw schema by value and hands it to an OwnedSchema, so callers can pass a temporary
// built in place. The returned type is produced before the owner goes out of scope.
DataType type_of(ArrowSchema raw) {
  OwnedSchema owned(&raw);
  return import_field(*owned.get()).type;
}

// Validates `raw` (released afterwards); returns the error text, or "" when valid.
std::string check(const DataType& type, ArrowArray raw) {
  // Ownership is taken before validation starts, so the array is released on both ways out, the
  // normal return and the throw.
  OwnedArray owned(&raw);
  try {
    // The path "c" and batch number 2 are fixed here, which is why the expected messages of the
    // tables end in: at "c" in batch 2. Nested faults extend the path, as in "c"."item".
    validate_array(type, *owned.get(), "\"c\"", 2);
  } catch (const EngineError& error) {
    // Only EngineError counts as a refusal. An exception of another type leaves this function and
    // fails the test.
    return error.text();
  }
  return "";
}

// The buffer holds all the values, while the length leaves out the skipped ones: int32s({1, 2, 3},
// 2) has length 1 and its only slot is 3.
ArrowArray int32s(std::initializer_list<int32_t> values, int64_t offset = 0) {
  return array(static_cast<int64_t>(values.size()) - offset, {no_buffer(), bytes_of<int32_t>(values)}, {}, 0, offset);
}

// Takes n + 1 offsets for n slots and stores them unchecked, so callers can pass corrupt ones. For
// example {0, 1, 3} over "a\xC3\xA9" gives two slots, "a" and one two-byte character.
ArrowArray utf8(std::initializer_list<int32_t> offsets, std::string data) {
  std::vector<uint8_t> bytes(data.begin(), data.end());
  return array(static_cast<int64_t>(offsets.size()) - 1, {no_buffer(), bytes_of<int32_t>(offsets), bytes});
}

// A plain C string, so one operand of the first + that joins it to a message must be a
// std::string; two literals cannot be added.
const char* kPrefix = "import array: expected ";

// The array is described by a function, not stored, because checking it consumes it and because it
// must be built after the release counter has been read. The type has no such limit and is shared
// by several cases.
struct Case {
  const char* what;
  DataType type;
  std::function<ArrowArray()> make;
  std::string message;  // after "import array: expected "; "" for a valid array
};

TEST(ArrayValidate, OneCorruptionAtATime) {
  const DataType i32 = type_of(schema("i"));
  const DataType str = type_of(schema("u"));
  const DataType view = type_of(schema("vu"));
  const DataType list = type_of(schema("+l", "", {schema("i", "item")}));
  const DataType list_view = type_of(schema("+vl", "", {schema("i", "item")}));
  const DataType large_list_view = type_of(schema("+vL", "", {schema("i", "item")}));
  const DataType fsl = type_of(schema("+w:2", "", {schema("i", "item")}));
  const DataType st = type_of(schema("+s", "", {schema("i", "a")}));
  const DataType dict = type_of(schema("c", "", {}, ARROW_FLAG_NULLABLE, schema("u", "")));
  const DataType ree = type_of(schema("+r", "", {schema("i", "run_ends", {}, 0), schema("i", "values")}));
  // The one child carries type id 3, so a union row refers to child 0 by the value 3, and messages
  // name the child by its position.
  const DataType dense = type_of(schema("+ud:3", "", {schema("i", "a")}));
  // The keys are declared non-nullable by the flags value 0, yet an array can still arrive with a
  // null key. The map cases below check that the array itself is examined.
  const DataType map = type_of(schema("+m", "", {schema("+s", "entries", {schema("u", "key", {}, 0), schema("i", "value")}, 0)}));
  const DataType map_null_keys =
      type_of(schema("+m", "", {schema("+s", "entries", {schema("n", "key", {}, 0), schema("i", "value")}, 0)}));

  // Lays out one 16-byte view as four 4-byte fields: length, prefix, buffer index and offset. Four
  // bytes are copied from prefix whatever the length, so it must point to at least four; "abc"
  // qualifies through its terminating zero, which doubles as the padding of an inline view.
  auto view_entry = [](int32_t size, const char* prefix, int32_t index, int32_t offset) {
    std::vector<uint8_t> entry(16, 0);
    std::memcpy(entry.data(), &size, 4);
    std::memcpy(entry.data() + 4, prefix, 4);
    std::memcpy(entry.data() + 8, &index, 4);
    std::memcpy(entry.data() + 12, &offset, 4);
    return entry;
  };
  // One view over a single variadic buffer that starts with "abcd" and is filled up with x. The
  // last buffer holds the variadic sizes as int64. Arrow stores texts of up to 12 bytes inside the
  // view, so the cases use length 13, the shortest that refers to the buffer. With offset 10 it
  // would end at byte 23 of 20.
  auto one_view = [&](int32_t size, const char* prefix, int32_t index, int32_t offset, int64_t data_size) {
    std::vector<uint8_t> data(static_cast<size_t>(data_size), 'x');
    std::memcpy(data.data(), "abcd", std::min<size_t>(4, data.size()));
    return array(1, {no_buffer(), view_entry(size, prefix, index, offset), data, bytes_of<int64_t>({data_size})});
  };

  // Each refused case bends one property of a sound array. The two overflow cases fail at
  // different steps: INT64_MAX + 1 already overflows as a sum, while INT64_MAX / 2 + 1 =
  // 4611686018427387904 fits and overflows only when multiplied by the 4 bytes of an int32. The
  // released case frees its storage through a copy of the struct, so the original can carry a null
  // release callback without leaking.
  const Case cases[] = {
      {"valid int32", i32, [] { return int32s({1, 2, 3}); }, ""},
      {"valid slice", i32, [] { return int32s({1, 2, 3}, 2); }, ""},
      {"negative length", i32, [] { auto a = int32s({1}); a.length = -1; return a; },
       "a non-negative length, found -1 at \"c\" in batch 2"},
      {"negative offset", i32, [] { auto a = int32s({1}); a.offset = -4; return a; },
       "a non-negative offset, found -4 at \"c\" in batch 2"},
      {"offset + length overflows", i32, [] { auto a = int32s({1}); a.offset = INT64_MAX; return a; },
       "offset + length within 64 bits, found 9223372036854775807 + 1 at \"c\" in batch 2"},
      {"byte size overflows", i32, [] { auto a = int32s({1}); a.offset = INT64_MAX / 2; return a; },
       "a number of data bytes within 64 bits, found 4611686018427387904 x 4 at \"c\" in batch 2"},
      {"null count above length", i32, [] { auto a = int32s({1}); a.null_count = 2; return a; },
       "a null count from -1 to the length 1, found 2 at \"c\" in batch 2"},
      {"nulls without bitmap", i32, [] { auto a = int32s({1, 2}); a.null_count = 1; return a; },
       "a validity bitmap for 1 nulls, found none at \"c\" in batch 2"},
      {"missing data buffer", i32, [] { return array(2, {no_buffer(), no_buffer()}); },
       "buffer 1 of at least 8 bytes, found NULL at \"c\" in batch 2"},
      {"empty array may omit buffers", i32, [] { return array(0, {no_buffer(), no_buffer()}); }, ""},
      {"buffer count", i32, [] { return array(1, {no_buffer()}); },
       "2 buffers for Int32, found 1 at \"c\" in batch 2"},
      {"released", i32, [] { auto a = int32s({1}); auto keep = a; a.release = nullptr; keep.release(&keep); return a; },
       "a live array, found a released one at \"c\" in batch 2"},
      {"valid utf8", str, [] { return utf8({0, 1, 3}, "a\xC3\xA9"); }, ""},
      {"decreasing offsets", str, [] { return utf8({0, 3, 1}, "abc"); },
       "non-decreasing offsets, found 1 after 3 at row 1 of \"c\" in batch 2"},
      {"decreasing offsets in a longer run", str, [] { return utf8({0, 1, 2, 3, 4, 5, 6, 7, 3, 8, 9}, "abcdefghi"); },
       "non-decreasing offsets, found 3 after 7 at row 7 of \"c\" in batch 2"},
      {"negative first offset", str, [] { return utf8({-1, 1}, "abc"); },
       "a non-negative first offset, found -1 at row 0 of \"c\" in batch 2"},
      {"slot splitting a character", str, [] { return utf8({0, 1, 2}, "\xC3\xA9"); },
       "UTF-8 text, found an invalid sequence at byte 0 at row 1 of \"c\" in batch 2"},
      {"valid inline view", view, [&] {
         // An inline view needs no variadic buffer, so the list of variadic sizes is empty and
         // directly follows the views.
         return array(1, {no_buffer(), view_entry(3, "abc", 0, 0), bytes_of<int64_t>({})}); }, ""},
      {"valid out-of-line view", view, [&] { return one_view(13, "abcd", 0, 0, 20); }, ""},
      {"view past its buffer", view, [&] { return one_view(13, "abcd", 0, 10, 20); },
       "a view within the 20 bytes of variadic buffer 0, found offset 10 and length 13 at row 0 of \"c\" in batch 2"},
      {"view buffer index", view, [&] { return one_view(13, "abcd", 1, 0, 20); },
       "a variadic buffer index below 1, found 1 at row 0 of \"c\" in batch 2"},
      {"view prefix", view, [&] { return one_view(13, "abcX", 0, 0, 20); },
       "a view prefix equal to its data, found another at row 0 of \"c\" in batch 2"},
      {"negative view length", view, [&] { return one_view(-2, "abcd", 0, 0, 20); },
       "a non-negative view length, found -2 at row 0 of \"c\" in batch 2"},
      {"list offsets past child", list, [] {
         // Offsets {0, 1, 4} never decrease, so only the comparison of the last one with the
         // child's length of 3 can refuse them.
         return array(2, {no_buffer(), bytes_of<int32_t>({0, 1, 4})}, {int32s({1, 2, 3})}); },
       "offsets within the child's 3 slots, found a last offset of 4 at \"c\" in batch 2"},
      {"list child offset counts", list, [] {
         // List offsets count from the child's own offset. The child skips its first value and has
         // length 2, so the range 0 to 2 fits and covers the values 2 and 3.
         return array(1, {no_buffer(), bytes_of<int32_t>({0, 2})}, {int32s({1, 2, 3}, 1)}); }, ""},
      {"list child corrupt", list, [] {
         // The parent's offsets {0, 0} use no slot of the child, yet its negative length is still
         // refused: the child's structure is checked even when none of its values are.
         auto child = int32s({1, 2});
         child.length = -3;
         return array(1, {no_buffer(), bytes_of<int32_t>({0, 0})}, {child}); },
       "a non-negative length, found -3 at \"c\".\"item\" in batch 2"},
      // Each slot of a list view names its own range of the child: every slot it keeps valid is checked alone.
      {"valid list view", list_view, [] {
         // Slots may come in any order and overlap: they cover [2, 3), [0, 3) and an empty range
         // at 3. An offset equal to the child's length is accepted when the size is 0.
         return array(3, {no_buffer(), bytes_of<int32_t>({2, 0, 3}), bytes_of<int32_t>({1, 3, 0})}, {int32s({1, 2, 3})}); },
       ""},
      {"list view past child", list_view, [] {
         // Offset 2 is inside the child, but 2 + 2 = 4 passes its 3 slots. The first slot, [0, 1),
         // is sound, so the fault is reported at row 1.
         return array(2, {no_buffer(), bytes_of<int32_t>({0, 2}), bytes_of<int32_t>({1, 2})}, {int32s({1, 2, 3})}); },
       "a list view within the child's 3 slots, found offset 2 and size 2 at row 1 of \"c\" in batch 2"},
      {"list view negative offset", list_view, [] {
         // The end, -1 + 1 = 0, lies within the child, so a test of the end alone would accept
         // this slot.
         return array(1, {no_buffer(), bytes_of<int32_t>({-1}), bytes_of<int32_t>({1})}, {int32s({1, 2, 3})}); },
       "a list view within the child's 3 slots, found offset -1 and size 1 at row 0 of \"c\" in batch 2"},
      {"list view negative size", list_view, [] {
         // The end is 1 - 1 = 0, again within the child, so the sign of the size needs a test of
         // its own.
         return array(1, {no_buffer(), bytes_of<int32_t>({1}), bytes_of<int32_t>({-1})}, {int32s({1, 2, 3})}); },
       "a list view within the child's 3 slots, found offset 1 and size -1 at row 0 of \"c\" in batch 2"},
      {"list view null slot unchecked", list_view, [] {
         // Bitmap 0x01 keeps slot 0 valid and makes slot 1 null. Its offset and size of 99 would
         // be refused in a valid slot.
         auto a = array(2, {bytes_of<uint8_t>({0x01}), bytes_of<int32_t>({0, 99}), bytes_of<int32_t>({1, 99})},
                        {int32s({1, 2, 3})});
         a.null_count = 1;
         return a; },
       ""},
      {"large list view whose end would wrap", large_list_view, [] {
         // The sum 2 + INT64_MAX does not fit in 64 bits, so the bound has to be tested without
         // forming it, for instance by comparing the size with the slots left after the offset.
         return array(1, {no_buffer(), bytes_of<int64_t>({2}), bytes_of<int64_t>({INT64_MAX})}, {int32s({1, 2, 3})}); },
       "a list view within the child's 3 slots, found offset 2 and size 9223372036854775807 at row 0 of \"c\" in batch 2"},
      {"fixed-size list child too short", fsl, [] { return array(2, {no_buffer()}, {int32s({1, 2, 3})}); },
       "a child of at least 4 slots, found 3 slots in child 0 at \"c\" in batch 2"},
      {"struct child too short", st, [] { return array(3, {no_buffer()}, {int32s({1, 2})}); },
       "a child of at least 3 slots, found 2 slots in child 0 at \"c\" in batch 2"},
      {"struct with offset needs more child", st, [] { return array(2, {no_buffer()}, {int32s({1, 2})}, 0, 1); },
       "a child of at least 3 slots, found 2 slots in child 0 at \"c\" in batch 2"},
      {"struct child count", st, [] { return array(1, {no_buffer()}); },
       "1 children, found 0 at \"c\" in batch 2"},
      {"dictionary index", dict, [] {
         // The dictionary has two entries, so index 1 is the last one allowed and index 2 is the
         // first beyond it.
         return array(2, {no_buffer(), bytes_of<int8_t>({1, 2})}, {}, 0, 0, utf8({0, 1, 2}, "ab")); },
       "a dictionary index below 2, found 2 at row 1 of \"c\" in batch 2"},
      {"dictionary missing", dict, [] { return array(1, {no_buffer(), bytes_of<int8_t>({0})}); },
       "a dictionary array, found none at \"c\" in batch 2"},
      {"run ends decreasing", ree, [] {
         // The parent has no buffers at all: its rows follow from the two children, the run ends
         // and the values.
         return array(4, {}, {int32s({2, 1}), int32s({7, 8})}); },
       "strictly increasing positive run ends, found 1 after 2 at run 1 at \"c\" in batch 2"},
      {"run ends too short", ree, [] { return array(4, {}, {int32s({1, 3}), int32s({7, 8})}); },
       "run ends covering 4 slots, found a last run end of 3 at \"c\" in batch 2"},
      {"dense union offset", dense, [] {
         // A union has no validity bitmap, so buffer 0 holds the type ids and buffer 1 the
         // offsets. Both rows select the child with id 3, which has a single slot, so offset 1 is
         // one too far.
         return array(2, {bytes_of<int8_t>({3, 3}), bytes_of<int32_t>({0, 1})}, {int32s({5})}); },
       "an offset below the 1 slots of child 0, found 1 at row 1 of \"c\" in batch 2"},
      {"map null keys", map, [] {
         auto keys = utf8({0, 1, 2}, "ab");
         auto values = int32s({1, 2});
         auto entries = array(2, {no_buffer()}, {keys, values});
         // The keys were built without a bitmap, so one is added through the storage behind
         // private_data. It is put into the storage first and pointed to afterwards, so it lives
         // as long as the array's other buffers. Bitmap 0x01 makes key 1 null, and null_count is
         // set to match.
         auto* storage = static_cast<testing::ArrayStorage*>(entries.children[0]->private_data);
         storage->data.push_back({0x01});
         storage->buffers[0] = storage->data.back().data();
         entries.children[0]->null_count = 1;
         return array(1, {no_buffer(), bytes_of<int32_t>({0, 2})}, {entries}); },
       "map keys without nulls, found 1 null keys at \"c\" in batch 2"},
      // A Null array may come without a buffer list; its slots are all null.
      {"map keys of the Null type", map_null_keys, [] {
         auto entries = array(2, {no_buffer()}, {array(2, {}), int32s({1, 2})});
         return array(1, {no_buffer(), bytes_of<int32_t>({0, 2})}, {entries}); },
       "map keys without nulls, found 2 null keys at \"c\" in batch 2"},
      {"map without entries, keys of the Null type", map_null_keys, [] {
         // Offsets {0, 0} use none of the entries, so the two null keys belong to no map and are
         // accepted. The case above differs only in its last offset.
         auto entries = array(2, {no_buffer()}, {array(2, {}), int32s({1, 2})});
         return array(1, {no_buffer(), bytes_of<int32_t>({0, 0})}, {entries}); },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Read before make() runs, because the released case already calls its release callback while
    // it is being built.
    const int64_t releases_before = testing::g_releases;
    const std::string error = check(c.type, c.make());
    // The whole text is compared, so a change of wording, of the path or of the reported row fails
    // the case as surely as a missed corruption.
    EXPECT_EQ(error, c.message.empty() ? "" : kPrefix + c.message);
    // Every structure of the tree was released exactly once, also on refusal.
    EXPECT_GT(testing::g_releases, releases_before);
  }
}

// Producers export a sliced batch with its nested children whole. A child is checked only over the slots its
// parent uses, so corrupt slots outside them are accepted, and every reader must then leave them alone: the
// corrupt slots below send a reader far outside their buffers (which the sanitizers catch). Inside the used
// slots the same corruption is refused.
TEST(ArrayValidate, ChildrenCheckedOverTheSlotsTheirParentsUse) {
  const DataType st = type_of(schema("+s", "", {schema("u", "s")}));
  const DataType st_view = type_of(schema("+s", "", {schema("vu", "s")}));
  const DataType list = type_of(schema("+l", "", {schema("u", "item")}));
  const DataType fsl = type_of(schema("+w:2", "", {schema("u", "item")}));
  const DataType nested = type_of(schema("+l", "", {schema("+l", "item", {schema("i", "item")})}));
  const DataType map =
      type_of(schema("+m", "", {schema("+s", "entries", {schema("u", "key", {}, 0), schema("i", "value")}, 0)}));
  const DataType st_dict = type_of(schema("+s", "", {schema("c", "d", {}, ARROW_FLAG_NULLABLE, schema("u", ""))}));

  // Slot 0 is not UTF-8, slots 1 and 2 are "a" and "b", slot 3 ends two billion bytes on, slot 4 goes back.
  auto bad_text = [] { return utf8({0, 1, 2, 3, 2000000000, 4}, "\xFF" "abcd"); };
  // Holds just what slots 1 and 2 of bad_text hold, so it serves as the clean twin of a parent
  // that uses only those two.
  auto ab = [] { return utf8({0, 1, 2}, "ab"); };
  // Builds a view whose text sits inside the entry after the 4-byte length. The text may have at
  // most 12 bytes, and the unused rest stays zero.
  auto inline_view = [](const char* text) {
    std::vector<uint8_t> entry(16, 0);
    const int32_t size = static_cast<int32_t>(std::strlen(text));
    std::memcpy(entry.data(), &size, 4);
    std::memcpy(entry.data() + 4, text, static_cast<size_t>(size));
    return entry;
  };
  // Slot 0 names variadic buffer 5 of none.
  auto views_of = [&](bool bad) {
    std::vector<uint8_t> entries;
    if (bad) {
      std::vector<uint8_t> entry(16, 0);
      // Length 20 is beyond what fits inline, so the third field is read as a buffer index, here
      // 5.
      const int32_t fields[4] = {20, 0x64636261, 5, 0};
      std::memcpy(entry.data(), fields, 16);
      entries.insert(entries.end(), entry.begin(), entry.end());
    }
    for (const char* text : {"a", "b"}) {
      const std::vector<uint8_t> entry = inline_view(text);
      entries.insert(entries.end(), entry.begin(), entry.end());
    }
    // The only buffer after the views is the empty list of sizes, so there are no variadic buffers
    // and even index 0 would be out of range. That gives the message its "below 0".
    return array(bad ? 3 : 2, {no_buffer(), entries, bytes_of<int64_t>({})});
  };
  // Keys: slot 0 null, then "b" and "c".
  auto entries_of = [](bool bad) {
    if (!bad) return array(2, {no_buffer()}, {utf8({0, 1, 2}, "bc"), int32s({2, 3})});
    // Bitmap 0x06 sets bits 1 and 2 and leaves key 0 null, with an empty range in the offsets {0,
    // 0, 1, 2}. The final 1 is the null count.
    ArrowArray keys = array(3, {bytes_of<uint8_t>({0x06}), bytes_of<int32_t>({0, 0, 1, 2}), bytes_of<uint8_t>({'b', 'c'})},
                            {}, 1);
    return array(3, {no_buffer()}, {keys, int32s({1, 2, 3})});
  };
  // Inner lists [1..5], [6, 7], then one whose end goes back to 3.
  auto inner_lists = [](bool bad) {
    if (!bad) return array(1, {no_buffer(), bytes_of<int32_t>({0, 2})}, {int32s({6, 7})});
    // The corrupt offsets are shared by neighbours: slot 1 reads 5 and 7 and is sound, while slot
    // 2 reads 7 and 3 and goes back.
    return array(3, {no_buffer(), bytes_of<int32_t>({0, 5, 7, 3})}, {int32s({1, 2, 3, 4, 5, 6, 7})});
  };
  auto dictionary = [] { return utf8({0, 1, 2}, "ab"); };

  struct RangeCase {
    const char* what;
    DataType type;
    std::function<ArrowArray()> make;
    std::function<ArrowArray()> clean;  // the same values without the corrupt slots; none: refused
    std::string message;
  };
  // The cases mostly come in pairs over the same child, with only the parent's range moved. A
  // struct of length 2 at offset 1 uses slots 1 and 2 of bad_text; at offset 3 it uses slots 3 and
  // 4, and the decrease from 2000000000 to 4 is reported at row 4, counted in the child. A
  // fixed-size list multiplies: offset 1 with size 2 starts at child slot 2. The text "\xFFzab"
  // has a z after the escape because a directly following a or b would be read as more hex digits.
  const RangeCase cases[] = {
      {"struct past a bad field slot", st, [&] { return array(2, {no_buffer()}, {bad_text()}, 0, 1); },
       [&] { return array(2, {no_buffer()}, {ab()}); }, ""},
      {"struct over bad text", st, [&] { return array(2, {no_buffer()}, {bad_text()}); }, nullptr,
       "UTF-8 text, found an invalid sequence at byte 0 at row 0 of \"c\".\"s\" in batch 2"},
      {"struct over bad offsets", st, [&] { return array(2, {no_buffer()}, {bad_text()}, 0, 3); }, nullptr,
       "non-decreasing offsets, found 4 after 2000000000 at row 4 of \"c\".\"s\" in batch 2"},
      {"struct past a bad view", st_view, [&] { return array(2, {no_buffer()}, {views_of(true)}, 0, 1); },
       [&] { return array(2, {no_buffer()}, {views_of(false)}); }, ""},
      {"struct over a bad view", st_view, [&] { return array(3, {no_buffer()}, {views_of(true)}); }, nullptr,
       "a variadic buffer index below 0, found 5 at row 0 of \"c\".\"s\" in batch 2"},
      {"struct past a bad dictionary index", st_dict,
       [&] { return array(2, {no_buffer()}, {array(3, {no_buffer(), bytes_of<int8_t>({9, 0, 1})}, {}, 0, 0, dictionary())}, 0, 1); },
       nullptr, ""},
      {"struct over a bad dictionary index", st_dict,
       [&] { return array(2, {no_buffer()}, {array(3, {no_buffer(), bytes_of<int8_t>({9, 0, 1})}, {}, 0, 0, dictionary())}); },
       nullptr, "a dictionary index below 2, found 9 at row 0 of \"c\".\"d\" in batch 2"},
      {"list past bad elements", list, [&] { return array(2, {no_buffer(), bytes_of<int32_t>({1, 2, 3})}, {bad_text()}); },
       [&] { return array(2, {no_buffer(), bytes_of<int32_t>({0, 1, 2})}, {ab()}); }, ""},
      {"list over a bad element", list, [&] { return array(2, {no_buffer(), bytes_of<int32_t>({0, 1, 2})}, {bad_text()}); },
       nullptr, "UTF-8 text, found an invalid sequence at byte 0 at row 0 of \"c\".\"item\" in batch 2"},
      {"fixed-size list past a bad element", fsl,
       [&] { return array(1, {no_buffer()}, {utf8({0, 1, 2, 3, 4}, "\xFFzab")}, 0, 1); },
       [&] { return array(1, {no_buffer()}, {ab()}); }, ""},
      {"fixed-size list over a bad element", fsl,
       [&] { return array(1, {no_buffer()}, {utf8({0, 1, 2, 3, 4}, "\xFFzab")}); }, nullptr,
       "UTF-8 text, found an invalid sequence at byte 0 at row 0 of \"c\".\"item\" in batch 2"},
      {"list of lists past bad inner offsets", nested,
       [&] { return array(1, {no_buffer(), bytes_of<int32_t>({1, 2})}, {inner_lists(true)}); },
       [&] { return array(1, {no_buffer(), bytes_of<int32_t>({0, 1})}, {inner_lists(false)}); }, ""},
      {"list of lists over bad inner offsets", nested,
       [&] { return array(1, {no_buffer(), bytes_of<int32_t>({1, 3})}, {inner_lists(true)}); }, nullptr,
       "non-decreasing offsets, found 3 after 7 at row 2 of \"c\".\"item\" in batch 2"},
      {"map past a null key", map, [&] { return array(1, {no_buffer(), bytes_of<int32_t>({1, 3})}, {entries_of(true)}); },
       [&] { return array(1, {no_buffer(), bytes_of<int32_t>({0, 2})}, {entries_of(false)}); }, ""},
      {"map over a null key", map, [&] { return array(1, {no_buffer(), bytes_of<int32_t>({0, 2})}, {entries_of(true)}); },
       nullptr, "map keys without nulls, found 1 null keys at \"c\" in batch 2"},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.what);
    ArrowArray raw = c.make();
    // check() is not used here because the array must outlive validation: the readers below go
    // through it again.
    OwnedArray owned(&raw);
    std::string error;
    try {
      validate_array(c.type, *owned.get(), "\"c\"", 2);
    } catch (const EngineError& e) {
      error = e.text();
    }
    EXPECT_EQ(error, c.message.empty() ? "" : kPrefix + c.message);
    // Ends the refused cases and also an accepted one without a twin, the struct past a bad
    // dictionary index, for which acceptance is all that is tested.
    if (!error.empty() || !c.clean) continue;
    ArrowArray clean_raw = c.clean();
    OwnedArray clean_owned(&clean_raw);
    // Stands outside the try block, so a refusal of the twin fails the test instead of passing for
    // an expected error.
    validate_array(c.type, *clean_owned.get(), "\"c\"", 2);
    const ArrayView view = ArrayView::whole(c.type, *owned.get());
    const ArrayView clean = ArrayView::whole(c.type, *clean_owned.get());
    // An ASSERT, since the loop below uses the row numbers of one array to read the other.
    ASSERT_EQ(view.length(), clean.length());
    // Every reader of the values: the display text, the per-cell encoding and the bulk writer.
    const ValueEncoder encoder = encoder_for_type(c.type);
    ValueWriter writer;
    // The writer is bound to the encoder and the array once, before any size or write call, and
    // then serves every row.
    writer.resolve(encoder, view);
    for (int64_t row = 0; row < view.length(); ++row) {
      EXPECT_EQ(display_value(view, row), display_value(clean, row));
      std::string expected;
      encode_value(encoder, clean, row, expected);
      std::string encoded;
      // The same encoder serves both arrays, so a difference can come only from which slots were
      // read.
      encode_value(encoder, view, row, encoded);
      EXPECT_EQ(encoded, expected);
      // The string gets exactly the size the writer announces, so a size that disagrees with the
      // encoded value shows up in the comparison with expected.
      std::string written(writer.size(row), '\0');
      writer.write(row, reinterpret_cast<uint8_t*>(written.data()));
      EXPECT_EQ(written, expected);
    }
  }
}

TEST(ArrayValidate, UnknownNullCountIsCounted) {
  const DataType i32 = type_of(schema("i"));
  // The null count -1 means unknown, so the validator has to count. Of the 16 bits, 0xF7 clears
  // bit 3 and the second byte clears bits 8 to 15, but only slots 0 to 9 exist. Counting the
  // padding too would give 9 instead of 3.
  ArrowArray raw = array(10, {bytes_of<uint8_t>({0xF7, 0x00}), bytes_of<int32_t>({0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
                         {}, -1, 0);
  OwnedArray owned(&raw);
  validate_array(i32, *owned.get(), "\"c\"", 0);
  // Read from the array struct itself: validation replaces the unknown count with the one it
  // found.
  EXPECT_EQ(owned->null_count, 3);  // bit 3, bits 8 and 9
}

TEST(ArrayValidate, RecordBatchRoot) {
  ArrowSchema raw_schema = schema("+s", "", {schema("i", "a")});
  OwnedSchema owned_schema(&raw_schema);
  const Schema batch_schema = import_schema(*owned_schema.get());
  // Does for a whole batch what check does for one column. Batch number 4 shows up in the
  // messages, which name a column directly or speak of the batch root.
  auto message = [&](ArrowArray raw) {
    OwnedArray owned(&raw);
    try {
      validate_record_batch(batch_schema, *owned.get(), 4);
    } catch (const EngineError& error) {
      return error.text();
    }
    // Spelled as a std::string because both returns of the lambda must deduce the same type.
    return std::string();
  };
  EXPECT_EQ(message(array(2, {no_buffer()}, {int32s({1, 2})})), "");
  // The batch claims 3 rows over a column of 2. This is the struct child rule, but at the root it
  // is worded in columns and rows.
  EXPECT_EQ(message(array(3, {no_buffer()}, {int32s({1, 2})})),
            "import array: expected a column of at least 3 rows, found 2 rows at \"a\" in batch 4");
  // Bitmap 0x01 leaves row 1 null. A struct column may have null rows, while the root of a batch
  // may not.
  EXPECT_EQ(message(array(2, {bytes_of<uint8_t>({0x01})}, {int32s({1, 2})}, 1)),
            "import array: expected a record batch without top-level nulls, found 1 null rows at the batch root in "
            "batch 4");
  EXPECT_EQ(message(array(1, {no_buffer()}, {})),
            "import array: expected 1 children, found 0 at the batch root in batch 4");
}

// The verdict of a plain loop over the offsets of slots [offset, offset + length] of `all`: the first
// negative start or decrease, in the validator's words; "" when they are sound.
template <class OffsetT>
std::string plain_offsets_verdict(const std::vector<OffsetT>& all, int64_t offset, int64_t length) {
  // Rows count from the start of the slice, so the entries before offset are never looked at.
  const auto at = [&](int64_t row) { return std::to_string(all[static_cast<size_t>(offset + row)]); };
  // Without slots no offset is judged, not even a negative first one.
  if (length == 0) return "";
  // Only the first offset needs a test of its sign: while the offsets do not decrease, later ones
  // cannot be negative either. The parentheses make the first sum a std::string, to which the C
  // string prefix can be added.
  if (all[static_cast<size_t>(offset)] < 0) return kPrefix + ("a non-negative first offset, found " + at(0)) +
                                                   " at row 0 of \"c\" in batch 2";
  for (int64_t row = 0; row < length; ++row) {
    // The fault belongs to the slot whose end lies before its start. Offsets {0, 3, 1} are
    // reported as 1 after 3 at row 1.
    if (all[static_cast<size_t>(offset + row + 1)] < all[static_cast<size_t>(offset + row)]) {
      return kPrefix + ("non-decreasing offsets, found " + at(row + 1) + " after " + at(row)) + " at row " +
             std::to_string(row) + " of \"c\" in batch 2";
    }
  }
  return "";
}

// Binary and list arrays of 32- and 64-bit offsets over `all`, from slot `offset`, validated and compared with
// the plain loop. The buffers are allocated to their exact sizes, so a read past them shows under ASan.
template <class OffsetT>
void expect_offsets_verdict(const std::vector<OffsetT>& all, int64_t offset, const char* binary_format,
                            const char* list_format) {
  // One entry closes the last slot and the first offset entries are skipped, so 5 entries from
  // slot 1 make 3 slots.
  const int64_t length = static_cast<int64_t>(all.size()) - 1 - offset;
  const std::string expected = plain_offsets_verdict(all, offset, length);
  // The data and the list child are made as long as the largest offset, so no offset can be
  // refused for pointing past them and only its order or sign is left to judge. The minimum of 1
  // keeps both buffers non-empty when every offset is 0 or negative.
  const OffsetT span = std::max<OffsetT>(1, *std::max_element(all.begin(), all.end()));
  std::vector<uint8_t> offsets(all.size() * sizeof(OffsetT));
  std::memcpy(offsets.data(), all.data(), offsets.size());
  const DataType binary = type_of(schema(binary_format));
  // Binary is used rather than text, so the content of a slot cannot cause a refusal of its own.
  EXPECT_EQ(check(binary, array(length, {no_buffer(), offsets, std::vector<uint8_t>(static_cast<size_t>(span), 'x')},
                                {}, 0, offset)),
            expected)
      << binary_format << " over " << all.size() << " offsets from slot " << offset;
  // An int8 child takes one byte per slot, so span bytes are exactly enough for span slots.
  const DataType list = type_of(schema(list_format, "", {schema("c", "item")}));
  EXPECT_EQ(check(list, array(length, {no_buffer(), offsets},
                              {array(static_cast<int64_t>(span), {no_buffer(), std::vector<uint8_t>(static_cast<size_t>(span))})},
                              0, offset)),
            expected)
      << list_format << " over " << all.size() << " offsets from slot " << offset;
}

template <class OffsetT>
void offsets_at_every_position(const char* binary_format, const char* list_format) {
  // Around the vector widths, a cache line of offsets and the validator's blocks of 1024.
  for (int64_t length : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 63, 64, 65, 1025, 2067}) {
    for (int64_t offset : {0, 1, 3}) {
      if (length > 1000 && offset != 1) continue;  // the long ones cost the most; one odd start suffices
      std::vector<OffsetT> all(static_cast<size_t>(offset + length + 1));
      // Gives 1, 3, 5 and so on, so each slot is two bytes long. Starting above 0 leaves room to
      // lower an end without going negative.
      for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<OffsetT>(2 * i + 1);
      if (offset > 0) all[0] = 1000000;  // a decrease before the slots is never read
      expect_offsets_verdict(all, offset, binary_format, list_format);
      for (int64_t row = 0; row < length; ++row) {
        std::vector<OffsetT> bad = all;
        // Lowers one end to 1 or 2 below its start, by turns. With offset 0, {1, 3, 5} at row 1
        // becomes {1, 3, 1}, reported as 1 after 3. The entries after it keep their values, so
        // this is the only decrease.
        bad[static_cast<size_t>(offset + row + 1)] = bad[static_cast<size_t>(offset + row)] - 1 - row % 2;
        expect_offsets_verdict(bad, offset, binary_format, list_format);
      }
    }
  }
}

TEST(ArrayValidate, DecreasingOffsetsFoundAtEveryPosition) {
  // The template argument has to match the formats: lower case z and +l have 32-bit offsets, upper
  // case Z and +L have 64-bit ones.
  offsets_at_every_position<int32_t>("z", "+l");
  offsets_at_every_position<int64_t>("Z", "+L");
}

TEST(ArrayValidate, RandomOffsetsMatchThePlainLoop) {
  // The fixed seed makes each run test the same arrays, so a failing round can be repeated.
  std::mt19937_64 random(40);
  for (int round = 0; round < 400; ++round) {
    const int64_t length = static_cast<int64_t>(random() % 3000);
    const int64_t offset = static_cast<int64_t>(random() % 5);
    const int dips = static_cast<int>(random() % 4);  // 0: sound offsets
    std::vector<int64_t> all(static_cast<size_t>(offset + length + 1));
    int64_t value = static_cast<int64_t>(random() % 3);
    // Steps of 0 to 3 include empty slots. The largest possible value, about 9000, is far inside
    // 32 bits, so the int32 copy below loses nothing.
    for (int64_t& entry : all) entry = value += static_cast<int64_t>(random() % 4);
    for (int d = 0; d < dips; ++d) {
      int64_t& entry = all[random() % all.size()];
      // One dip in eight turns negative, from -1 to -3, and the others halve the entry. A dip may
      // land before the slice or leave the order intact, as halving 0 does, so the expected
      // verdict is computed from the result and not from the number of dips.
      entry = random() % 8 == 0 ? -static_cast<int64_t>(random() % 3) - 1 : entry / 2;
    }
    expect_offsets_verdict(std::vector<int32_t>(all.begin(), all.end()), offset, "z", "+l");
    expect_offsets_verdict(all, offset, "Z", "+L");
  }
}

}  // namespace
}  // namespace qv::arrow
