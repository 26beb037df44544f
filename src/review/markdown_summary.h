// The Markdown summary of a review: a short text for the summary page of a CI job.
//
// Every text taken from the documents goes through escape_markdown so that it cannot inject Markdown or HTML
// into the job page; that includes the violation count, the row count and the fingerprint version, which a
// well-formed report writes as digits and "v2" (unchanged by the escaping) but a crafted one could fill with
// markup. Lines end with a line feed, the last one included. Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "review/review_pieces.h"

namespace qv {

//! White-space runs collapsed to one space (edges trimmed), cut, HTML-escaped, then a backslash before each of
//! ! # ( ) * + > [ \ ] _ ` { | } ~, and last the controls shown as escapes (show_controls).
std::string escape_markdown(std::string_view text);

//! Data pieces through escape_markdown, literal pieces as they are, concatenated.
std::string render_pieces_markdown(const std::vector<ReviewPiece>& pieces);

//! The never-asked block (its heading sentence and one line per column); nothing for an empty list.
void write_never_asked_markdown(std::string& out, const std::vector<std::string>& columns);

//! The summary, or the first missing-member error in the order of the text.
std::string render_markdown_summary(const JsonValue& report, const JsonValue& evidence, std::string_view label,
                                    const std::vector<std::string>& column_names);

}  // namespace qv
