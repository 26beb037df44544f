/*
 * Builds the Markdown text in one string from top to bottom. The report's headline, findings,
 * validity and two counts are looked up before the first line is written. A later finding's rule
 * and the evidence fingerprint are read further down, so an error there discards the text already
 * built. Values from the documents enter the text through escape_markdown, except the
 * fingerprint's hex digits, and lines are joined by append_line.
 */
#include "review/markdown_summary.h"

#include "text/unicode.h"
#include "text/utf8.h"

namespace qv {
namespace {

// One space for every run of Unicode white space, none at the edges.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // A space is owed only once something has been written and is paid only before the next visible
  // character, so edge runs vanish: "  a \n b " gives "a b".
  bool space_pending = false;
  for (size_t i = 0; i < text.size();) {
    const Utf8Step step = decode_utf8(text, i);
    // A zero length counts as one byte so that the loop moves on; that byte is copied as it
    // stands.
    const size_t length = step.length == 0 ? 1 : step.length;
    if (step.length != 0 && is_white_space(step.code_point)) {
      space_pending = !out.empty();
    } else {
      if (space_pending) out.push_back(' ');
      space_pending = false;
      out.append(text, i, length);
    }
    i += length;
  }
  return out;
}

bool is_markdown_special(char c) {
  switch (c) {
    case '!': case '#': case '(': case ')': case '*': case '+': case '>': case '[':
    case '\\': case ']': case '_': case '`': case '{': case '|': case '}': case '~':
      return true;
    default:
      return false;
  }
}

// escape_markdown of a member's value text (cut first), or of `absent` when the member is missing.
std::string markdown_member_text(const JsonValue* member, std::string_view absent) {
  // Only an absent member takes `absent`. A member that is null is present and reads None, so a
  // null column shows None and not Dataset.
  if (member == nullptr) return escape_markdown(absent);
  return escape_markdown(truncate_review_text(review_value_text(*member)));
}

// `end` sets the spacing: two line feeds close a paragraph, one closes a list item.
void append_line(std::string& out, std::string_view text, std::string_view end) {
  out += text;
  out += end;
}

}  // namespace

std::string escape_markdown(std::string_view text) {
  // Collapsing comes first, so a line feed inside a value cannot start a new Markdown line. The
  // cut comes before the escaping, so no escape is split by it. For example, "a_<b" becomes
  // "a_&lt;b" here and "a\_&lt;b" after the loop.
  const std::string html = escape_html(truncate_review_text(collapse_white_space(text)));
  std::string out;
  out.reserve(html.size() + html.size() / 8);
  for (const char c : html) {
    if (is_markdown_special(c)) out.push_back('\\');
    out.push_back(c);
  }
  // Controls last, so that their escapes read \u{1b} in a log as on the rendered page.
  return show_controls(out);
}

std::string render_pieces_markdown(const std::vector<ReviewPiece>& pieces) {
  std::string out;
  for (const ReviewPiece& piece : pieces) {
    out += piece.kind == ReviewPiece::Kind::Data ? escape_markdown(piece.text) : piece.text;
  }
  return out;
}

void write_never_asked_markdown(std::string& out, const std::vector<std::string>& columns) {
  if (columns.empty()) return;
  // Finding lines end in a single line feed, so the leading one here adds the blank line that
  // closes their list. The fingerprint line starts with one for the same reason.
  out += "\n**" + std::to_string(columns.size()) +
         " column(s) had no value for their rules to check.** A rule that was never asked did not pass.\n\n";
  for (const std::string& name : columns) out += "- " + escape_markdown(name) + ": 0 values evaluated\n";
}

std::string render_markdown_summary(const JsonValue& report, const JsonValue& evidence, std::string_view label,
                                    const std::vector<std::string>& column_names) {
  // Throws for `findings`, then `valid`, then, in a failed report with findings, the first
  // finding's rule; `violation_count` and `rows` follow.
  const ReviewHeadline headline = review_headline(report);
  const bool valid = review_valid(report);
  const JsonValue::Items findings = review_findings(report);
  const JsonValue& violation_count = review_required(report, "violation_count");
  const JsonValue& rows = review_required(report, "rows");

  constexpr std::string_view kGap = "\n\n";
  std::string out;
  append_line(out, "# QuorValent data review", kGap);
  append_line(out, "**Start here:** " + render_pieces_markdown(headline.headline), kGap);
  append_line(out, render_pieces_markdown(headline.detail), kGap);
  append_line(out, "Dataset: " + escape_markdown(label), kGap);
  if (!valid && findings.empty()) append_line(out, "Finding details are off. Rerun with `--max-samples 20`.", kGap);
  append_line(out,
              std::string("**") + (valid ? "Passed" : "Contract violations") + "** \xC2\xB7 " +
                  escape_markdown(review_value_text(violation_count)) + " violations \xC2\xB7 " +
                  escape_markdown(review_value_text(rows)) + " rows",
              kGap);
  append_line(out,
              std::to_string(findings.size()) +
                  " sampled finding(s); not a complete list when truncated. Violations are not a count of distinct "
                  "failing rows.",
              kGap);
  for (const JsonValue& finding : findings) {
    // A finding without a rule throws here even in a passed report, where review_headline does not
    // look at the findings' rules.
    const std::string rule = escape_markdown(review_value_text(review_finding_rule(finding)));
    append_line(out,
                "- " + markdown_member_text(review_member(finding, "column"), "Dataset") + ", row " +
                    markdown_member_text(review_member(finding, "row"), "None") + ": " + rule + " \xE2\x80\x94 " +
                    markdown_member_text(review_member(finding, "message"), ""),
                "\n");
  }
  write_never_asked_markdown(out, never_asked_columns(report, column_names));
  const ReviewFingerprint fingerprint = read_review_fingerprint(evidence);
  // The version can be any text and needs escaping; digest_hex is built from hex digits alone and
  // goes in as it is.
  append_line(out, "\nDataset fingerprint: qv-fp-" + escape_markdown(fingerprint.version) + ":" + fingerprint.digest_hex,
              kGap);
  append_line(out, "This review is local. Evidence is unsigned until signed separately.", "\n");
  return out;
}

}  // namespace qv
