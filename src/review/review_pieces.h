// The pieces both review formats share: how a JSON value becomes text, the 1000-character cut, HTML escaping,
// the dataset fingerprint text, the columns whose rules were never asked, and the "Start here" headline.
//
// The review reads the report and the evidence as generic JSON values and looks members up by name only when
// it needs them; a member that is absent or of another type is either skipped or refused with the one Review
// error "Review input is missing `<member>`" (the text says "missing" for a wrong type too).
//
// Every text handled here is well-formed UTF-8 (strings of parsed JSON values and Python str arguments are);
// lengths are counted in Unicode scalar values. Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/value.h"

namespace qv {

//! Longest text, in characters, that the review shows uncut.
inline constexpr size_t kReviewTextLimit = 1000;
//! What follows the first kReviewTextLimit characters of a cut text (U+2026, a space, the words).
inline constexpr std::string_view kReviewCutMark = "\xE2\x80\xA6 (see JSON)";

//! A piece of the headline: fixed program text (emitted as it is) or text from the report (escaped for the
//! output format).
struct ReviewPiece {
  enum class Kind : uint8_t { Literal, Data };
  Kind kind;
  std::string text;

  bool operator==(const ReviewPiece&) const = default;
};

//! The "Start here" block.
struct ReviewHeadline {
  std::vector<ReviewPiece> headline;
  std::vector<ReviewPiece> detail;
};

//! "Review input is missing `<member>`".
EngineError review_missing(std::string_view member);

//! The member `name` of `value` when `value` is an object that has it, else nullptr.
const JsonValue* review_member(const JsonValue& value, std::string_view name);

//! A number written with decimal digits only whose value fits 64 bits unsigned; anything else is no integer.
std::optional<uint64_t> review_integer(const JsonValue& value);

//! null "None", booleans "True"/"False", numbers as written, strings bare, containers as compact JSON with
//! members in byte order (strings escaped as the canonical writer does).
std::string review_value_text(const JsonValue& value);

//! At most kReviewTextLimit characters: unchanged; longer: the first kReviewTextLimit followed by the cut mark.
//! Cutting a cut text changes nothing.
std::string truncate_review_text(std::string text);

//! Replaces " & ' < > with &quot; &amp; &#x27; &lt; &gt;.
void append_escaped_html(std::string& out, std::string_view text);
std::string escape_html(std::string_view text);

//! Shows as \u{h} (lowercase hex, as \u{1b} for ESC) the controls that must not reach a reader raw: a summary
//! printed in a terminal could carry its escape sequences, and a name could be shown reversed. They are the C0
//! controls except tab, line feed, form feed and carriage return, DEL, the C1 controls, and the bidirectional
//! embeddings, overrides and isolates U+202A-U+202E and U+2066-U+2069. All other text is copied unchanged.
std::string show_controls(std::string_view text);

//! Text from a document for the HTML page: escape_html and show_controls in one pass.
void append_html_data(std::string& out, std::string_view text);

//! truncate_review_text, then append_html_data.
std::string review_html_text(std::string text);

//! The two parts of the fingerprint text: the value text of `dataset.fingerprint_version` and the digest
//! bytes as lowercase hex. Throws the missing-member error for `dataset`, `dataset.fingerprint_version` or
//! `dataset.fingerprint_digest` (an element that is not an integer up to 255 counts as missing).
struct ReviewFingerprint {
  std::string version;
  std::string digest_hex;
};
ReviewFingerprint read_review_fingerprint(const JsonValue& evidence);

//! "qv-fp-<version>:<hex>".
std::string review_dataset_fingerprint(const JsonValue& evidence);

//! Names of the contracted columns whose rules evaluated no value, in contract order, repeats included. A
//! schema index out of range (or not an integer) gives "column <index>".
std::vector<std::string> never_asked_columns(const JsonValue& report, const std::vector<std::string>& column_names);

//! The "Start here" block from the report's `valid` and first finding. Throws the missing-member error for
//! `findings`, `valid` or `findings[].rule`, checked in that order.
ReviewHeadline review_headline(const JsonValue& report);

//! The report's `findings` array; throws the missing-member error naming `findings` when it is not one.
JsonValue::Items review_findings(const JsonValue& report);

//! The report's `valid` boolean; throws the missing-member error naming `valid` when it is not one.
bool review_valid(const JsonValue& report);

//! The member that must be present (of any type); throws the missing-member error naming it.
const JsonValue& review_required(const JsonValue& value, std::string_view name);

//! `rule` of a finding that is used; throws the missing-member error naming `findings[].rule`.
const JsonValue& review_finding_rule(const JsonValue& finding);

}  // namespace qv
