/*
 * Drives the owning wrappers and StreamReader over hand-built streams and checks the values read,
 * the error texts and the number of releases. The release counter is shared and keeps counting
 * across tests, so each check takes its value first and looks at the difference. Inner scopes end
 * before the final counts where the destructors' releases are part of what is checked.
 */
#include "arrow/stream_reader.h"

#include <gtest/gtest.h>

#include "arrow/primitive_array.h"
#include "base/error.h"
#include "c_structs.h"

namespace qv::arrow {
namespace {

using testing::array;
using testing::bytes_of;
using testing::no_buffer;
using testing::schema;

// Handed to the stream as a function, so a get_schema call builds a fresh schema of two
// structures, the root and its child.
ArrowSchema one_column() { return schema("+s", "", {schema("l", "x")}); }
// The values include the rows that the root offset hides: batch({7, 8, 9}, 1) has a child of
// length 3 under a root of length 2 and offset 1, so only 8 and 9 are visible.
ArrowArray batch(std::initializer_list<int64_t> values, int64_t root_offset = 0) {
  const auto n = static_cast<int64_t>(values.size());
  return array(n - root_offset, {no_buffer()}, {array(n, {no_buffer(), bytes_of<int64_t>(values)})}, 0, root_offset);
}

TEST(CStructOwner, ReleasesOnceAndMovesLeaveTheSourceEmpty) {
  const int64_t before = testing::g_releases;
  ArrowArray raw = batch({1});
  {
    OwnedArray first(&raw);
    // A null release marks the source as moved from, which keeps it from being released twice.
    EXPECT_EQ(raw.release, nullptr);
    OwnedArray second(std::move(first));
    EXPECT_TRUE(first.empty());
    OwnedArray third;
    third = std::move(second);
    EXPECT_TRUE(second.empty());
    // Left uninitialised, so move_to may only write to it.
    ArrowArray out;
    third.move_to(&out);
    EXPECT_TRUE(third.empty());
    // An emptied owner can take a structure again. Until the scope ends nothing has been released,
    // only moved.
    third.take(&out);
    EXPECT_EQ(testing::g_releases, before);
  }
  EXPECT_EQ(testing::g_releases, before + 2);  // the root and its child, once each
}

TEST(StreamReader, ReadsBatchesOnDemandAndReleasesOnce) {
  const int64_t before = testing::g_releases;
  {
    ArrowArrayStream raw = testing::stream(one_column, {batch({1, 2}), batch({7, 8, 9}, 1)});
    StreamReader reader(&raw);
    EXPECT_EQ(raw.release, nullptr);
    ASSERT_EQ(reader.schema()->fields.size(), 1u);
    std::vector<int64_t> seen;
    while (auto next = reader.next()) {
      PrimitiveArray<int64_t> column(next->column(0));
      for (int64_t row = 0; row < column.length(); ++row) seen.push_back(column.value_unchecked(row));
    }
    EXPECT_EQ(seen, (std::vector<int64_t>{1, 2, 8, 9}));  // the root offset of the second batch applies
    // Asking again after the end gives the end again, and it does not add to batches_read.
    EXPECT_FALSE(reader.next().has_value());
    EXPECT_EQ(reader.batches_read(), 2);
  }
  // Schema (2 structures), two batches (2 each) and the stream.
  EXPECT_EQ(testing::g_releases - before, 7);
}

TEST(StreamReader, CallbackFailuresNameTheCallbackAndText) {
  {
    ArrowArrayStream raw = testing::stream(one_column, {});
    testing::storage_of(raw).fail_schema = 22;
    testing::storage_of(raw).error = "no schema today \xff";
    const int64_t before = testing::g_releases;
    try {
      StreamReader reader(&raw);
      FAIL();
    } catch (const EngineError& error) {
      EXPECT_EQ(error.text(), "no schema today \\xff");
    }
    // The constructor throws, yet the stream it was given is released once. No schema was
    // produced, so nothing else counts.
    EXPECT_EQ(testing::g_releases - before, 1);
  }
  {
    ArrowArrayStream raw = testing::stream(one_column, {batch({1})});
    // The first get_next serves batch 0 and moves the position to 1, so the second call fails with
    // code 5. The error text is empty, which makes get_last_error return null and the reader word
    // its own message.
    testing::storage_of(raw).fail_next_at = 1;
    StreamReader reader(&raw);
    EXPECT_TRUE(reader.next().has_value());
    try {
      reader.next();
      FAIL();
    } catch (const EngineError& error) {
      EXPECT_EQ(error.text(), "read stream: get_next failed with code 5 and gave no error text");
    }
    // The failure stays: a later call must not look like the end of the stream.
    EXPECT_THROW(reader.next(), EngineError);
  }
}

TEST(StreamReader, MalformedBatchIsReleasedAndNamed) {
  // The second root claims one row but has no children, while the schema has one column.
  ArrowArrayStream raw = testing::stream(one_column, {batch({1}), array(1, {no_buffer()}, {})});
  StreamReader reader(&raw);
  reader.next();
  // Taken after the first batch is gone, so the difference of 1 is the malformed root alone.
  const int64_t before = testing::g_releases;
  try {
    reader.next();
    FAIL();
  } catch (const EngineError& error) {
    EXPECT_EQ(error.text(), "import array: expected 1 children, found 0 at the batch root in batch 1");
  }
  EXPECT_EQ(testing::g_releases - before, 1);
}

TEST(StreamReader, RefusesAReleasedStream) {
  // A zeroed stream has a null release, the mark of a released structure.
  ArrowArrayStream raw{};
  try {
    StreamReader reader(&raw);
    FAIL();
  } catch (const EngineError& error) {
    EXPECT_EQ(error.text(), "read stream: expected a live stream, found a released one");
  }
}

TEST(StreamReader, RefusesANullCallbackBeforeCallingAny) {
  struct Case {
    const char* name;
    // Clears one callback of a working stream, so each row fails for that callback alone.
    void (*clear)(ArrowArrayStream&);
  };
  const Case cases[] = {
      {"get_schema", [](ArrowArrayStream& s) { s.get_schema = nullptr; }},
      {"get_next", [](ArrowArrayStream& s) { s.get_next = nullptr; }},
      {"get_last_error", [](ArrowArrayStream& s) { s.get_last_error = nullptr; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArrowArrayStream raw = testing::stream(one_column, {});
    // A get_schema that is called would fail with this text instead.
    testing::storage_of(raw).fail_schema = 22;
    testing::storage_of(raw).error = "called";
    c.clear(raw);
    const int64_t before = testing::g_releases;
    try {
      StreamReader reader(&raw);
      FAIL();
    } catch (const EngineError& error) {
      EXPECT_EQ(error.text(), std::string("read stream: expected a ") + c.name + " callback, found NULL");
    }
    EXPECT_EQ(testing::g_releases - before, 1);  // the stream itself, through its own release
  }
}

}  // namespace
}  // namespace qv::arrow
