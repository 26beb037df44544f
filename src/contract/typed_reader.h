// The typed reader: JSON values into typed records, with the fixed message forms of reader_messages.h.
//
// A record is declared, not hand-written: a RecordReader<T> holds the record's name and its members in declaration
// order, each with a name, a presence and a reader. From that one declaration it reads
//   - the object form: members visited in the byte order of their names (the order of JsonValue objects); an
//     undeclared name fails at once ("unknown field"); the first failing member ends the read; after the last
//     member the first missing required member, in declaration order, fails ("missing field");
//   - the array form: element i is member i; an array that ends before a member without a default fails with
//     "invalid length i, expected struct X with N elements" (defaulted members may be left off the end, optional
//     ones may not); surplus elements fail afterwards with "invalid length len, expected fewer elements in array";
//   - any other value: "invalid type: {found}, expected struct X".
// Presence: a Required member must be present (null goes to its reader); an Optional member given as null is
// absent, exactly as if missing; a Defaulted member takes the record's default when missing and refuses null
// through its reader like any other value. Defaults live in T's default member initialisers.
//
// Readers are plain callables `(const JsonValue&) -> value` that throw ReaderError; they never see a path.
// Declarations are built once (function-local statics) and are immutable, so reading is thread-safe. Records
// nest through their readers; the depth is bounded by the JSON reader's nesting limit.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "contract/reader_messages.h"
#include "json/value.h"

namespace qv {

enum class Presence : uint8_t { Required, Optional, Defaulted };

template <class T>
struct MemberDecl {
  std::string_view name;
  Presence presence;
  std::function<void(const JsonValue&, T&)> read;
};

//! Declares member `name` of T stored in `field`, read by `reader` (any callable JsonValue -> value assignable to
//! the field).
template <class T, class F, class Reader>
MemberDecl<T> member(std::string_view name, Presence presence, F T::*field, Reader reader) {
  return {name, presence, [field, reader](const JsonValue& value, T& out) { out.*field = reader(value); }};
}

//! Concatenates member declaration lists.
template <class R>
std::vector<MemberDecl<R>> concat_members(std::initializer_list<std::vector<MemberDecl<R>>> parts) {
  std::vector<MemberDecl<R>> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

template <class T>
class RecordReader {
 public:
  //! `record_name` gives the texts "struct {name}" and "struct {name} with N elements".
  RecordReader(std::string_view record_name, std::vector<MemberDecl<T>> members)
      : members_(std::move(members)) {
    // Presence is tracked in one 64-bit mask; a declaration with more members is a programming error.
    if (members_.size() > 64) std::abort();
    type_text_ = "struct " + std::string(record_name);
    length_text_ = type_text_ + " with " + std::to_string(members_.size()) +
                   (members_.size() == 1 ? " element" : " elements");
    std::vector<std::string_view> names;
    for (const auto& m : members_) names.push_back(m.name);
    member_list_ = expectation_list(names);
  }

  T read(const JsonValue& value) const {
    if (value.is_object()) return read_object(value.as_object());
    if (value.is_array()) return read_array(value.as_array());
    reader_fail(invalid_type_message(describe_value(value), type_text_));
  }

  const std::string& type_text() const { return type_text_; }
  const std::string& length_text() const { return length_text_; }
  const std::string& member_list() const { return member_list_; }

 private:
  T read_object(const JsonValue::Object& object) const {
    T out{};
    uint64_t seen = 0;  // bit i: member i was present
    for (const auto& [name, value] : object) {
      size_t index = find(name);
      if (index == members_.size()) reader_fail(unknown_field_message(name, member_list_));
      seen |= uint64_t{1} << index;
      const MemberDecl<T>& m = members_[index];
      if (m.presence == Presence::Optional && value.is_null()) continue;
      m.read(value, out);
    }
    for (size_t i = 0; i < members_.size(); ++i) {
      if (members_[i].presence == Presence::Required && (seen & (uint64_t{1} << i)) == 0) {
        reader_fail(missing_field_message(members_[i].name));
      }
    }
    return out;
  }

  T read_array(JsonValue::Items items) const {
    T out{};
    for (size_t i = 0; i < members_.size(); ++i) {
      const MemberDecl<T>& m = members_[i];
      if (i >= items.size()) {
        if (m.presence == Presence::Defaulted) continue;
        reader_fail(invalid_length_message(i, length_text_));
      }
      if (m.presence == Presence::Optional && items[i].is_null()) continue;
      m.read(items[i], out);
    }
    if (items.size() > members_.size()) reader_fail(invalid_length_message(items.size(), kExpectFewerElements));
    return out;
  }

  size_t find(std::string_view name) const {
    for (size_t i = 0; i < members_.size(); ++i) {
      if (members_[i].name == name) return i;
    }
    return members_.size();
  }

  std::vector<MemberDecl<T>> members_;
  std::string type_text_;
  std::string length_text_;
  std::string member_list_;
};

// Scalars. Each refuses a value of the wrong JSON kind with "invalid type: {found}, expected {its text}".

//! true or false ("a boolean").
bool read_bool(const JsonValue& value);
//! A JSON string, as written ("a string").
std::string read_string(const JsonValue& value);
//! A plain digit run within 64 bits; any other number is "invalid number" ("u64").
uint64_t read_u64(const JsonValue& value);
//! Any number, nearest double; beyond the range an infinity ("f64").
double read_f64(const JsonValue& value);
//! Any JSON value, kept as it is (literals).
inline JsonValue read_any(const JsonValue& value) { return value; }

//! A JSON array read element by element ("a sequence").
template <class Reader>
auto read_list(const JsonValue& value, const Reader& reader) {
  using Element = decltype(reader(value));
  if (!value.is_array()) reader_fail(invalid_type_message(describe_value(value), kExpectSequence));
  std::vector<Element> out;
  out.reserve(value.as_array().size());
  for (const JsonValue& item : value.as_array()) out.push_back(reader(item));
  return out;
}

//! A JSON object read entry by entry in byte order of the names ("a map").
template <class Reader>
auto read_map(const JsonValue& value, const Reader& reader) {
  using Entry = decltype(reader(value));
  if (!value.is_object()) reader_fail(invalid_type_message(describe_value(value), kExpectMap));
  std::map<std::string, Entry> out;
  for (const auto& [name, entry] : value.as_object()) out.emplace_hint(out.end(), name, reader(entry));
  return out;
}

template <class Reader>
auto list_of(Reader reader) {
  return [reader](const JsonValue& value) { return read_list(value, reader); };
}
template <class Reader>
auto map_of(Reader reader) {
  return [reader](const JsonValue& value) { return read_map(value, reader); };
}

//! An array of strings in order, repeats kept.
std::vector<std::string> read_string_list(const JsonValue& value);
//! An array of strings as a byte-ordered set (repeats dropped; an empty array is an empty set).
std::set<std::string> read_string_set(const JsonValue& value);

// Enumerations: a name as a JSON string, or an object with exactly one member named after the variant whose value
// is null. Specialise EnumNames<E> with `static constexpr std::array<std::string_view, N> names` in variant order.
template <class E>
struct EnumNames;

//! The variant index of an enumeration value. `buffered` reads it from the buffered form: found values are
//! described as there, and an empty object counts as the unit value.
size_t read_variant_index(const JsonValue& value, std::span<const std::string_view> names, bool buffered = false);

template <class E>
E read_enum(const JsonValue& value) {
  return static_cast<E>(read_variant_index(value, EnumNames<E>::names));
}

template <class E>
std::string_view enum_text(E value) {
  return EnumNames<E>::names[static_cast<size_t>(value)];
}

}  // namespace qv
