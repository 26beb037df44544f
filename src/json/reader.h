// The JSON text reader: UTF-8 text in, JsonValue out.
//
// The reader accepts exactly RFC 8259 JSON (whitespace is space, tab, line feed and carriage return) and keeps
// what the value model promises: numbers as the exact text written ("1e3" stays "1e3", "-0" stays "-0"), a
// member name repeated within one object keeps its last value, unless the caller reads a document that must have
// one reading (a signed one): then a repeated name is refused (JsonRepeats). Strings must be valid UTF-8
// (overlong forms, encoded surrogates and code points above U+10FFFF are refused) and \u escapes must form valid
// code points, so every string of a parsed value is valid UTF-8.
//
// A value is read in two passes over its text: the first checks it (every refusal comes from there) and counts
// what its frozen block (value.h) must hold; the second, trusting the text, lays the value out in that block,
// allocated once. Each container's elements go to a pending run at the block's start as they are read and move,
// once it closes, to their place in a run of closed containers that grows down from the end of the units; the two
// never meet, and the root's own run, moved last, is already where it belongs: at the start. So the value costs
// its block and no more (at most 8 times the text), in time linear in the text (and n log n to order the
// members of an object written out of order).
//
// Arrays and objects may enclose one another at most kJsonMaxDepth deep. The reader keeps its own stack of open
// containers (bounded by that limit) instead of recursing, so no input can exhaust the C stack.
//
// Failures throw EngineError::json(message, line, column): the message is one of the fixed syntax texts
// ("EOF while parsing a list", "expected `,` or `]`", "trailing comma", ...). The line counts from 1; the column
// counts the bytes read on that line when the fault was found, the offending byte included (so an empty text
// fails at line 1 column 0, and "[1,]" at line 1 column 4, the "]").
//
// Pure function, thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"

namespace qv {

struct JsonBlockSize;

//! Deepest nesting of arrays and objects that parses; one more fails with "recursion limit exceeded".
inline constexpr size_t kJsonMaxDepth = 127;

//! What a member name repeated within one object means.
//!  - KeepLast: the last of the repeated members is the one kept.
//!  - Refuse: the text has no single reading, so it is refused. The whole value is read first (a syntax fault
//!    anywhere wins); then the first repeated name in the text fails with "duplicate field `{name}`", placed
//!    just after that name and any whitespace before its colon.
enum class JsonRepeats : uint8_t { KeepLast, Refuse };

//! The refusal of a member name met twice in one object: "duplicate field `{name}`", the name as decoded.
std::string duplicate_member_message(std::string_view name);

//! Parses one JSON text (surrounding whitespace allowed, nothing else after the value).
JsonValue parse_json(std::string_view text, JsonRepeats repeats = JsonRepeats::KeepLast);

//! The same reader, walked step by step by a typed reader that must place its own refusals in the text (a
//! duplicate member, a member of the wrong type, a missing one). Syntax faults fail exactly as in parse_json.
//! The cursor borrows the text, which must outlive it.
class JsonTextCursor {
 public:
  explicit JsonTextCursor(std::string_view text, JsonRepeats repeats = JsonRepeats::KeepLast)
      : text_(text), repeats_(repeats) {}

  //! Reads the value that starts here (after whitespace) with `open_depth` arrays and objects already open
  //! around it, which count against kJsonMaxDepth. Repeated member names inside it are treated as the cursor's
  //! JsonRepeats says.
  JsonValue read_value(size_t open_depth);

  void skip_ws();
  bool at_end() const { return pos_ >= text_.size(); }
  //! The byte here; only when !at_end().
  unsigned char peek() const { return static_cast<unsigned char>(text_[pos_]); }
  //! Steps over the byte here (an opening brace that the caller has looked at).
  void advance() { ++pos_; }

  //! Inside an object whose "{" was consumed: the next member's name, or nullopt once the closing "}" has been
  //! consumed. `first` is true for the first call of the object. The colon is left for member_colon.
  std::optional<std::string> next_member(bool first);
  //! After a member's name: its colon.
  void member_colon();
  //! Inside an array whose "[" was consumed: true when an element starts here (its separator consumed), false
  //! once the closing "]" has been consumed. `first` is true for the first call of the array.
  bool next_element(bool first);

  //! Nothing but whitespace may follow ("trailing characters").
  void finish();

  //! Fails with `message` placed where the cursor stands: the column counts the bytes read on this line.
  [[noreturn]] void fail_here(const std::string& message) const;
  //! Fails with `message` placed on the byte here, which counts as read (a syntax fault found at that byte).
  [[noreturn]] void fail_on_byte(const char* message) const { fail_at(pos_, message); }
  //! Fails with `message` for an empty text's or a text's end ("EOF while parsing a value").
  [[noreturn]] void fail_eof(const char* message) const;

 private:
  //! Checks the value that starts here, leaving the cursor after it, and counts the block that holds it.
  void check_value(size_t open_depth, JsonBlockSize& size);
  [[noreturn]] void fail_at(size_t offset, const char* message) const;
  [[noreturn]] void fail(size_t line_end, size_t read_end, const char* message) const;
  void check_member_name(JsonBlockSize& size);
  void check_scalar(unsigned char c, JsonBlockSize& size);
  void expect_ident(std::string_view word);
  void read_digits();
  void require_digit();
  //! Steps over a number, returning its text.
  std::string_view check_number();
  uint32_t read_hex4();
  template <class Sink>
  void read_escape(Sink& out);
  template <class Sink>
  void read_utf8_sequence(Sink& out);
  template <class Sink>
  void read_string(Sink& out);

  std::string_view text_;
  size_t pos_ = 0;
  JsonRepeats repeats_;
};

}  // namespace qv
