// JsonValue: the JSON value model of every document of the system.
//
// Numbers keep their exact decimal text as written (or as produced by a result writer); they become doubles only
// in canonical JSON. Objects hold each member name once, ordered by the bytes of the names (std::map over
// std::string compares as unsigned bytes), so iteration order is the byte order of the UTF-8 names. Setting a
// name that is already present replaces its value ("a repeated name keeps its last value").
//
// A JsonValue is a plain tree value: copyable, movable, not thread-safe for concurrent mutation.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

class JsonValue {
 public:
  enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };
  using Array = std::vector<JsonValue>;
  using Object = std::map<std::string, JsonValue>;

  JsonValue() = default;  //!< null
  static JsonValue null() { return JsonValue(); }
  static JsonValue boolean(bool value) {
    JsonValue v(Kind::Bool);
    v.bool_ = value;
    return v;
  }
  //! A number from its decimal text, kept exactly. The caller guarantees valid JSON number syntax.
  static JsonValue number_text(std::string text) {
    JsonValue v(Kind::Number);
    v.text_ = std::move(text);
    return v;
  }
  static JsonValue number(int64_t value) { return number_text(std::to_string(value)); }
  static JsonValue number(uint64_t value) { return number_text(std::to_string(value)); }
  static JsonValue string(std::string text) {
    JsonValue v(Kind::String);
    v.text_ = std::move(text);
    return v;
  }
  static JsonValue array(Array items = {}) {
    JsonValue v(Kind::Array);
    v.array_ = std::move(items);
    return v;
  }
  static JsonValue object(Object members = {}) {
    JsonValue v(Kind::Object);
    v.object_ = std::move(members);
    return v;
  }

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_number() const { return kind_ == Kind::Number; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_object() const { return kind_ == Kind::Object; }

  bool as_bool() const { return bool_; }
  //! The exact decimal text of a number.
  const std::string& number_text() const { return text_; }
  const std::string& as_string() const { return text_; }
  const Array& as_array() const { return array_; }
  Array& as_array() { return array_; }
  const Object& as_object() const { return object_; }
  Object& as_object() { return object_; }

  //! Sets a member of an object, replacing an existing one of the same name.
  JsonValue& set(std::string name, JsonValue value) {
    return object_.insert_or_assign(std::move(name), std::move(value)).first->second;
  }
  //! The member of that name, or nullptr.
  const JsonValue* find(std::string_view name) const {
    auto it = object_.find(std::string(name));
    return it == object_.end() ? nullptr : &it->second;
  }
  void push_back(JsonValue value) { array_.push_back(std::move(value)); }

  bool operator==(const JsonValue& other) const = default;

 private:
  explicit JsonValue(Kind kind) : kind_(kind) {}

  Kind kind_ = Kind::Null;
  bool bool_ = false;
  std::string text_;  // number text or string content
  Array array_;
  Object object_;
};

}  // namespace qv
