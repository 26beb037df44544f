#include "json/reader.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "json/layout.h"
#include "text/utf8.h"

namespace qv {
namespace {

bool is_ws(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The UTF-8 bytes of a Unicode scalar value, written at `out`; returns how many.
size_t encode_utf8(uint32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// Where the checking pass puts a string's decoded bytes: into a std::string (member names handed to a typed
// reader), or nowhere, only counting them (values, whose bytes the second pass writes).
struct StringSink {
  std::string& out;
  void append(std::string_view bytes) { out.append(bytes); }
  void push_back(char c) { out.push_back(c); }
  void code_point(uint32_t cp) { append_utf8(out, cp); }
};
struct CountingSink {
  uint64_t size = 0;
  void append(std::string_view bytes) { size += bytes.size(); }
  void push_back(char) { ++size; }
  void code_point(uint32_t cp) { size += cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }
};

// The second pass: lays out a value whose text the first pass has checked and measured. It trusts the text (every
// fault was refused before), so it only finds token ends and decodes escapes.
class BlockWriter {
 public:
  //! The value is text[start, end), as the first pass found it.
  BlockWriter(std::string_view text, size_t start, size_t end, const JsonBlockSize& size, JsonRepeats repeats)
      : text_(text.data()), end_(end), pos_(start), units_(size.units), repeats_(repeats) {
    if (size.units != 0 || size.text_bytes != 0) {
      block_.reset(JsonLayout::allocate(size));
      next_text_ = reinterpret_cast<char*>(block_.get() + size.units * JsonLayout::kUnit);
    }
    finished_ = units_;
  }

  JsonValue write();

  //! A repeated member name met (Refuse): the first in the text, and the offset of its colon.
  bool has_repeat() const { return repeat_colon_ != SIZE_MAX; }
  size_t repeat_colon() const { return repeat_colon_; }
  const std::string& repeat_name() const { return repeat_name_; }

 private:
  struct FreeBlock {
    void operator()(unsigned char* block) const { std::free(block); }
  };
  // An open container: where its pending elements (or name and value pairs) start, and for an object under
  // Refuse where its members' colon offsets start.
  struct Open {
    bool is_array;
    uint64_t first;
    size_t first_colon;
  };

  unsigned char peek() const { return static_cast<unsigned char>(text_[pos_]); }
  void skip_ws() {
    while (is_ws(peek())) ++pos_;
  }
  unsigned char* unit(uint64_t index) { return block_.get() + index * JsonLayout::kUnit; }
  void push_pending(const JsonValue& value) { JsonLayout::copy_image(value, unit(pending_++)); }
  JsonValue scalar();
  JsonValue text_value(JsonValue::Kind kind);
  size_t decode_string(char* out);
  uint32_t hex4();
  void member_name();
  JsonValue close(const Open& open);
  void note_repeats(const JsonMember* members, uint64_t count, const size_t* colons);

  const char* text_;
  size_t end_;
  size_t pos_;
  std::unique_ptr<unsigned char, FreeBlock> block_;
  uint64_t units_;
  uint64_t pending_ = 0;   // units [0, pending_): elements of open containers, as images
  uint64_t finished_ = 0;  // units [finished_, units_): the runs of closed containers, as values
  char* next_text_ = short_text_;  // in the block once there is one
  char short_text_[JsonLayout::kUnit];  // a value that is one short string needs no block
  JsonRepeats repeats_;
  std::vector<size_t> colons_;  // Refuse: the colon offsets of open objects' members, in text order
  size_t repeat_colon_ = SIZE_MAX;
  std::string repeat_name_;
};

JsonValue BlockWriter::write() {
  std::array<Open, kJsonMaxDepth> open;
  size_t depth = 0;
  JsonValue value;
  for (;;) {
    skip_ws();
    const unsigned char c = peek();
    if (c == '[' || c == '{') {
      ++pos_;
      skip_ws();
      if (peek() == (c == '[' ? ']' : '}')) {
        ++pos_;
        value = JsonLayout::container(c == '[' ? JsonValue::Kind::Array : JsonValue::Kind::Object, nullptr, 0);
      } else {
        open[depth++] = {c == '[', pending_, colons_.size()};
        if (c == '{') member_name();
        continue;
      }
    } else {
      value = scalar();
    }
    for (;;) {
      if (depth == 0) {
        if (block_ != nullptr) JsonLayout::own_block(value, block_.release());
        return value;
      }
      push_pending(value);
      skip_ws();
      if (peek() == ',') {
        ++pos_;
        if (!open[depth - 1].is_array) member_name();
        break;
      }
      ++pos_;  // the closing bracket
      value = close(open[--depth]);
    }
  }
}

// At a member name (after "{" or ","): its name as a pending value, then past the colon.
void BlockWriter::member_name() {
  skip_ws();
  push_pending(text_value(JsonValue::Kind::String));
  skip_ws();
  if (repeats_ == JsonRepeats::Refuse) colons_.push_back(pos_);
  ++pos_;  // the colon
}

// The container whose pending run starts at open.first: its run moves to the closed runs, where it is made into
// values (and an object's members ordered by name).
JsonValue BlockWriter::close(const Open& open) {
  const uint64_t count = pending_ - open.first;
  const uint64_t at = finished_ - count;
  // The closed runs start above every pending unit, so the run moves up (or stays, for the root's run): memmove
  // takes the images as bytes.
  std::memmove(unit(at), unit(open.first), count * JsonLayout::kUnit);
  pending_ = open.first;
  finished_ = at;
  if (open.is_array) {
    for (uint64_t i = 0; i < count; ++i) JsonLayout::place_value(unit(at + i));
    return JsonLayout::container(JsonValue::Kind::Array, unit(at), count);
  }
  const uint64_t members = count / 2;
  for (uint64_t i = 0; i < members; ++i) JsonLayout::place_member(unit(at + 2 * i));
  JsonMember* first = reinterpret_cast<JsonMember*>(unit(at));
  if (repeats_ == JsonRepeats::Refuse) {
    note_repeats(first, members, colons_.data() + open.first_colon);
    colons_.resize(open.first_colon);
  }
  return JsonLayout::container(JsonValue::Kind::Object, first, JsonLayout::sort_members(first, members));
}

// Refuse: the first repeated name of this object in the text, kept if it comes before the one found so far.
void BlockWriter::note_repeats(const JsonMember* members, uint64_t count, const size_t* colons) {
  bool ordered = true;
  for (uint64_t i = 1; i < count && ordered; ++i) ordered = members[i - 1].name() < members[i].name();
  if (ordered) return;  // no name twice
  std::vector<std::pair<std::string_view, size_t>> names(count);
  for (uint64_t i = 0; i < count; ++i) names[i] = {members[i].name(), colons[i]};
  std::sort(names.begin(), names.end());
  for (uint64_t i = 1; i < count; ++i) {
    // After the sort, a name met again sits right after its first occurrence, with the later colon.
    if (names[i].first == names[i - 1].first && (i < 2 || names[i - 2].first != names[i].first) &&
        names[i].second < repeat_colon_) {
      repeat_colon_ = names[i].second;
      repeat_name_ = std::string(names[i].first);
    }
  }
}

JsonValue BlockWriter::scalar() {
  const unsigned char c = peek();
  switch (c) {
    case '"': return text_value(JsonValue::Kind::String);
    case 't': pos_ += 4; return JsonValue::boolean(true);
    case 'f': pos_ += 5; return JsonValue::boolean(false);
    case 'n': pos_ += 4; return JsonValue::null();
    default: break;
  }
  const size_t start = pos_;
  // Only a number may end the value itself (a value that is one number): what follows it there, even a byte that
  // could continue a number ("1e5e"), is the text's own fault, refused after the value.
  while (pos_ < end_ && (is_digit(peek()) || peek() == '-' || peek() == '+' || peek() == '.' || peek() == 'e' ||
                         peek() == 'E')) {
    ++pos_;
  }
  const size_t size = pos_ - start;
  if (size <= JsonLayout::kInlineText) return JsonLayout::text(JsonValue::Kind::Number, text_ + start, size);
  std::memcpy(next_text_, text_ + start, size);
  next_text_ += size;
  return JsonLayout::text(JsonValue::Kind::Number, next_text_ - size, size);
}

// A string at the quote: decoded at the next free text byte, kept there when long, else held inline (the
// block's slack covers the bytes of a short one).
JsonValue BlockWriter::text_value(JsonValue::Kind kind) {
  const size_t size = decode_string(next_text_);
  if (size <= JsonLayout::kInlineText) return JsonLayout::text(kind, next_text_, size);
  next_text_ += size;
  return JsonLayout::text(kind, next_text_ - size, size);
}

uint32_t BlockWriter::hex4() {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = value * 16 + static_cast<uint32_t>(hex_value(static_cast<unsigned char>(text_[pos_++])));
  return value;
}

size_t BlockWriter::decode_string(char* out) {
  ++pos_;
  char* w = out;
  for (;;) {
    const size_t run = pos_;
    while (peek() != '"' && peek() != '\\') ++pos_;
    std::memcpy(w, text_ + run, pos_ - run);
    w += pos_ - run;
    if (peek() == '"') {
      ++pos_;
      return static_cast<size_t>(w - out);
    }
    ++pos_;
    const char escape = text_[pos_++];
    switch (escape) {
      case 'b': *w++ = '\b'; break;
      case 'f': *w++ = '\f'; break;
      case 'n': *w++ = '\n'; break;
      case 'r': *w++ = '\r'; break;
      case 't': *w++ = '\t'; break;
      case 'u': {
        uint32_t cp = hex4();
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          pos_ += 2;  // the "\u" of the low surrogate
          cp = 0x10000 + ((cp - 0xD800) << 10) + (hex4() - 0xDC00);
        }
        w += encode_utf8(cp, w);
        break;
      }
      default: *w++ = escape; break;  // '"', '\\' and '/' stand for themselves
    }
  }
}

}  // namespace

std::string duplicate_member_message(std::string_view name) {
  return "duplicate field `" + std::string(name) + "`";
}

JsonValue JsonTextCursor::read_value(size_t open_depth) {
  skip_ws();
  const size_t start = pos_;
  JsonBlockSize size;
  check_value(open_depth, size);
  BlockWriter writer(text_, start, pos_, size, repeats_);
  JsonValue value = writer.write();
  if (writer.has_repeat()) {
    fail(writer.repeat_colon(), writer.repeat_colon(), duplicate_member_message(writer.repeat_name()).c_str());
  }
  return value;
}

void JsonTextCursor::check_value(size_t open_depth, JsonBlockSize& size) {
  std::array<bool, kJsonMaxDepth> is_array;  // the open containers of this value, innermost last
  size_t depth = 0;
  for (;;) {
    // A value starts here; a container is opened, and the loop comes back for its first element.
    skip_ws();
    if (at_end()) fail_eof("EOF while parsing a value");
    const unsigned char c = peek();
    if (c == '[' || c == '{') {
      if (depth + open_depth >= kJsonMaxDepth) fail_at(pos_, "recursion limit exceeded");
      ++pos_;
      skip_ws();
      if (c == '[') {
        if (at_end()) fail_eof("EOF while parsing a list");
        if (peek() != ']') {
          is_array[depth++] = true;
          size.units += 1;
          continue;
        }
      } else {
        if (at_end()) fail_eof("EOF while parsing an object");
        if (peek() != '}') {
          is_array[depth++] = false;
          size.units += 2;
          check_member_name(size);
          continue;
        }
      }
      ++pos_;
    } else {
      check_scalar(c, size);
    }

    // A value is complete: close the containers that end here.
    for (;;) {
      if (depth == 0) return;
      const bool array = is_array[depth - 1];
      const unsigned char close = array ? ']' : '}';
      skip_ws();
      if (at_end()) fail_eof(array ? "EOF while parsing a list" : "EOF while parsing an object");
      if (peek() == ',') {
        ++pos_;
        skip_ws();
        if (at_end()) fail_eof("EOF while parsing a value");
        if (peek() == close) fail_at(pos_, "trailing comma");
        if (array) {
          size.units += 1;
        } else {
          size.units += 2;
          check_member_name(size);
        }
        break;
      }
      if (peek() != close) fail_at(pos_, array ? "expected `,` or `]`" : "expected `,` or `}`");
      ++pos_;
      --depth;
    }
  }
}

void JsonTextCursor::skip_ws() {
  while (pos_ < text_.size() && is_ws(static_cast<unsigned char>(text_[pos_]))) ++pos_;
}

void JsonTextCursor::finish() {
  skip_ws();
  if (!at_end()) fail_at(pos_, "trailing characters");
}

std::optional<std::string> JsonTextCursor::next_member(bool first) {
  skip_ws();
  if (at_end()) fail_eof("EOF while parsing an object");
  if (peek() == '}') {
    ++pos_;
    return std::nullopt;
  }
  if (!first) {
    if (peek() != ',') fail_at(pos_, "expected `,` or `}`");
    ++pos_;
    skip_ws();
    if (at_end()) fail_eof("EOF while parsing a value");
    if (peek() == '}') fail_at(pos_, "trailing comma");
  }
  if (peek() != '"') fail_at(pos_, "key must be a string");
  std::string name;
  StringSink sink{name};
  read_string(sink);
  return name;
}

bool JsonTextCursor::next_element(bool first) {
  skip_ws();
  if (at_end()) fail_eof("EOF while parsing a list");
  if (peek() == ']') {
    ++pos_;
    return false;
  }
  if (!first) {
    if (peek() != ',') fail_at(pos_, "expected `,` or `]`");
    ++pos_;
    skip_ws();
    if (at_end()) fail_eof("EOF while parsing a value");
    if (peek() == ']') fail_at(pos_, "trailing comma");
  }
  return true;
}

void JsonTextCursor::member_colon() {
  skip_ws();
  if (at_end()) fail_eof("EOF while parsing an object");
  if (peek() != ':') fail_at(pos_, "expected `:`");
  ++pos_;
}

void JsonTextCursor::fail_here(const std::string& message) const { fail(pos_, pos_, message.c_str()); }

void JsonTextCursor::fail_at(size_t offset, const char* message) const { fail(offset, offset + 1, message); }
void JsonTextCursor::fail_eof(const char* message) const { fail(text_.size(), text_.size(), message); }

// Lines are counted only here, on failure, so the happy path does no position bookkeeping.
void JsonTextCursor::fail(size_t line_end, size_t read_end, const char* message) const {
  uint64_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < line_end; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  throw EngineError::json(message, line, read_end - line_start);
}

// At a member name (after "{" or ","): the name, then the colon.
void JsonTextCursor::check_member_name(JsonBlockSize& size) {
  if (peek() != '"') fail_at(pos_, "key must be a string");
  CountingSink name;
  read_string(name);
  size.add_text(name.size);
  member_colon();
}

void JsonTextCursor::check_scalar(unsigned char c, JsonBlockSize& size) {
  switch (c) {
    case '"': {
      CountingSink text;
      read_string(text);
      size.add_text(text.size);
      return;
    }
    case 't': expect_ident("true"); return;
    case 'f': expect_ident("false"); return;
    case 'n': expect_ident("null"); return;
    default:
      if (c == '-' || is_digit(c)) {
        size.add_text(check_number().size());
        return;
      }
      fail_at(pos_, "expected value");
  }
}

void JsonTextCursor::expect_ident(std::string_view word) {
  ++pos_;
  for (size_t i = 1; i < word.size(); ++i, ++pos_) {
    if (at_end()) fail_eof("EOF while parsing a value");
    if (peek() != static_cast<unsigned char>(word[i])) fail_at(pos_, "expected ident");
  }
}

void JsonTextCursor::read_digits() {
  while (!at_end() && is_digit(peek())) ++pos_;
}
// At least one digit must follow a sign, a decimal point or an exponent mark.
void JsonTextCursor::require_digit() {
  if (at_end()) fail_eof("EOF while parsing a value");
  if (!is_digit(peek())) fail_at(pos_, "invalid number");
}

std::string_view JsonTextCursor::check_number() {
  const size_t start = pos_;
  if (peek() == '-') ++pos_;
  require_digit();
  if (peek() == '0') {
    ++pos_;
    if (!at_end() && is_digit(peek())) fail_at(pos_, "invalid number");
  } else {
    read_digits();
  }
  if (!at_end() && peek() == '.') {
    ++pos_;
    require_digit();
    read_digits();
  }
  if (!at_end() && (peek() == 'e' || peek() == 'E')) {
    ++pos_;
    if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
    require_digit();
    read_digits();
  }
  return text_.substr(start, pos_ - start);
}

uint32_t JsonTextCursor::read_hex4() {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i, ++pos_) {
    if (at_end()) fail_eof("EOF while parsing a string");
    int digit = hex_value(peek());
    if (digit < 0) fail_at(pos_, "unexpected end of hex escape");
    value = value * 16 + static_cast<uint32_t>(digit);
  }
  return value;
}

// At the backslash of an escape.
template <class Sink>
void JsonTextCursor::read_escape(Sink& out) {
  ++pos_;
  if (at_end()) fail_eof("EOF while parsing a string");
  const unsigned char c = peek();
  ++pos_;
  switch (c) {
    case '"': out.push_back('"'); return;
    case '\\': out.push_back('\\'); return;
    case '/': out.push_back('/'); return;
    case 'b': out.push_back('\b'); return;
    case 'f': out.push_back('\f'); return;
    case 'n': out.push_back('\n'); return;
    case 'r': out.push_back('\r'); return;
    case 't': out.push_back('\t'); return;
    case 'u': break;
    default: fail_at(pos_ - 1, "invalid escape");
  }
  uint32_t cp = read_hex4();
  if (cp >= 0xDC00 && cp <= 0xDFFF) fail_at(pos_ - 1, "invalid unicode code point");
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    // A high surrogate must be followed at once by the escape of a low one.
    for (char expected : {'\\', 'u'}) {
      if (at_end()) fail_eof("EOF while parsing a string");
      if (peek() != static_cast<unsigned char>(expected)) fail_at(pos_, "lone leading surrogate in hex escape");
      ++pos_;
    }
    uint32_t low = read_hex4();
    if (low < 0xDC00 || low > 0xDFFF) fail_at(pos_ - 1, "lone leading surrogate in hex escape");
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  out.code_point(cp);
}

// At a lead byte of 0x80 or above: one well-formed UTF-8 sequence, copied as it is.
template <class Sink>
void JsonTextCursor::read_utf8_sequence(Sink& out) {
  const Utf8Step step = decode_utf8(text_, pos_);
  if (step.length == 0) {
    if (step.fault >= text_.size()) fail_eof("EOF while parsing a string");
    fail_at(step.fault, "invalid unicode code point");
  }
  out.append(text_.substr(pos_, step.length));
  pos_ += step.length;
}

// At the opening quote; leaves pos_ after the closing quote.
template <class Sink>
void JsonTextCursor::read_string(Sink& out) {
  ++pos_;
  for (;;) {
    const size_t run = pos_;
    while (pos_ < text_.size()) {
      const unsigned char c = peek();
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++pos_;
    }
    out.append(text_.substr(run, pos_ - run));
    if (at_end()) fail_eof("EOF while parsing a string");
    const unsigned char c = peek();
    if (c == '"') {
      ++pos_;
      return;
    }
    if (c == '\\') {
      read_escape(out);
    } else if (c < 0x20) {
      fail_at(pos_, "control character (\\u0000-\\u001F) found while parsing a string");
    } else {
      read_utf8_sequence(out);
    }
  }
}

JsonValue parse_json(std::string_view text, JsonRepeats repeats) {
  JsonTextCursor cursor(text, repeats);
  JsonValue value = cursor.read_value(0);
  cursor.finish();
  return value;
}

}  // namespace qv
