// JsonValue: the JSON value model of every document of the system, held compactly.
//
// Numbers keep their exact decimal text as written (or as produced by a result writer); they become doubles only
// in canonical JSON. Objects hold each member name once, ordered by the bytes of the names (compared as unsigned
// bytes, a shorter prefix first), so iteration order is the byte order of the UTF-8 names. Setting a name that is
// already present replaces its value ("a repeated name keeps its last value").
//
// Every value is 16 bytes. Texts (strings, number texts, member names) of up to 14 bytes and empty arrays and
// objects are held inside it; anything longer lives behind one pointer, in one of two forms:
//  - frozen: a parsed document (and any copy of a part of one) is laid out in one block that its root owns: each
//    array as one run of its elements, each object as one run of members sorted by name, the longer texts after
//    them. Nothing in a frozen value is allocated on its own, so a text of any shape costs at most 8 times its
//    size (an array of one-digit numbers: 16 bytes for every 2 of text).
//  - built: a value put together member by member (set, push_back) owns its parts separately, growable.
// Reading is the same for both. The first change to a frozen container turns it into a built one: its elements
// are copied out (each container among them frozen anew) and its block is freed, so a change never reaches a
// part of a block that another value still reads.
//
// A JsonValue is a plain tree value: copyable (a copy of a frozen container is frozen in a block of its own),
// movable, not thread-safe for concurrent mutation; concurrent reads of an unchanged value are safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace qv {

class JsonMember;
class JsonMembers;

