/*
 * Compares the texts of schema_difference and field_difference with exact expected strings. Small
 * builders make the fields and schemas, and a table pairs a left and a right schema with the note
 * that must name their first difference, or with an empty note when they count as equal. Each row
 * also asks equal_schemas the same question, so the note and equality cannot drift apart. A second
 * test compares two single fields under a label chosen by the caller, where the fields' own names
 * play no part.
 */
#include "arrow/schema_difference.h"

#include <gtest/gtest.h>

#include <memory>

namespace qv::arrow {
namespace {

// Sets only the type id, so a nested or dictionary type still needs its children or value type
// filled in by the caller.
Field field(std::string name, TypeId id, bool nullable = true, Metadata metadata = {}) {
  Field f;
  f.name = std::move(name);
  f.type.id = id;
  f.nullable = nullable;
  f.metadata = std::move(metadata);
  return f;
}

Schema schema(std::vector<Field> fields, Metadata metadata = {}) { return Schema{std::move(fields), std::move(metadata)}; }

TEST(SchemaDifference, NamesTheFirstFieldThatDiffersAndHow) {
  const Field id = field("id", TypeId::Int64);
  const Field text = field("s", TypeId::Utf8);
  const Field other = field("t", TypeId::Utf8);
  Field list = field("l", TypeId::List);
  list.type.children = {field("item", TypeId::Int32)};
  // The copy has its own children: renaming the element here must leave list as it was, or the
  // nested type row would compare two equal fields.
  Field renamed_element = list;
  renamed_element.type.children[0].name = "element";
  Field dictionary = field("d", TypeId::Dictionary);
  // Only the value type is set. The expected text Dictionary(Int32, Utf8) therefore relies on
  // Int32 being the index type of a fresh DataType.
  dictionary.type.dictionary = std::make_shared<const DataType>(DataType{TypeId::Utf8});
  Field ordered = dictionary;
  ordered.type.dictionary_ordered = true;
  const Metadata pandas = {{"pandas", "{}"}};
  // The left schema is reported as before and the right one as after. An empty note means that the
  // two are equal under the given with_metadata.
  struct Case {
    const char* what;
    Schema left;
    Schema right;
    bool with_metadata;
    std::string note;
  };
  // When names differ at a position, a field present on both sides is reported as moved before a
  // rename is considered. With id, t, s against id, s, position 1 holds t and s; t is missing on
  // the right, but s sits at 2 on the left, so the note says that s moved from 2 to 1. Only when
  // neither name occurs on the other side, as with s against t, is it a rename.
  const Case cases[] = {
      {"equal", schema({id, text}, pandas), schema({id, text}, pandas), true, ""},
      {"metadata not compared", schema({id}, pandas), schema({field("id", TypeId::Int64, true, pandas)}), false, ""},
      {"type", schema({id, text}), schema({id, field("s", TypeId::Utf8View)}), false,
       R"(field 1 "s" is Utf8 in before and Utf8View in after)"},
      {"nested type", schema({list}), schema({renamed_element}), false,
       R"(field 0 "l" is List(Int32) in before and List(Int32, field: 'element') in after)"},
      {"a flag the text does not show", schema({dictionary}), schema({ordered}), false,
       R"(field 0 "d" differs in a type parameter that its text Dictionary(Int32, Utf8) does not show)"},
      {"nullability", schema({id, text}), schema({id, field("s", TypeId::Utf8, false)}), false,
       R"(field 1 "s" is nullable in before and non-null in after)"},
      {"moved forward", schema({id, text}), schema({text, id}), false,
       R"(field "id" is at position 0 in before and 1 in after)"},
      {"moved back past a new field", schema({id, text}), schema({other, id, text}), false,
       R"(field "id" is at position 0 in before and 1 in after)"},
      {"a field the right lacks moves the rest", schema({id, other, text}), schema({id, text}), false,
       R"(field "s" is at position 2 in before and 1 in after)"},
      {"renamed", schema({id, text}), schema({id, other}), false, R"(field 1 is "s" in before and "t" in after)"},
      {"one more on the right", schema({id}), schema({id, text}), false, R"(field 1 "s" is in after only)"},
      {"one more on the left", schema({id, text}), schema({id}), false, R"(field 1 "s" is in before only)"},
      {"the first difference wins", schema({id, text}), schema({field("id", TypeId::Int32), other}), false,
       R"(field 0 "id" is Int64 in before and Int32 in after)"},
      {"field metadata", schema({id}), schema({field("id", TypeId::Int64, true, {{"unit", "m"}})}), true,
       R"(field 0 "id" has metadata key "unit" in after only)"},
      {"field metadata values", schema({field("id", TypeId::Int64, true, {{"a", "1"}, {"unit", "m"}})}),
       schema({field("id", TypeId::Int64, true, {{"a", "1"}, {"unit", "km"}})}), true,
       R"(field 0 "id" has different values for metadata key "unit")"},
      {"schema metadata", schema({id}, pandas), schema({id}), true,
       R"(the schema has metadata key "pandas" in before only)"},
      {"the first key in order", schema({id}, {{"b", "1"}, {"c", "1"}}), schema({id}, {{"a", "1"}, {"c", "2"}}), true,
       R"(the schema has metadata key "a" in after only)"},
      {"names are quoted", schema({field("a\"b\n", TypeId::Int8)}), schema({field("a\"b\n", TypeId::Int16)}), false,
       R"(field 0 "a\"b\n" is Int8 in before and Int16 in after)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(schema_difference(c.left, c.right, {"before", "after"}, c.with_metadata), c.note);
    // Whatever equality sees, the note sees.
    EXPECT_EQ(c.note.empty(), equal_schemas(c.left, c.right, c.with_metadata));
  }
}

// The label goes into the note as given, without added quotes, and id against key is no difference
// in itself: the first pair is reported for its types alone.
TEST(SchemaDifference, FieldsThatStandForEachOther) {
  const SchemaSides sides{"train", "test"};
  EXPECT_EQ(field_difference(field("id", TypeId::Int64), field("key", TypeId::Int32), "key 0 \"id\"", sides, false),
            "key 0 \"id\" is Int64 in train and Int32 in test");
  EXPECT_EQ(field_difference(field("id", TypeId::Int64, false), field("id", TypeId::Int64), "key 1", sides, false),
            "key 1 is non-null in train and nullable in test");
  // The metadata differs, but the last argument turns that comparison off, so the result is empty.
  EXPECT_EQ(field_difference(field("id", TypeId::Int64), field("id", TypeId::Int64, true, {{"k", "v"}}), "key 0",
                             sides, false),
            "");
}

}  // namespace
}  // namespace qv::arrow
