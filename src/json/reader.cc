#include "json/reader.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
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

// One open array or object. For an object, `key` is the name of the member whose value is being read.
struct Frame {
  JsonValue container;
  std::string key;
};

}  // namespace

std::string duplicate_member_message(std::string_view name) {
  return "duplicate field `" + std::string(name) + "`";
}

JsonValue JsonTextCursor::read_value(size_t open_depth) {
  std::vector<Frame> stack;
  JsonValue value;
  // Refuse: the first repeated member name met, and where its colon stands (the refusal is placed just before
  // it). It is only refused once the whole value has been read, so that a syntax fault anywhere comes first.
  size_t repeat_colon = SIZE_MAX;
  std::string repeat_name;
  auto note_repeat = [&](const Frame& top) {
    if (repeats_ == JsonRepeats::Refuse && repeat_colon == SIZE_MAX && top.container.find(top.key) != nullptr) {
      repeat_colon = pos_ - 1;
      repeat_name = top.key;
    }
  };
  for (;;) {
    // A value starts here; a container pushes a frame and loops back for its first element.
    skip_ws();
    if (at_end()) fail_eof("EOF while parsing a value");
    const unsigned char c = peek();
    if (c == '[' || c == '{') {
      if (stack.size() + open_depth >= kJsonMaxDepth) fail_at(pos_, "recursion limit exceeded");
      ++pos_;
      skip_ws();
      if (c == '[') {
        if (at_end()) fail_eof("EOF while parsing a list");
        if (peek() != ']') {
          stack.push_back({JsonValue::array(), {}});
          continue;
        }
        ++pos_;
        value = JsonValue::array();
      } else {
        if (at_end()) fail_eof("EOF while parsing an object");
        if (peek() != '}') {
          stack.push_back({JsonValue::object(), {}});
          read_member_name(stack.back().key);
          note_repeat(stack.back());
          continue;
        }
        ++pos_;
        value = JsonValue::object();
      }
    } else {
      value = parse_scalar(c);
    }

    // A value is complete: file it into the enclosing containers, closing those that end here.
    for (;;) {
      if (stack.empty()) {
        if (repeat_colon != SIZE_MAX) fail(repeat_colon, repeat_colon, duplicate_member_message(repeat_name).c_str());
        return value;
      }
      Frame& top = stack.back();
      skip_ws();
      const bool is_array = top.container.is_array();
      const unsigned char close = is_array ? ']' : '}';
      if (is_array) {
        top.container.push_back(std::move(value));
      } else {
        top.container.set(std::move(top.key), std::move(value));
      }
      if (at_end()) fail_eof(is_array ? "EOF while parsing a list" : "EOF while parsing an object");
      if (peek() == ',') {
        ++pos_;
        skip_ws();
        if (at_end()) fail_eof("EOF while parsing a value");
        if (peek() == close) fail_at(pos_, "trailing comma");
        if (!is_array) {
          top.key.clear();
          read_member_name(top.key);
          note_repeat(top);
        }
        break;
      }
      if (peek() != close) fail_at(pos_, is_array ? "expected `,` or `]`" : "expected `,` or `}`");
      ++pos_;
      value = std::move(top.container);
      stack.pop_back();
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
  read_string(name);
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
void JsonTextCursor::read_member_name(std::string& key) {
  if (peek() != '"') fail_at(pos_, "key must be a string");
  read_string(key);
  member_colon();
}

JsonValue JsonTextCursor::parse_scalar(unsigned char c) {
  switch (c) {
    case '"': {
      std::string s;
      read_string(s);
      return JsonValue::string(std::move(s));
    }
    case 't': expect_ident("true"); return JsonValue::boolean(true);
    case 'f': expect_ident("false"); return JsonValue::boolean(false);
    case 'n': expect_ident("null"); return JsonValue::null();
    default:
      if (c == '-' || is_digit(c)) return read_number();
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

JsonValue JsonTextCursor::read_number() {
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
  return JsonValue::number_text(std::string(text_.substr(start, pos_ - start)));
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
void JsonTextCursor::read_escape(std::string& out) {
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
  append_utf8(out, cp);
}

// At a lead byte of 0x80 or above: one well-formed UTF-8 sequence, copied as it is.
void JsonTextCursor::read_utf8_sequence(std::string& out) {
  const Utf8Step step = decode_utf8(text_, pos_);
  if (step.length == 0) {
    if (step.fault >= text_.size()) fail_eof("EOF while parsing a string");
    fail_at(step.fault, "invalid unicode code point");
  }
  out.append(text_.substr(pos_, step.length));
  pos_ += step.length;
}

// At the opening quote; leaves pos_ after the closing quote.
void JsonTextCursor::read_string(std::string& out) {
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
