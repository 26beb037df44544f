// The debug-quoted form of a text: how names, paths and time zones appear inside messages and type texts.
//
// The text is written between double quotes. A backslash, a double quote, tab, carriage return, line feed and NUL
// are written as \\, \", \t, \r, \n and \0. Every other code point that is not printable (control, format, line
// and paragraph separators, spaces other than U+0020, private use, unassigned) or that extends a grapheme
// (combining marks and the like) is written as \u{h}, h in lowercase hexadecimal without leading zeros. All else,
// including the single quote and printable non-ASCII letters, is written unchanged. The character classes come
// from the pinned Unicode tables (text/unicode.h), so every machine quotes a text alike.
//
// Pure function, thread-safe. The input is expected to be UTF-8; a byte that does not start a valid sequence is
// written as \u{fffd} for that byte alone, so malformed input is still shown, never passed through raw.
#pragma once

#include <string>
#include <string_view>

namespace qv {

//! The debug-quoted form of `utf8`, quotes included.
std::string debug_quoted(std::string_view utf8);

//! Appends the debug-quoted form of `utf8` to `out`.
void append_debug_quoted(std::string& out, std::string_view utf8);

}  // namespace qv