class JsonValue {
 public:
  enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };
  //! The elements an array is built from.
  using Array = std::vector<JsonValue>;
  //! An array's elements as read.
  using Items = std::span<const JsonValue>;
  //! An object's members as read, in byte order of their names.
  using Object = JsonMembers;

  JsonValue() noexcept = default;  //!< null
  JsonValue(const JsonValue& other);
  JsonValue(JsonValue&& other) noexcept : JsonValue() { take(other); }
  JsonValue& operator=(const JsonValue& other);
  JsonValue& operator=(JsonValue&& other) noexcept;
  ~JsonValue() {
    if (storage() == Storage::Heap || storage() == Storage::Document) release();
  }

  static JsonValue null() { return JsonValue(); }
  static JsonValue boolean(bool value) {
    JsonValue v(Kind::Bool);
    v.raw_[1] = value ? 1 : 0;
    return v;
  }
  //! A number from its decimal text, kept exactly. The caller guarantees valid JSON number syntax.
  static JsonValue number_text(std::string_view text) { return text_value(Kind::Number, text); }
  static JsonValue number(int64_t value);
  static JsonValue number(uint64_t value);
  static JsonValue string(std::string_view text) { return text_value(Kind::String, text); }
  static JsonValue array(Array items = {});
  static JsonValue object() { return JsonValue(Kind::Object); }
  //! An object of members given in any order, sorted once; a repeated name keeps its last value. For many names
  //! not in byte order, where setting them one by one would move the later ones each time.
  static JsonValue object(std::vector<JsonMember> members);

  Kind kind() const { return static_cast<Kind>(raw_[0] & 0x0F); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const { return kind() == Kind::Number; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  //! false for anything but true.
  bool as_bool() const { return kind() == Kind::Bool && raw_[1] != 0; }
  //! The exact decimal text of a number (the text of any number or string; empty for other kinds).
  std::string_view number_text() const { return text(); }
  //! The content of a string (the text of any number or string; empty for other kinds).
  std::string_view as_string() const { return text(); }
  //! The elements of an array (none for other kinds).
  Items as_array() const;
  //! The members of an object (none for other kinds).
  JsonMembers as_object() const;
  //! The member of that name, or nullptr (also for other kinds).
  const JsonValue* find(std::string_view name) const;

  // --- Building and changing (the value must be of the kind named: anything else is a programming error) -------

  //! Sets a member of an object, replacing an existing one of the same name.
  void set(std::string_view name, JsonValue value);
  //! Removes the member of that name from an object; false when it had none.
  bool erase(std::string_view name);
  //! The member of that name, to change, or nullptr.
  JsonValue* mutable_find(std::string_view name);
  void push_back(JsonValue value);
  //! Room for `count` elements of an array.
  void reserve(size_t count);
  //! The elements of an array, to change.
  Array& mutable_array();

  //! Same kind and same content: texts byte for byte (numbers as written), elements in order, members by name.
  bool operator==(const JsonValue& other) const;

 private:
  friend class JsonMember;
  friend class JsonLayout;

  // Where what a value holds lives:
  //  - Inline: in the value itself (null, booleans, texts of up to kInlineText bytes, empty containers);
  //  - Heap: a text (malloc'd bytes), an Array or a std::vector<JsonMember> owned by this value alone;
  //  - Borrowed: in a block that another value (a Document above it) owns; never reached through a non-const
  //    path, so never changed or moved from;
  //  - Document: a container whose elements or members start the block that this value owns.
  enum class Storage : uint8_t { Inline, Heap, Borrowed, Document };
  static constexpr size_t kInlineText = 14;

  explicit JsonValue(Kind kind) { raw_[0] = static_cast<unsigned char>(kind); }
  static JsonValue text_value(Kind kind, std::string_view text);
  //! A value over memory it does not own: `size` texts bytes, elements or members at `data`.
  static JsonValue borrowed(Kind kind, const void* data, uint64_t size) {
    JsonValue v(kind);
    v.set_pointer(Storage::Borrowed, data, size);
    return v;
  }
  //! A short text held inside the value.
  static JsonValue inline_text(Kind kind, const char* data, size_t size) {
    JsonValue v(kind);
    v.raw_[1] = static_cast<unsigned char>(size);
    std::memcpy(v.raw_ + 2, data, size);
    return v;
  }

  Storage storage() const { return static_cast<Storage>(raw_[0] >> 4); }
  uint64_t stored_size() const {
    uint64_t size = 0;
    for (int i = 7; i >= 2; --i) size = (size << 8) | raw_[i];
    return size;
  }
  const void* pointer() const {
    const void* p;
    std::memcpy(&p, raw_ + 8, sizeof(p));
    return p;
  }
  void set_pointer(Storage storage, const void* p, uint64_t size) {
    raw_[0] = static_cast<unsigned char>((raw_[0] & 0x0F) | (static_cast<unsigned>(storage) << 4));
    for (int i = 2; i < 8; ++i, size >>= 8) raw_[i] = static_cast<unsigned char>(size);
    std::memcpy(raw_ + 8, &p, sizeof(p));
  }
  std::string_view text() const {
    if (kind() != Kind::Number && kind() != Kind::String) return {};
    if (storage() == Storage::Inline) return {reinterpret_cast<const char*>(raw_ + 2), raw_[1]};
    return {static_cast<const char*>(pointer()), static_cast<size_t>(stored_size())};
  }
  Array* heap_array() const { return static_cast<Array*>(const_cast<void*>(pointer())); }
  std::vector<JsonMember>* heap_members() const {
    return static_cast<std::vector<JsonMember>*>(const_cast<void*>(pointer()));
  }
  //! Turns an object into its built form (a frozen one copied out, an empty one given its vector).
  std::vector<JsonMember>& built_members();
  //! `name`, or when turning this object into its built form would free it, a copy of it in `kept`.
  std::string_view kept_while_thawing(std::string_view name, std::string& kept) const;
  //! Moves `other` here (this must hold nothing) and leaves it null.
  void take(JsonValue& other) noexcept {
    std::memcpy(raw_, other.raw_, sizeof(raw_));
    std::memset(other.raw_, 0, sizeof(other.raw_));
  }
  //! Frees what a Heap or Document value owns; the value must then be overwritten.
  void release() noexcept;

  // Byte 0: the kind (low four bits) and the storage (high four). Inline: byte 1 is a boolean's value or an
  // inline text's length, bytes 2 to 15 the text. Otherwise bytes 2 to 7 hold the size (text bytes, elements
  // or members; unused for Heap containers) and bytes 8 to 15 the pointer.
  alignas(8) unsigned char raw_[16] = {};
};
static_assert(sizeof(JsonValue) == 16);

//! One member of an object: its name and its value.
class JsonMember {
 public:
  JsonMember(std::string_view name, JsonValue value) : name_(JsonValue::string(name)), value_(std::move(value)) {}

  std::string_view name() const { return name_.as_string(); }
  const JsonValue& value() const { return value_; }
  JsonValue& mutable_value() { return value_; }

  //! So that `const auto& [name, value] = member` gives the name as a std::string_view.
  template <size_t I>
  decltype(auto) get() const {
    if constexpr (I == 0) {
      return name();
    } else {
      return (value_);
    }
  }

  bool operator==(const JsonMember& other) const { return name() == other.name() && value_ == other.value_; }

 private:
  friend class JsonValue;
  friend class JsonLayout;
  JsonMember(JsonValue name, JsonValue value) : name_(std::move(name)), value_(std::move(value)) {}
  JsonMember() = default;

  JsonValue name_;  // a string
  JsonValue value_;
};

//! The members of an object in byte order of their names, as read. A view: valid while the object is unchanged.
class JsonMembers {
 public:
  JsonMembers() = default;
  explicit JsonMembers(std::span<const JsonMember> members) : members_(members) {}

  auto begin() const { return members_.begin(); }
  auto end() const { return members_.end(); }
  auto rbegin() const { return members_.rbegin(); }
  auto rend() const { return members_.rend(); }
  size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  const JsonMember& operator[](size_t index) const { return members_[index]; }
  //! The value of the member of that name, or nullptr (a binary search).
  const JsonValue* find(std::string_view name) const;

 private:
  std::span<const JsonMember> members_;
};

inline JsonValue::Items JsonValue::as_array() const {
  if (kind() != Kind::Array) return {};
  switch (storage()) {
    case Storage::Inline: return {};
    case Storage::Heap: return {heap_array()->data(), heap_array()->size()};
    default: return {static_cast<const JsonValue*>(pointer()), static_cast<size_t>(stored_size())};
  }
}

inline JsonMembers JsonValue::as_object() const {
  if (kind() != Kind::Object) return {};
  switch (storage()) {
    case Storage::Inline: return {};
    case Storage::Heap: return JsonMembers({heap_members()->data(), heap_members()->size()});
    default: return JsonMembers({static_cast<const JsonMember*>(pointer()), static_cast<size_t>(stored_size())});
  }
}

inline const JsonValue* JsonValue::find(std::string_view name) const { return as_object().find(name); }

}  // namespace qv

template <>
struct std::tuple_size<qv::JsonMember> : std::integral_constant<size_t, 2> {};
template <>
struct std::tuple_element<0, qv::JsonMember> {
  using type = std::string_view;
};
template <>
struct std::tuple_element<1, qv::JsonMember> {
  using type = const qv::JsonValue&;
};
