/*
 * Turns parsed report and evidence values into the texts, lists and headline pieces that the
 * renderers place on a page. Lookups go through review_member, which gives nullptr for an absent
 * member; the caller then throws review_missing or falls back to a default. Text for display is
 * made by review_value_text and cut by truncate_review_text before it is escaped, so the cut
 * cannot split an escape. HTML escaping and the display of controls share one scanning loop,
 * append_review_text, steered by two flags.
 */
#include "review/review_pieces.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "json/canonical.h"

namespace qv {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Compact JSON of a container: the value tree of a parsed document is at most 127 levels deep, so plain
// recursion stays shallow.
void append_compact_json(std::string& out, const JsonValue& value) {
  // Scalars inside a container keep their JSON spelling, unlike a scalar shown on its own by
  // review_value_text: null alone reads None, but [null, true] reads [null,true].
  switch (value.kind()) {
    case JsonValue::Kind::Null: out += "null"; return;
    case JsonValue::Kind::Bool: out += value.as_bool() ? "true" : "false"; return;
    case JsonValue::Kind::Number: out += value.number_text(); return;
    case JsonValue::Kind::String: append_canonical_string(out, value.as_string()); return;
    case JsonValue::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const JsonValue& item : value.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        append_compact_json(out, item);
      }
      out.push_back(']');
      return;
    }
    case JsonValue::Kind::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [name, member] : value.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        append_canonical_string(out, name);
        out.push_back(':');
        append_compact_json(out, member);
      }
      out.push_back('}');
      return;
    }
  }
}

// The text of a headline data piece: the member's value text, cut.
std::string cut_member_text(const JsonValue* member, std::string_view absent) {
  return member == nullptr ? std::string(absent) : truncate_review_text(review_value_text(*member));
}

}  // namespace

EngineError review_missing(std::string_view member) {
  return EngineError::review("Review input is missing `" + std::string(member) + "`");
}

const JsonValue* review_member(const JsonValue& value, std::string_view name) {
  // A value that is not an object counts as having no members, so callers need no kind check of
  // their own: an evidence document of [] fails as missing `dataset`.
  return value.is_object() ? value.find(name) : nullptr;
}

std::optional<uint64_t> review_integer(const JsonValue& value) {
  if (!value.is_number()) return std::nullopt;
  const std::string_view text = value.number_text();
  if (text.empty()) return std::nullopt;
  // Refuses a sign, a point or an exponent, so 1.0 and 1e2 are not integers here although their
  // values are whole.
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t result = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), result);
  // Digits alone can still overflow: 18446744073709551616, one above the largest 64-bit value,
  // sets the error code and is refused.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return result;
}

// A string comes back without quotes, so null and the string "None" give the same text.
std::string review_value_text(const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::Null: return "None";
    case JsonValue::Kind::Bool: return value.as_bool() ? "True" : "False";
    case JsonValue::Kind::Number: return std::string(value.number_text());
    case JsonValue::Kind::String: return std::string(value.as_string());
    case JsonValue::Kind::Array:
    case JsonValue::Kind::Object: break;
  }
  std::string out;
  append_compact_json(out, value);
  return out;
}

std::string truncate_review_text(std::string text) {
  size_t characters = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
    // The test stands before the count, so a cut needs a character number 1001 and falls on its
    // first byte: exactly 1000 characters pass whole and no UTF-8 sequence is split. In a text
    // already cut, that character is the start of the mark, which is dropped and added again.
    if (characters == kReviewTextLimit) {
      text.resize(i);
      text += kReviewCutMark;
      return text;
    }
    ++characters;
  }
  return text;
}

namespace {

// The length of the control at text[i] that a review must not pass on raw, or 0: C0 controls but tab, line
// feed, form feed and carriage return (the white space of HTML; the Markdown summary has collapsed them
// before), DEL, the C1 controls (C2 80 to C2 9F) and the bidirectional embeddings, overrides and isolates
// U+202A-U+202E (E2 80 AA-AE) and U+2066-U+2069 (E2 81 A6-A9).
size_t shown_control_length(std::string_view text, size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x20) return c == '\t' || c == '\n' || c == '\f' || c == '\r' ? 0 : 1;
  if (c == 0x7F) return 1;
  // After C2 the second byte equals the code point, so the no-break space U+00A0 (C2 A0) is not
  // taken for a control. A sequence broken off by the end of the text gives 0 instead of a read
  // past it.
  if (c == 0xC2) return i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F ? 2 : 0;
  if (c != 0xE2 || i + 2 >= text.size()) return 0;
  const auto second = static_cast<unsigned char>(text[i + 1]);
  const auto third = static_cast<unsigned char>(text[i + 2]);
  if (second == 0x80 && third >= 0xAA && third <= 0xAE) return 3;
  if (second == 0x81 && third >= 0xA6 && third <= 0xA9) return 3;
  return 0;
}

