// Tuple keys, distinct-column stores and dominant-value counts.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <random>

#include "encoding/row_key.h"
#include "execution/column_arrays.h"
#include "execution/distinct_column.h"
#include "execution/dominant_values.h"
#include "execution/test_batch.h"
#include "execution/tuple_key.h"
#include "hashtable/crafted_keys.h"

namespace qv {
namespace {

using arrow::TypeId;
using test::fixed_array;
using test::TestArray;

using Batch = test::TestBatch;

// The vector is filled by push_back because unique_ptr is move-only: an initializer list would
// have to copy its elements. Both arguments give up ownership here.
std::vector<std::unique_ptr<TestArray>> two_columns(std::unique_ptr<TestArray> a, std::unique_ptr<TestArray> b) {
  std::vector<std::unique_ptr<TestArray>> out;
  out.push_back(std::move(a));
  out.push_back(std::move(b));
  return out;
}

// Rows 0 and 1 both hold (null, 1) and row 2 holds ("x", 1). tuple_key returns true for the first
// two and false for the third, so its result tells the caller that a null went into the key.
TEST(TupleKey, IndexThenNullMarkerOrValue) {
  Batch b(two_columns(fixed_array<int32_t>(TypeId::Int32, {1, 1, 1}),
                      test::utf8_array({std::nullopt, std::nullopt, "x"})));
  // The order of the indices sets the order of the key's parts: column 1 is written before column
  // 0, whatever the schema order.
  const std::vector<size_t> indices{1, 0};
  KeyColumns keys(*b.batch, indices);
  std::string first, second, third;
  EXPECT_TRUE(keys.tuple_key(0, first));
  EXPECT_TRUE(keys.tuple_key(1, second));
  EXPECT_FALSE(keys.tuple_key(2, third));
  EXPECT_EQ(first, second);  // (null, 1) twice: equal keys
  // Column 1 gives its index as eight little-endian bytes and a 0 marker for null, 9 bytes in all.
  // Column 0 gives eight index bytes and a 1 marker, which makes 18, and its encoded value is then
  // appended. The explicit length is needed because the literal contains zero bytes, at which a
  // plain C string would end.
  std::string expected("\1\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\1", 18);
  encode_key_value(b.batch->column(0), 0, expected);
  EXPECT_EQ(first, expected);
  EXPECT_NE(first, third);
}

// Both lists have two rows. The first array is null throughout; in the second, offsets 0 and 1
// with a true validity make row 0 the list [4]. A null list still gets a key part, the single zero
// marker, so the type is refused when a value has to be encoded and not when the KeyColumn is
// built.
TEST(TupleKey, KindsWithoutAKeyFailOnlyOnAValue) {
  auto nested_nulls = test::list_array({0, 0, 0}, {false, false}, fixed_array<int32_t>(TypeId::Int32, {}));
  auto nested = test::list_array({0, 1, 1}, {true, false}, fixed_array<int32_t>(TypeId::Int32, {4}));
  std::string out;
  KeyColumn(0, nested_nulls->view(), "tags").append_part(0, out);
  EXPECT_EQ(out, std::string(1, '\0'));
  try {
    KeyColumn(0, nested->view(), "tags").append_part(0, out);
    FAIL();
  } catch (const EngineError& error) {
    EXPECT_EQ(error.code(), ErrorCode::UnsupportedType);
    // rfind with position 0 can match at the very start alone, so the comparison is a prefix test
    // and leaves the rest of the message free.
    EXPECT_EQ(error.text().rfind("composite uniqueness for List", 0), 0u);
    EXPECT_EQ(error.column(), "tags");  // the message names the type alone
  }
}

// Builds a state with an empty store whose representation follows the kind: floats by bits, I64
// signed, U8 unsigned, and whatever remains, Nested included, as bytes. A fresh root account per
// call keeps the states of one test from sharing a budget.
DistinctColumnState distinct_state(ValueKindCode code) {
  ResourceAccount account = root_account(ResourceLimits{});
  ExactValueKind store_kind = code == ValueKindCode::F32 || code == ValueKindCode::F64 ? ExactValueKind::FloatBits
                              : code == ValueKindCode::I64                             ? ExactValueKind::Signed
                              : code == ValueKindCode::U8                              ? ExactValueKind::Unsigned
                                                                                       : ExactValueKind::Bytes;
  ExactStore store = new_exact_store(store_kind, account, std::nullopt, std::nullopt, CancelFlag());
  return DistinctColumnState{std::nullopt, std::nullopt, "c", ValueKind{code}, 0, account, std::move(store), false};
}

// Finishing moves the store out of the state, so a state can be counted once and not updated
// afterwards. Its other fields, such as saw_null, stay readable.
uint64_t distinct_count(DistinctColumnState& state) { return finish_exact_store(std::move(state.store)).distinct_count; }

TEST(DistinctColumn, ValuesByKindAndNullsAside) {
  DistinctColumnState f32 = distinct_state(ValueKindCode::F32);
  // Zero and negative zero compare equal as floats but differ in the sign bit. The store compares
  // bits, so three rows give two values.
  update_distinct_column(f32, fixed_array<float>(TypeId::Float32, {0.0f, -0.0f, 0.0f})->view(), 0);
  EXPECT_EQ(distinct_count(f32), 2u);
  EXPECT_FALSE(f32.saw_null);

  DistinctColumnState ints = distinct_state(ValueKindCode::I64);
  update_distinct_column(ints, fixed_array<int64_t>(TypeId::Int64, {1, 1})->view(), 0);
  // The last argument goes from 0 to 2 because the first batch held two rows. The null sets
  // saw_null without entering the store, so 1, 1 and null count as one distinct value.
  update_distinct_column(ints, fixed_array<int64_t>(TypeId::Int64, {std::nullopt})->view(), 2);
  EXPECT_TRUE(ints.saw_null);
  EXPECT_EQ(distinct_count(ints), 1u);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  DistinctColumnState f64 = distinct_state(ValueKindCode::F64);
  // NaN never equals itself, so a count by value would find three here. By bits the two equal
  // patterns merge and the negated one, with its sign bit flipped, stays apart.
  update_distinct_column(f64, fixed_array<double>(TypeId::Float64, {nan, nan, -nan})->view(), 0);
  EXPECT_EQ(distinct_count(f64), 2u);

  DistinctColumnState texts = distinct_state(ValueKindCode::Utf8View);
  // Arrow views keep strings of up to twelve bytes inline and refer to a buffer for longer ones.
  // Each form appears twice, so both must be compared by content for the count to be 2.
  update_distinct_column(texts, test::view_array(TypeId::Utf8View, {"a", "a value longer than twelve", "a",
                                                                    "a value longer than twelve"})->view(), 0);
  EXPECT_EQ(distinct_count(texts), 2u);

  arrow::DataType decimal = test::type_of(TypeId::Decimal128);
  decimal.precision = 10;
  DistinctColumnState decimals = distinct_state(ValueKindCode::Decimal128);
  update_distinct_column(decimals, fixed_array<__int128>(decimal, {-1, 1, -1})->view(), 0);
  EXPECT_EQ(distinct_count(decimals), 2u);

  DistinctColumnState flags = distinct_state(ValueKindCode::U8);
  // The state is created as U8 to get an unsigned store, since distinct_state would give Boolean a
  // bytes store. The kind is switched before the update, which then reads the array as booleans.
  flags.kind = ValueKind{ValueKindCode::Boolean};
  update_distinct_column(flags, test::bool_array({true, false, true})->view(), 0);
  EXPECT_EQ(distinct_count(flags), 2u);
}

TEST(DistinctColumn, NestedValuesAreUnsupported) {
  DistinctColumnState nested = distinct_state(ValueKindCode::Nested);
  // A null list needs no representation in the store, so it just sets saw_null and the unsupported
  // kind goes unnoticed.
  update_distinct_column(nested, test::list_array({0, 0}, {false}, fixed_array<int32_t>(TypeId::Int32, {}))->view(), 0);
  EXPECT_TRUE(nested.saw_null);
  try {
    // Equal offsets with a true validity make an empty list. It is still a value and not a null,
    // so it is refused.
    update_distinct_column(nested, test::list_array({0, 0}, {true}, fixed_array<int32_t>(TypeId::Int32, {}))->view(), 1);
    FAIL();
  } catch (const EngineError& error) {
    EXPECT_EQ(error.code(), ErrorCode::UnsupportedType);
    EXPECT_EQ(error.text().rfind("exact distinct for List", 0), 0u);
  }
}

// Two batches are folded into one state. "a" occurs twice in the first, and null once there and
// three times in the second, so null is the dominant value with 4 of 6 rows.
TEST(DominantValues, CountsEveryRowWithNullAsAValue) {
  DominantValueRule rule;
  rule.column = "c";
  DominantValueState state = make_dominant_value_state(rule, 1 << 20);
  // The map gets an eighth of the memory passed in: 1,048,576 / 8 = 131,072 bytes.
  EXPECT_EQ(state.budget, (1u << 20) / 8);
  update_dominant_values(state, test::utf8_array({"a", std::nullopt, "a"})->view());
  update_dominant_values(state, test::utf8_array({std::nullopt, std::nullopt, std::nullopt})->view());
  EXPECT_EQ(state.rows, 6u);
  EXPECT_EQ(state.counts.size(), 2u);
  EXPECT_EQ(state.largest_count(), 4u);
  // Null is counted under a one-byte key holding the zero marker, which keeps it apart from the
  // texts, whose keys begin with a marker of their own. Bytes are charged once per distinct key,
  // so six rows cost 67 + 57 = 124.
  EXPECT_EQ(state.counts.at(std::string(1, '\0')), 4u);
  // "a": marker, tag, u64 length, one byte = 11 bytes; null: 1 byte; each key + 56.
  EXPECT_EQ(state.charged, 11u + 56u + 1u + 56u);
}

TEST(DominantValues, TheMapStaysWithinItsBudget) {
  DominantValueRule rule;
  DominantValueState state = make_dominant_value_state(rule, 800);
  // A 35-byte text makes a 45-byte key, charged 101 bytes against a budget of 100.
  try {
    update_dominant_values(state, test::utf8_array({std::string(35, 'x')})->view());
    FAIL();
  } catch (const EngineError& error) {
    EXPECT_EQ(error.code(), ErrorCode::ResourceLimit);
    EXPECT_EQ(error.resource(), "dominant_value_map");
    EXPECT_EQ(error.requested(), 101u);
    EXPECT_EQ(error.used(), 101u);
    EXPECT_EQ(error.limit(), 100u);
  }
  // The charge is added before it is compared with the budget and is not taken back on refusal,
  // which is why the error reports 101 as used as well as requested.
  EXPECT_EQ(state.charged, 101u);
}

// Many keys, each met a random number of times and longer than the records' alignment would hide, against a map.
TEST(DominantValues, CountsAsAMapDoes) {
  // Fixed seeds for the hash and the generator make a failure repeatable.
  DominantCounts counts(HashSeed(7));
  std::map<std::string, uint64_t> expected;
  std::mt19937_64 random(5);
  // The callback passed to add runs when a key is met for the first time, so reaching this one
  // means that a known key was not found.
  const auto refuse = [](std::string_view) { FAIL() << "a key counted already was admitted again"; };
  for (int i = 0; i < 20000; ++i) {
    // Lengths run from 1 to 40, about 500 draws for each. A one-byte key has four possible values
    // and so recurs over a hundred times, while a 40-byte key hardly ever does.
    std::string key(1 + random() % 40, '\0');
    for (char& c : key) c = static_cast<char>(random() % 4);  // short keys repeat, long ones rarely
    const bool known = expected.count(key) != 0;
    bool admitted = false;
    if (known) {
      counts.add(key, refuse);
    } else {
      counts.add(key, [&](std::string_view k) { admitted = k == key; });
    }
    EXPECT_EQ(admitted, !known);
    ++expected[key];
  }
  ASSERT_EQ(counts.size(), expected.size());
  uint64_t largest = 0;
  for (const auto& [key, count] : expected) {
    EXPECT_EQ(counts.at(key), count);
    largest = std::max(largest, count);
  }
  EXPECT_EQ(counts.largest(), largest);
  // No drawn key is longer than 40 bytes, so 41 zero bytes cannot have been counted. The shared
  // zero prefix also checks that length takes part in the comparison.
  EXPECT_THROW(counts.at(std::string(41, '\0')), std::out_of_range);
  // A key its admission refuses is not counted.
  EXPECT_THROW(counts.add("new", [](std::string_view) { throw EngineError::cancelled(); }), EngineError);
  // The exception thrown by the callback passes through add and leaves no entry behind. "new"
  // cannot be one of the drawn keys, whose bytes are all below 4.
  EXPECT_EQ(counts.size(), expected.size());
}

// Keys whose hashes under a known secret all name one slot flood counts hashed under it; a state's counts draw a
// secret of their own, under which the same keys cost what random ones do.
TEST(DominantValues, CraftedKeysCostWhatRandomOnesDo) {
  // 1,024 keys fill a table of 2,048 slots: 11 bits name the slot.
  constexpr size_t distinct = 1024, repeats = 8;
  const auto crafted = test::crafted_keys(
      distinct, 11, [](uint64_t i) { return "\x01value " + std::to_string(i); },
      [](const std::string& key) { return hash_bytes(key, test::kKnownSeed); });
  std::vector<std::string> plain;
  // The shift binds tighter than the or, and i stays below 1,024, so the numbers are 2^30 + i and
  // all differ: i = 5 gives 1073741829. The prefix matches that of the crafted keys, so the two
  // sets differ in their numbers alone.
  for (size_t i = 0; i < distinct; ++i) plain.push_back("\x01value " + std::to_string(1u << 30 | i));
  const auto probes = [&](DominantCounts& counts, const std::vector<std::string>& keys) {
    return test::probes_of([&] {
      // Walks the whole key set eight times, 8,192 adds in all, so that lookups of known keys
      // weigh more than first insertions.
      for (size_t row = 0; row < distinct * repeats; ++row) counts.add(keys[row % distinct], [](std::string_view) {});
      EXPECT_EQ(counts.size(), distinct);
      counts = DominantCounts(HashSeed(1));  // the table reports its probes when it goes
    });
  };
  DominantCounts known(test::kKnownSeed);
  // The bound is 1,024 * 1,024 / 4 = 262,144 probes, 32 per add on average. It grows with the
  // square of the key count, and reaching it shows that the crafted keys do collide under the
  // known seed.
  EXPECT_GT(probes(known, crafted), distinct * distinct / 4);
  DominantValueState random_keys = make_dominant_value_state(DominantValueRule{}, 1 << 30);
  const uint64_t plain_probes = probes(random_keys.counts, plain);
  // At least one probe per add shows that the counter works before its figure is used as the
  // baseline below.
  EXPECT_GE(plain_probes, distinct * repeats);
  DominantValueState crafted_keys = make_dominant_value_state(DominantValueRule{}, 1 << 30);
  EXPECT_LT(probes(crafted_keys.counts, crafted), 2 * plain_probes);
}

}  // namespace
}  // namespace qv
