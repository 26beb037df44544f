// The JSON text reader: UTF-8 text in, JsonValue out.
//
// The reader accepts exactly RFC 8259 JSON (whitespace is space, tab, line feed and carriage return) and keeps
// what the value model promises: numbers as the exact text written ("1e3" stays "1e3", "-0" stays "-0"), a
// member name repeated within one object keeps its last value. Strings must be valid UTF-8 (overlong forms,
// encoded surrogates and code points above U+10FFFF are refused) and \u escapes must form valid code points, so
// every string of a parsed value is valid UTF-8.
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

#include <string_view>

#include "json/value.h"

namespace qv {

//! Deepest nesting of arrays and objects that parses; one more fails with "recursion limit exceeded".
inline constexpr size_t kJsonMaxDepth = 127;

//! Parses one JSON text (surrounding whitespace allowed, nothing else after the value).
JsonValue parse_json(std::string_view text);

}  // namespace qv