// Copies `text`, with `html` the five HTML specials replaced, with `controls` each control of
// shown_control_length written as \u{h} (lowercase hex, no leading zeros).
void append_review_text(std::string& out, std::string_view text, bool html, bool controls) {
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < text.size();) {
    std::string_view replacement;
    if (html) {
      switch (text[i]) {
        case '"': replacement = "&quot;"; break;
        case '&': replacement = "&amp;"; break;
        case '\'': replacement = "&#x27;"; break;
        case '<': replacement = "&lt;"; break;
        case '>': replacement = "&gt;"; break;
        default: break;
      }
    }
    const size_t control = replacement.empty() && controls ? shown_control_length(text, i) : 0;
    if (replacement.empty() && control == 0) {
      // Moving one byte at a time is enough: continuation bytes lie between 80 and BF, so none can
      // be mistaken for an HTML special or for the lead bytes C2 and E2.
      ++i;
      continue;
    }
    out.append(text, run, i - run);
    if (control == 0) {
      out += replacement;
      ++i;
    } else {
      uint32_t code_point = static_cast<unsigned char>(text[i]);
      if (control == 2) code_point = static_cast<unsigned char>(text[i + 1]);
      if (control == 3) {
        code_point = 0x2000 | ((static_cast<unsigned char>(text[i + 1]) & 0x3F) << 6) |
                     (static_cast<unsigned char>(text[i + 2]) & 0x3F);
      }
      // Eight hex digits hold any 32-bit value, so to_chars cannot run out of room and its error
      // code needs no test.
      char hex[8];
      const auto result = std::to_chars(hex, hex + sizeof hex, code_point, 16);
      out += "\\u{";
      out.append(hex, result.ptr);
      out.push_back('}');
      i += control;
    }
    // The next run starts behind the replaced bytes, which keeps the tail of a two- or three-byte
    // control out of the output.
    run = i;
  }
  out.append(text, run, text.size() - run);
}

}  // namespace

void append_escaped_html(std::string& out, std::string_view text) { append_review_text(out, text, true, false); }

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped_html(out, text);
  return out;
}

void append_html_data(std::string& out, std::string_view text) { append_review_text(out, text, true, true); }

std::string show_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_review_text(out, text, false, true);
  return out;
}

std::string review_html_text(std::string text) {
  // Cutting first makes the limit count source characters: an ampersand costs one, not the five of
  // its entity.
  const std::string cut = truncate_review_text(std::move(text));
  std::string out;
  out.reserve(cut.size());
  append_html_data(out, cut);
  return out;
}

ReviewFingerprint read_review_fingerprint(const JsonValue& evidence) {
  const JsonValue* dataset = review_member(evidence, "dataset");
  if (dataset == nullptr) throw review_missing("dataset");
  const JsonValue* version = review_member(*dataset, "fingerprint_version");
  if (version == nullptr) throw review_missing("dataset.fingerprint_version");
  const JsonValue* digest = review_member(*dataset, "fingerprint_digest");
  if (digest == nullptr || !digest->is_array()) throw review_missing("dataset.fingerprint_digest");
  ReviewFingerprint fingerprint{review_value_text(*version), {}};
  fingerprint.digest_hex.reserve(2 * digest->as_array().size());
  for (const JsonValue& element : digest->as_array()) {
    const std::optional<uint64_t> byte = review_integer(element);
    // The range check also keeps both table lookups below within the sixteen digits. The high half
    // comes first, so 171 gives "ab"; an empty array gives an empty digest_hex.
    if (!byte || *byte > 255) throw review_missing("dataset.fingerprint_digest");
    fingerprint.digest_hex.push_back(kHexDigits[*byte >> 4]);
    fingerprint.digest_hex.push_back(kHexDigits[*byte & 0xF]);
  }
  return fingerprint;
}

