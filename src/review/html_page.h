// The HTML review page: one self-contained offline document with an inline stylesheet and no scripts, assets
// or requests. Its Content-Security-Policy allows nothing but the inline style, and every text taken from the
// documents is HTML-escaped with its controls shown as escapes (and cut at 1000 characters, except the contract
// blocks, whose JSON escapes every control and non-ASCII character itself).
//
// The checks are interleaved with the writing in page order, so the first failing lookup decides the error;
// nothing is returned on failure. Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "review/review_pieces.h"

namespace qv {

//! The fixed stylesheet of the style element: a line feed, then 33 lines each ending in a line feed.
extern const std::string_view kReviewStylesheet;

//! Data pieces through escape_html (they are already cut), literal pieces as they are, concatenated.
std::string render_pieces_html(const std::vector<ReviewPiece>& pieces);

//! Appends `value` as indented JSON (two spaces a level, members in byte order, numbers as written, no final
//! line feed); `depth` is the level of the value itself.
void write_review_json(std::string& out, const JsonValue& value, size_t depth);

//! Appends an ASCII-only JSON string: quote and backslash escaped, \b \t \n \f \r, other controls and every
//! character from U+007F up as \u escapes of four lowercase hex digits, one per UTF-16 code unit.
void write_review_json_string(std::string& out, std::string_view text);

//! The page, or the first missing-member error in page order.
std::string render_review_html(const JsonValue& report, const JsonValue& evidence, const JsonValue& contract,
                               std::string_view label, const std::vector<std::string>& column_names);

}  // namespace qv
