/*
 * Imports hand-built ArrowSchema trees and compares the outcome with exact text: the display text
 * of the imported type, or the error text when the schema is malformed. Two helpers take over a
 * raw schema, import it and release it, so the tests only build trees and state results. Building
 * a parent copies the child structures into it and passes on their ownership, so a schema that was
 * nested or handed to a helper must not be used again. The last test imports a whole record batch
 * schema and checks how equality treats metadata and nullability.
 */
#include "arrow/schema_import.h"

#include <gtest/gtest.h>

#include "arrow/c_owner.h"
#include "arrow/display_text.h"
#include "base/error.h"
#include "c_structs.h"

namespace qv::arrow {
namespace {

using testing::schema;

// The owner takes the structure out of the by-value parameter and releases the whole tree on
// return, also when the import throws. The caller's variable keeps stale pointers, so each built
// schema may be passed only once.
std::string text_of(ArrowSchema raw) {
  OwnedSchema owned(&raw);
  return display_text(import_field(*owned.get()).type);
}

// Returns "no error" when the import succeeds, so a schema that is wrongly accepted shows up as a
// plain text mismatch. Exceptions other than EngineError pass through and fail the test.
std::string error_of(ArrowSchema raw) {
  OwnedSchema owned(&raw);
  try {
    import_field(*owned.get());
  } catch (const EngineError& error) {
    // A non-fatal check, so the text is still returned and compared when the code is wrong.
    EXPECT_EQ(error.code(), ErrorCode::Arrow);
    return error.text();
  }
  return "no error";
}

TEST(SchemaImport, EveryLeafFormat) {
  // A decimal without a third number is 128 bits wide: "d:10,2" gives Decimal128(10, 2), while
  // "d:5,-1,32" gives Decimal32(5, -1) and shows that the scale may be negative. The text after
  // the colon of a timestamp is its time zone, and "tss:" has none, so none is printed. Non-ASCII
  // characters are written as UTF-8 bytes, which keeps the expected text independent of the source
  // encoding.
  const std::pair<const char*, const char*> cases[] = {
      {"n", "Null"}, {"b", "Boolean"}, {"c", "Int8"}, {"C", "UInt8"}, {"s", "Int16"}, {"S", "UInt16"},
      {"i", "Int32"}, {"I", "UInt32"}, {"l", "Int64"}, {"L", "UInt64"}, {"e", "Float16"}, {"f", "Float32"},
      {"g", "Float64"}, {"z", "Binary"}, {"Z", "LargeBinary"}, {"vz", "BinaryView"}, {"u", "Utf8"},
      {"U", "LargeUtf8"}, {"vu", "Utf8View"}, {"w:16", "FixedSizeBinary(16)"}, {"d:10,2", "Decimal128(10, 2)"},
      {"d:5,-1,32", "Decimal32(5, -1)"}, {"d:18,3,64", "Decimal64(18, 3)"}, {"d:76,0,256", "Decimal256(76, 0)"},
      {"tdD", "Date32"}, {"tdm", "Date64"}, {"tts", "Time32(s)"}, {"ttm", "Time32(ms)"},
      {"ttu", "Time64(\xC2\xB5s)"}, {"ttn", "Time64(ns)"}, {"tss:", "Timestamp(s)"},
      {"tsu:UTC", "Timestamp(\xC2\xB5s, \"UTC\")"}, {"tsn:Asia/T\xC5\x8Dky\xC5\x8D", "Timestamp(ns, \"Asia/T\xC5\x8Dky\xC5\x8D\")"},
      {"tsm:a\"b", "Timestamp(ms, \"a\\\"b\")"}, {"tDs", "Duration(s)"}, {"tDn", "Duration(ns)"},
      {"tiM", "Interval(YearMonth)"}, {"tiD", "Interval(DayTime)"}, {"tin", "Interval(MonthDayNano)"},
  };
  for (const auto& [format, expected] : cases) {
    SCOPED_TRACE(format);
    EXPECT_EQ(text_of(schema(format, "x")), expected);
  }
}

// The text mentions only what departs from the usual: a nullable child prints nothing extra, a
// non-null one is marked, and a list child's name appears only when it is not "item".
TEST(SchemaImport, NestedTypesFieldsAndFlags) {
  EXPECT_EQ(text_of(schema("+l", "x", {schema("l", "item")})), "List(Int64)");
  EXPECT_EQ(text_of(schema("+L", "x", {schema("u", "element", {}, 0)})), "LargeList(non-null Utf8, field: 'element')");
  EXPECT_EQ(text_of(schema("+vl", "x", {schema("i", "item")})), "ListView(Int32)");
  EXPECT_EQ(text_of(schema("+w:3", "x", {schema("f", "item")})), "FixedSizeList(3 x Float32)");
  EXPECT_EQ(text_of(schema("+s", "x", {schema("i", "a"), schema("u", "b", {}, 0)})),
            "Struct(\"a\": Int32, \"b\": non-null Utf8)");
  EXPECT_EQ(text_of(schema("+s", "x")), "Struct()");
  // Passing flags replaces the builder's default, so the nullable flag is repeated next to the
  // sorted one. The entries and the keys pass 0 to become non-null.
  EXPECT_EQ(text_of(schema("+m", "x", {schema("+s", "entries", {schema("u", "keys", {}, 0), schema("l", "values")}, 0)},
                           ARROW_FLAG_NULLABLE | ARROW_FLAG_MAP_KEYS_SORTED)),
            "Map(\"entries\": non-null Struct(\"keys\": non-null Utf8, \"values\": Int64), sorted)");
  // An empty id list is valid as long as there are no children either.
  EXPECT_EQ(text_of(schema("+us:", "x")), "Union(Sparse)");
  // Type ids pair with the children in order, 5 with a and 9 with b, and need not start at 0 or be
  // consecutive.
  EXPECT_EQ(text_of(schema("+ud:5,9", "x", {schema("l", "a"), schema("u", "b")})),
            "Union(Dense, 5: (\"a\": Int64), 9: (\"b\": Utf8))");
  EXPECT_EQ(text_of(schema("+r", "x", {schema("s", "run_ends", {}, 0), schema("g", "values")})),
            "RunEndEncoded(\"run_ends\": non-null Int16, \"values\": Float64)");
  // The format of the outer schema is the index type; the value type comes from the attached
  // dictionary schema.
  EXPECT_EQ(text_of(schema("c", "x", {}, ARROW_FLAG_NULLABLE, schema("u", ""))), "Dictionary(Int8, Utf8)");
}

TEST(SchemaImport, MetadataIsSortedAndLastValueWins) {
  // int32 count, then (int32 length, bytes) for each key and value.
  std::string encoded;
  // Copies the integer in native byte order, which is what the C data interface prescribes for
  // metadata.
  auto put_int = [&](int32_t v) { encoded.append(reinterpret_cast<const char*>(&v), 4); };
  auto put_text = [&](const std::string& t) { put_int(static_cast<int32_t>(t.size())); encoded += t; };
  // The count is of key and value pairs, so 3 stands before six strings. Key b comes twice, with 2
  // and then 3, and must end up as 3, listed after a.
  put_int(3);
  put_text("b"), put_text("2"), put_text("a"), put_text("1"), put_text("b"), put_text("3");
  ArrowSchema child = schema("i", "item");
  // The schema only borrows this pointer, so encoded has to live until the import is done. It is
  // set before the child goes into the list, because the list stores a copy of the structure.
  child.metadata = encoded.data();
  ArrowSchema list = schema("+l", "x", {child});
  EXPECT_EQ(text_of(list), "List(Int32, metadata: {\"a\": \"1\", \"b\": \"3\"})");
}

TEST(SchemaImport, RefusesMalformedSchemas) {
  struct Case {
    const char* what;
    // A function rather than a finished schema, so each tree is built when its row runs and goes
    // straight to error_of, which releases it.
    std::function<ArrowSchema()> make;
    std::string message;
  };
  // Several rows sit just outside a limit: precision 19 for Decimal64, 77 for Decimal256, union id
  // 128. Each message ends with the path to the field, nested names joined by a dot. A name that
  // is not UTF-8 appears twice, with its raw byte as \xc3 in the found value and as the
  // replacement character in the path.
  const Case cases[] = {
      {"unknown format", [] { return schema("q", "x"); },
       "import schema: expected a format string of the Arrow C data interface, found \"q\" at \"x\""},
      {"decimal bit width", [] { return schema("d:5,2,48", "x"); },
       "import schema: expected a format string of the Arrow C data interface, found \"d:5,2,48\" at \"x\""},
      {"decimal precision too wide", [] { return schema("d:300,2", "x"); },
       "import schema: expected a Decimal128 precision from 1 to 38, found \"d:300,2\" at \"x\""},
      {"decimal precision zero", [] { return schema("d:0,0,32", "x"); },
       "import schema: expected a Decimal32 precision from 1 to 9, found \"d:0,0,32\" at \"x\""},
      {"decimal64 precision", [] { return schema("d:19,0,64", "x"); },
       "import schema: expected a Decimal64 precision from 1 to 18, found \"d:19,0,64\" at \"x\""},
      {"decimal256 precision", [] { return schema("d:77,0,256", "x"); },
       "import schema: expected a Decimal256 precision from 1 to 76, found \"d:77,0,256\" at \"x\""},
      {"bad number", [] { return schema("w:1x", "x"); },
       "import schema: expected a format string of the Arrow C data interface, found \"w:1x\" at \"x\""},
      {"list without child", [] { return schema("+l", "x"); },
       "import schema: expected 1 child for format \"+l\", found 0 at \"x\""},
      {"leaf with child", [] { return schema("i", "x", {schema("i", "y")}); },
       "import schema: expected 0 children for format \"i\", found 1 at \"x\""},
      {"union ids and children", [] { return schema("+us:1,2", "x", {schema("i", "a")}); },
       "import schema: expected 2 children for format \"+us:1,2\", found 1 at \"x\""},
      {"union id range", [] { return schema("+us:128", "x", {schema("i", "a")}); },
       "import schema: expected union type ids from 0 to 127, found \"+us:128\" at \"x\""},
      {"map entries", [] { return schema("+m", "x", {schema("i", "entries")}); },
       "import schema: expected map entries as a struct of two fields, found another entries type at \"x\""},
      {"run ends type", [] { return schema("+r", "x", {schema("u", "run_ends"), schema("i", "values")}); },
       "import schema: expected run ends of type Int16, Int32 or Int64, found another run-ends type at \"x\""},
      {"dictionary index", [] { return schema("u", "x", {}, ARROW_FLAG_NULLABLE, schema("u", "")); },
       "import schema: expected an integer index type for a dictionary, found format \"u\" at \"x\""},
      {"name not UTF-8", [] { return schema("i", "id\xc3"); },
       "import schema: expected a field name in UTF-8, found \"id\\xc3\" at \"id\\u{fffd}\""},
      {"nested name not UTF-8", [] { return schema("+l", "x", {schema("i", "\xff")}); },
       "import schema: expected a field name in UTF-8, found \"\\xff\" at \"x\".\"\\u{fffd}\""},
      {"released child",
       [] {
         ArrowSchema s = schema("+l", "x", {schema("i", "item")});
         // This frees the child's storage and clears its release pointer but leaves the structure
         // in place. The parent later deletes it without releasing it a second time.
         s.children[0]->release(s.children[0]);
         return s;
       },
       "import schema: expected a live schema, found a released one for child 0 at \"x\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error_of(c.make()), c.message);
  }
}

TEST(SchemaImport, RefusesNestingPastTheLimit) {
  ArrowSchema deep = schema("i", "item");
  // Wrapping the leaf kMaxTypeDepth times gives one level more than the limit, since the leaf
  // counts too. The loop below starts at 1 and so ends exactly on the limit.
  for (int level = 0; level < kMaxTypeDepth; ++level) deep = schema("+l", "item", {deep});
  // Only the start of the message is compared, which leaves out the found depth and the long path.
  EXPECT_EQ(error_of(deep).substr(0, 58), "import schema: expected at most 64 levels of nesting, foun");
  ArrowSchema ok = schema("i", "item");
  for (int level = 1; level < kMaxTypeDepth; ++level) ok = schema("+l", "item", {ok});
  EXPECT_EQ(text_of(ok).substr(0, 10), "List(List(");
}

TEST(SchemaImport, RecordBatchSchema) {
  ArrowSchema raw = schema("+s", "", {schema("l", "a", {}, 0), schema("u", "b")});
  OwnedSchema owned(&raw);
  const Schema imported = import_schema(*owned.get());
  ASSERT_EQ(imported.fields.size(), 2u);
  EXPECT_EQ(imported.fields[0].name, "a");
  EXPECT_FALSE(imported.fields[0].nullable);
  EXPECT_TRUE(imported.fields[1].nullable);

  // Built again from scratch, so equality has to compare contents and not shared storage.
  ArrowSchema other = schema("+s", "", {schema("l", "a", {}, 0), schema("u", "b")});
  OwnedSchema other_owned(&other);
  Schema copy = import_schema(*other_owned.get());
  EXPECT_TRUE(equal_schemas(imported, copy, true));
  copy.fields[1].metadata = {{"k", "v"}};
  EXPECT_FALSE(equal_schemas(imported, copy, true));
  EXPECT_TRUE(equal_schemas(imported, copy, false));
  // The metadata still differs from the step before, so the comparison without metadata isolates
  // nullability.
  copy.fields[1].nullable = false;
  EXPECT_FALSE(equal_schemas(imported, copy, false));

  // A valid field type, but a record batch needs a struct at the root. There is no field name to
  // point to, so the message says "at the schema root".
  ArrowSchema not_struct = schema("i", "");
  OwnedSchema not_struct_owned(&not_struct);
  try {
    import_schema(*not_struct_owned.get());
    FAIL();
  } catch (const EngineError& error) {
    EXPECT_EQ(error.text(),
              "import schema: expected a struct schema (format \"+s\") for a record batch, found format \"i\" at the "
              "schema root");
  }
}

}  // namespace
}  // namespace qv::arrow