std::string review_dataset_fingerprint(const JsonValue& evidence) {
  const ReviewFingerprint fingerprint = read_review_fingerprint(evidence);
  // The version goes in uncut and unescaped, so the caller has to prepare the result for its
  // output format.
  return "qv-fp-" + fingerprint.version + ":" + fingerprint.digest_hex;
}

std::vector<std::string> never_asked_columns(const JsonValue& report, const std::vector<std::string>& column_names) {
  // Absent or not an array: no entries (as_array gives none for other kinds).
  const auto array_member = [&](std::string_view name) -> JsonValue::Items {
    const JsonValue* member = review_member(report, name);
    return member != nullptr ? member->as_array() : JsonValue::Items();
  };
  const JsonValue::Items evaluated = array_member("evaluated_columns");
  const JsonValue::Items indices = array_member("evaluated_indices");
  std::vector<std::string> names;
  // The arrays are read in parallel, a count and the schema index it belongs to, and entries
  // without a partner are ignored. With counts [5, 0], indices [0, 2] and names a, b, c, the
  // result is c alone.
  const size_t count = std::min(evaluated.size(), indices.size());
  for (size_t k = 0; k < count; ++k) {
    const std::optional<uint64_t> values = review_integer(evaluated[k]);
    // A count that is not an integer is skipped, not taken for zero.
    if (!values || *values != 0) continue;
    // An index that is not an integer becomes the largest 64-bit value, which fails the range test
    // below and takes the numbered name.
    const uint64_t index = review_integer(indices[k]).value_or(std::numeric_limits<uint64_t>::max());
    if (index < column_names.size()) {
      names.push_back(column_names[index]);
    } else {
      names.push_back("column " + std::to_string(index));
    }
  }
  return names;
}

JsonValue::Items review_findings(const JsonValue& report) {
  const JsonValue* findings = review_member(report, "findings");
  // An empty array is a valid answer; callers test for it themselves.
  if (findings == nullptr || !findings->is_array()) throw review_missing("findings");
  return findings->as_array();
}

bool review_valid(const JsonValue& report) {
  const JsonValue* valid = review_member(report, "valid");
  // The kind test refuses look-alikes such as 1 or the string "true".
  if (valid == nullptr || !valid->is_bool()) throw review_missing("valid");
  return valid->as_bool();
}

const JsonValue& review_required(const JsonValue& value, std::string_view name) {
  const JsonValue* member = review_member(value, name);
  if (member == nullptr) throw review_missing(name);
  return *member;
}

const JsonValue& review_finding_rule(const JsonValue& finding) {
  const JsonValue* rule = review_member(finding, "rule");
  if (rule == nullptr) throw review_missing("findings[].rule");
  return *rule;
}

ReviewHeadline review_headline(const JsonValue& report) {
  using Kind = ReviewPiece::Kind;
  // Read before `valid`, although a passed report does not use it, so that a missing `findings` is
  // the error reported first.
  const JsonValue::Items findings = review_findings(report);
  if (review_valid(report)) {
    return {{{Kind::Literal, "Keep this result with your data"}},
            {{Kind::Literal, "The declared contract passed on this dataset."}}};
  }
  if (findings.empty()) {
    return {{{Kind::Literal, "Inspect the violations"}},
            {{Kind::Literal, "Rerun with --max-samples 20 to include finding details."}}};
  }
  const JsonValue& first = findings.front();
  std::string column = cut_member_text(review_member(first, "column"), "Dataset");
  std::string row = cut_member_text(review_member(first, "row"), "\xE2\x80\x94");
  std::string rule = truncate_review_text(review_value_text(review_finding_rule(first)));
  // Report text must stay in Data pieces, because the renderers emit Literal pieces unescaped. It
  // is cut here but not escaped, since the escaping depends on the output format.
  return {{{Kind::Data, std::move(column)}, {Kind::Literal, " \xC2\xB7 row "}, {Kind::Data, std::move(row)}},
          {{Kind::Literal, "Inspect the "},
           {Kind::Data, std::move(rule)},
           {Kind::Literal, " rule in your contract. Rows are zero indexed."}}};
}

}  // namespace qv
