// Strict records read from either of two forms with one declaration: from a parsed JsonValue (through the
// RecordReader of typed_reader.h) or straight from JSON text in one pass over its tokens, with positions.
//
// Every member is required and none has a default; null is accepted for none. A record is an object holding its
// members in any order or an array holding them in declared order. A tag is a string naming one of its variants
// or an object of one member, named so, whose value is null. Unsigned integers are plain digits within the
// member's range (`u64`, `u8` for the bytes of a digest, `usize` for machine-size counts); a 32-byte digest is an
// array of exactly 32 such bytes.
//
// The value form fails with ReaderError, messages as typed_reader.h gives them (members in byte order of their
// names, "invalid number" for a number out of form or range). The text form fails with EngineError::json placed
// in the text (" at line L column C" in its display): members in the order they stand, a repeated member refused
// before its value ("duplicate field"), numbers described as "integer `N`" or "floating point `F`", surplus
// array elements and anything after the document refused as "trailing characters", tags that are neither a
// string nor an object of one member refused as "expected value", and the JSON reader's own syntax texts and
// nesting limit. A found value is described without reading containers: a value of the wrong kind ends the read
// before anything inside it is looked at.
//
// Declarations are built once (function-local statics) and are immutable; reading is thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "contract/reader_messages.h"
#include "contract/typed_reader.h"
#include "json/reader.h"
#include "json/value.h"

namespace qv {

inline constexpr std::string_view kUsizeName = "usize";
inline constexpr std::string_view kExpectArray32 = "an array of length 32";

//! One text being read: the cursor and the number of arrays and objects open around it.
class StrictText {
 public:
  explicit StrictText(std::string_view text) : cursor_(text) {}

  JsonTextCursor& cursor() { return cursor_; }
  //! Skips whitespace to the next value and returns its first byte ("EOF while parsing a value" at the end).
  unsigned char start_value();
  //! Steps into the "[" or "{" here, refusing a level beyond the nesting limit ("recursion limit exceeded").
  void open();
  void close() { --depth_; }
  //! Reads the scalar value that starts here.
  JsonValue read_scalar() { return cursor_.read_value(depth_); }
  //! How the value here is named in an "invalid type" refusal; scalars are read, containers are not.
  std::string describe_found();
  //! Fails with `message` where the cursor stands.
  [[noreturn]] void refuse(const std::string& message) const { cursor_.fail_here(message); }
  //! Nothing but whitespace may follow ("trailing characters").
  void finish() { cursor_.finish(); }

 private:
  JsonTextCursor cursor_;
  size_t depth_ = 0;
};

// --- Member kinds: each reads one value in either form -----------------------------------------------------------

struct StrictString {
  std::string from_value(const JsonValue& value) const { return read_string(value); }
  std::string from_text(StrictText& in) const;
};

struct StrictBool {
  bool from_value(const JsonValue& value) const { return read_bool(value); }
  bool from_text(StrictText& in) const;
};

struct StrictUnsigned {
  std::string_view type_name;
  uint64_t max;
  uint64_t from_value(const JsonValue& value) const;
  uint64_t from_text(StrictText& in) const;
};
inline constexpr StrictUnsigned kStrictU64{kU64Name, UINT64_MAX};
inline constexpr StrictUnsigned kStrictUsize{kUsizeName, SIZE_MAX};
inline constexpr StrictUnsigned kStrictU8{kU8Name, 255};

//! 32 bytes, each an unsigned integer 0 to 255, element i being byte i.
struct StrictBytes32 {
  std::array<uint8_t, 32> from_value(const JsonValue& value) const;
  std::array<uint8_t, 32> from_text(StrictText& in) const;
};

//! The variant index of a tag in text form (the value form is read_variant_index).
size_t read_tag_text(StrictText& in, std::span<const std::string_view> names);

template <class E>
struct StrictTag {
  E from_value(const JsonValue& value) const { return static_cast<E>(read_variant_index(value, EnumNames<E>::names)); }
  E from_text(StrictText& in) const { return static_cast<E>(read_tag_text(in, EnumNames<E>::names)); }
};

// --- Records ------------------------------------------------------------------------------------------------------

template <class T>
struct StrictMember {
  std::string_view name;
  std::function<void(const JsonValue&, T&)> from_value;
  std::function<void(StrictText&, T&)> from_text;
};

//! Declares member `name` of T stored in `field`, read by `kind` (an object with from_value and from_text).
template <class T, class F, class Kind>
StrictMember<T> strict_member(std::string_view name, F T::*field, Kind kind) {
  return {name, [field, kind](const JsonValue& value, T& out) { out.*field = kind.from_value(value); },
          [field, kind](StrictText& in, T& out) { out.*field = kind.from_text(in); }};
}

template <class T>
class StrictRecord {
 public:
  //! `record_name` gives the texts "struct {name}" and "struct {name} with N elements".
  StrictRecord(std::string_view record_name, std::vector<StrictMember<T>> members)
      : members_(std::move(members)), value_reader_(record_name, value_members(members_)) {}

  T from_value(const JsonValue& value) const { return value_reader_.read(value); }

  T from_text(StrictText& in) const {
    const unsigned char c = in.start_value();
    if (c == '{') return text_object(in);
    if (c == '[') return text_array(in);
    in.refuse(invalid_type_message(in.describe_found(), value_reader_.type_text()));
  }

 private:
  static std::vector<MemberDecl<T>> value_members(const std::vector<StrictMember<T>>& members) {
    std::vector<MemberDecl<T>> out;
    for (const auto& m : members) out.push_back({m.name, Presence::Required, m.from_value});
    return out;
  }

  T text_object(StrictText& in) const {
    in.open();
    T out{};
    uint64_t seen = 0;  // bit i: member i was met (RecordReader caps declarations at 64 members)
    for (bool first = true;; first = false) {
      std::optional<std::string> name = in.cursor().next_member(first);
      if (!name.has_value()) break;
      size_t index = 0;
      while (index < members_.size() && members_[index].name != *name) ++index;
      if (index == members_.size()) in.refuse(unknown_field_message(*name, value_reader_.member_list()));
      const uint64_t bit = uint64_t{1} << index;
      if ((seen & bit) != 0) in.refuse(duplicate_field_message(*name));
      seen |= bit;
      in.cursor().member_colon();
      members_[index].from_text(in, out);
    }
    in.close();
    for (size_t i = 0; i < members_.size(); ++i) {
      if ((seen & (uint64_t{1} << i)) == 0) in.refuse(missing_field_message(members_[i].name));
    }
    return out;
  }

  T text_array(StrictText& in) const {
    in.open();
    T out{};
    for (size_t i = 0; i < members_.size(); ++i) {
      if (!in.cursor().next_element(i == 0)) in.refuse(invalid_length_message(i, value_reader_.length_text()));
      members_[i].from_text(in, out);
    }
    if (in.cursor().next_element(members_.empty())) in.cursor().fail_on_byte("trailing characters");
    in.close();
    return out;
  }

  std::vector<StrictMember<T>> members_;
  RecordReader<T> value_reader_;
};

//! A nested record as a member kind.
template <class T>
struct StrictNested {
  const StrictRecord<T>* record;
  T from_value(const JsonValue& value) const { return record->from_value(value); }
  T from_text(StrictText& in) const { return record->from_text(in); }
};
template <class T>
StrictNested<T> nested(const StrictRecord<T>& record) {
  return {&record};
}

}  // namespace qv
