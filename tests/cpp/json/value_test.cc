#include "json/value.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/canonical.h"
#include "json/reader.h"
#include "json/writer.h"

namespace qv {
namespace {

// Texts on both sides of what a value holds inside itself (14 bytes), as strings, numbers and names.
const std::string k14 = "abcdefghijklmn";
const std::string k15 = "abcdefghijklmno";

std::vector<std::string> names_of(const JsonValue& object) {
  std::vector<std::string> names;
  for (const auto& [name, member] : object.as_object()) names.emplace_back(name);
  return names;
}

TEST(JsonValue, AParsedDocumentReadsLikeTheSameDocumentBuilt) {
  const std::string text = "{\"" + k15 + "\": [\"" + k14 + "\", \"" + k15 + "\", 123456789012345, 12345678901234,"
                           " {}, [], null, true, false],\n \"" + k14 + "\": {\"b\": -0, \"a\": 1e3}, \"\": \"\"}";
  const JsonValue parsed = parse_json(text);

  JsonValue built = JsonValue::object();
  JsonValue inner = JsonValue::object();
  inner.set("b", JsonValue::number_text("-0"));
  inner.set("a", JsonValue::number_text("1e3"));
  built.set(k14, inner);
  built.set("", JsonValue::string(""));
  built.set(k15, JsonValue::array({JsonValue::string(k14), JsonValue::string(k15),
                                   JsonValue::number(uint64_t{123456789012345}),
                                   JsonValue::number(int64_t{12345678901234}), JsonValue::object(),
                                   JsonValue::array(), JsonValue::null(), JsonValue::boolean(true),
                                   JsonValue::boolean(false)}));
  EXPECT_EQ(parsed, built);
  EXPECT_EQ(write_json_text(parsed), write_json_text(built));
  EXPECT_EQ(canonical_json_bytes(parsed), canonical_json_bytes(built));
  EXPECT_EQ(names_of(parsed), (std::vector<std::string>{"", k14, k15}));
  EXPECT_EQ(parsed.find(k15)->as_array()[1].as_string(), k15);
  EXPECT_EQ(parsed.find(k15)->as_array()[2].number_text(), "123456789012345");
  EXPECT_EQ(parsed.find(k14)->find("a")->number_text(), "1e3");
  EXPECT_EQ(parsed.find("missing"), nullptr);
  EXPECT_EQ(parsed.find(k15)->find("a"), nullptr);  // not an object: nothing to find
  EXPECT_TRUE(parsed.find(k15)->as_object().empty());
  EXPECT_TRUE(parsed.find(k14)->as_array().empty());
  // Numbers compare as written.
  EXPECT_FALSE(parse_json("1.0") == parse_json("1"));
}

TEST(JsonValue, MembersInByteOrderOfTheirNamesAndTheLastOfARepeatKept) {
  // Names that differ in length, in a byte above 0x7F, and a long repeated name; written out of order.
  const JsonValue parsed = parse_json("{\"b\": 1, \"\xc3\xa9\": 2, \"ab\": 3, \"" + k15 + "\": 4, \"a\": 5, \"" +
                                      k15 + "\": 6, \"b\": 7, \"A\": 8, \"b\": 9}");
  EXPECT_EQ(names_of(parsed), (std::vector<std::string>{"A", "a", "ab", k15, "b", "\xc3\xa9"}));
  EXPECT_EQ(parsed.find("b")->number_text(), "9");
  EXPECT_EQ(parsed.find(k15)->number_text(), "6");
  // The same through set, which keeps the names ordered as they come in, and from all members at once.
  JsonValue built = JsonValue::object();
  std::vector<JsonMember> members;
  for (const auto& [name, value] : std::vector<std::pair<std::string, int64_t>>{
           {"b", 1}, {"\xc3\xa9", 2}, {"ab", 3}, {k15, 4}, {"a", 5}, {k15, 6}, {"b", 7}, {"A", 8}, {"b", 9}}) {
    built.set(name, JsonValue::number(value));
    members.emplace_back(name, JsonValue::number(value));
  }
  EXPECT_EQ(built, parsed);
  EXPECT_EQ(JsonValue::object(std::move(members)), parsed);
}

TEST(JsonValue, ChangingAParsedValueLeavesEveryOtherCopyAsItWas) {
  const std::string text = "{\"list\": [1, \"" + k15 + "\", {\"deep\": [2]}], \"" + k15 + "\": {\"x\": 1}}";
  const JsonValue original = parse_json(text);
  JsonValue changed = original;
  changed.set("added", JsonValue::string(k15));
  changed.mutable_find("list")->mutable_array()[2].mutable_find("deep")->push_back(JsonValue::number(uint64_t{3}));
  changed.mutable_find(k15)->set("x", JsonValue::null());
  EXPECT_TRUE(changed.erase("list"));
  EXPECT_FALSE(changed.erase("list"));
  EXPECT_EQ(write_json_text(original), write_json_text(parse_json(text)));
  EXPECT_EQ(write_json_text(changed), "{\"" + k15 + "\":{\"x\":null},\"added\":\"" + k15 + "\"}");

  // A name or value handed to set that lives in the object itself survives the object's change of form.
  JsonValue self = parse_json("{\"" + k15 + "\": \"" + k15 + "!\"}");
  const JsonMember& first = self.as_object()[0];
  self.set(first.name(), JsonValue(first.value()));
  self.set(self.find(k15)->as_string(), JsonValue::boolean(true));
  EXPECT_EQ(write_json_text(self), "{\"" + k15 + "\":\"" + k15 + "!\",\"" + k15 + "!\":true}");

  // Taking an element out of an array in place of the array itself.
  JsonValue array = parse_json("[[\"" + k15 + "\"], 2]");
  array = std::move(array.mutable_array()[0]);
  EXPECT_EQ(write_json_text(array), "[\"" + k15 + "\"]");
  JsonValue& same = array;
  array = std::move(same);
  EXPECT_EQ(write_json_text(array), "[\"" + k15 + "\"]");
}

TEST(JsonValue, APartCopiedOutOfADocumentOutlivesIt) {
  JsonValue part;
  JsonValue text;
  {
    const JsonValue document = parse_json("{\"a\": {\"b\": [\"" + k15 + "\", {\"" + k15 + "\": 1}]}, \"t\": \"" +
                                          k15 + "\"}");
    part = *document.find("a");
    text = *document.find("t");
  }
  EXPECT_EQ(write_json_text(part), "{\"b\":[\"" + k15 + "\",{\"" + k15 + "\":1}]}");
  EXPECT_EQ(text.as_string(), k15);
  const JsonValue again = part;
  EXPECT_EQ(again, part);
}

}  // namespace
}  // namespace qv
