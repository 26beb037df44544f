/*
 * Builds one HTML review page as a single string from a parsed report, evidence and contract, with
 * its stylesheet inlined. render_review_html appends the sections in page order to one output
 * buffer, and the helpers write into that same buffer or return text for it. Report values are
 * first turned into text and then escaped, while fixed markup is appended as is, so each helper
 * must keep the two apart. Contract parts take another path: a recursive writer lays them out as
 * indented JSON, which is then escaped whole. The code keeps no state between calls.
 */
#include "review/html_page.h"

#include <utility>

#include "text/utf8.h"

namespace qv {

// The raw literal starts with the line feed right after its opening parenthesis.
constexpr std::string_view kStylesheetText = R"css(
:root{color-scheme:light;--paper:#fff;--ground:#f5f7fb;--ink:#15253d;
--blue:#2458a6;--warning:#8a4518;--green:#126044;--line:#d6dfea}
*{box-sizing:border-box}body{margin:0;background:var(--ground);color:var(--ink);
font-family:Geist,'Segoe UI',system-ui,sans-serif;font-size:16px;line-height:24px}
main{max-width:1120px;margin:0 auto;padding:40px 24px 64px}
header{display:flex;justify-content:space-between;gap:16px;align-items:center;margin-bottom:32px}
.brand{font-weight:700;letter-spacing:.04em}.badge{font-size:14px;line-height:20px;
padding:4px 12px;border-radius:9999px;background:#fff0e4;color:var(--warning)}
.pass{background:#e6f3ed;color:var(--green)}h1{font-size:36px;line-height:40px;
margin:8px 0 16px;font-weight:600;overflow-wrap:anywhere;text-wrap:balance}
h2{font-size:20px;line-height:28px;margin:0 0 16px;font-weight:600}
h3{font-size:16px;line-height:24px;margin:0}p{margin:8px 0 16px;text-wrap:pretty}
.action{padding:32px;border:1px solid var(--line);border-radius:16px;background:var(--paper)}
.eyebrow{color:var(--blue);font-size:14px;line-height:20px;font-weight:600}
.muted{color:#53647b}.metrics{display:grid;grid-template-columns:repeat(3,1fr);
gap:24px;margin:24px 0 32px}.metric{padding:16px 0}.value{display:block;
font-size:24px;line-height:32px;font-weight:600}.label{font-size:14px;line-height:20px}
section{margin-top:32px}a{color:var(--blue);text-underline-offset:4px}a:hover{color:var(--ink)}
a:focus-visible,summary:focus-visible{outline:3px solid var(--blue);outline-offset:4px}
nav{display:flex;gap:24px;flex-wrap:wrap}code,pre{font-family:'Geist Mono',Consolas,monospace;
font-size:14px;line-height:20px;overflow-wrap:anywhere}pre{white-space:pre-wrap;
background:#eaf0f8;border-radius:8px;padding:16px;margin:16px 0;max-height:320px;overflow:auto}
.finding{padding:24px;border:1px solid var(--line);border-radius:8px;background:white;margin:16px 0;
overflow-wrap:anywhere}.location{display:flex;gap:16px;flex-wrap:wrap}.location code{font-weight:600}
dl{display:grid;grid-template-columns:200px minmax(0,1fr);gap:12px 24px;margin:0}
dt{color:#53647b}dd{margin:0;overflow-wrap:anywhere}details{background:white;border:1px solid var(--line);
border-radius:8px;padding:16px;margin:16px 0}summary{cursor:pointer;font-weight:600}
footer{margin-top:40px;color:#53647b;font-size:14px;line-height:20px}
.skip{position:absolute;left:-9999px}.skip:focus{position:static}
@media(max-width:600px){main{padding:24px 16px 40px}.action{padding:24px 16px}
h1{font-size:24px;line-height:32px}.metrics{gap:12px}.value{font-size:20px;line-height:28px}
dl{grid-template-columns:1fr;gap:4px}dd{margin-bottom:12px}.finding{padding:16px}}
@media print{body{background:white}main{padding:0}nav,.skip{display:none}pre{max-height:none}}
)css";
// Pins the byte count at compile time, so any edit to the stylesheet, even of whitespace or the
// leading line feed, must change this number too.
static_assert(kStylesheetText.size() == 2757, "the review stylesheet is exactly 2757 bytes");
const std::string_view kReviewStylesheet = kStylesheetText;

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
// The UTF-8 bytes of U+2014, spelled as escapes so that the result does not depend on the source
// file's encoding.
constexpr std::string_view kEmDash = "\xE2\x80\x94";

void append_indent(std::string& out, size_t depth) { out.append(2 * depth, ' '); }

void append_u_escape(std::string& out, uint32_t unit) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHexDigits[(unit >> shift) & 0xF]);
}

// The text of a finding member for the page: value text, cut, escaped; `absent` when the member is missing.
std::string finding_html_text(const JsonValue* member, std::string_view absent) {
  // The fallback is returned without escaping, so callers must pass text that can stand in HTML as
  // it is. A member that is present but null does not take this path.
  if (member == nullptr) return std::string(absent);
  return review_html_text(review_value_text(*member));
}

// A member name as a data-identity label: every low line becomes a space.
std::string identity_label(std::string_view member) {
  std::string name(member);
  for (char& c : name) {
    if (c == '_') c = ' ';
  }
  return name;
}

// One row per member of the report's object `name`, labels from the member names.
void add_object_rows(std::vector<std::pair<std::string, std::string>>& rows, const JsonValue& report,
                     std::string_view name) {
  const JsonValue* object = review_member(report, name);
  // An absent object, or a member of another kind, adds no rows and is not an error.
  if (object == nullptr || !object->is_object()) return;
  for (const auto& [member, value] : object->as_object()) rows.emplace_back(identity_label(member), review_value_text(value));
}

// The value text of an optional report member, the empty text when it is absent.
std::string optional_member_text(const JsonValue& report, std::string_view name) {
  const JsonValue* member = review_member(report, name);
  return member == nullptr ? std::string() : review_value_text(*member);
}

// A contract part is shown unless it is null or an empty container.
bool shows_contract_part(const JsonValue& value) {
  // Scalars fall through to true, so false, 0 and an empty string are still shown; null, [] and {}
  // are not.
  if (value.is_null()) return false;
  if (value.is_array()) return !value.as_array().empty();
  if (value.is_object()) return !value.as_object().empty();
  return true;
}

// Only the value is escaped. The label is copied straight into the markup, so it must be fixed
// text and never report data.
void write_metric(std::string& out, std::string value, std::string_view label) {
  out += R"(<div class="metric"><span class="value">)";
  out += review_html_text(std::move(value));
  out += R"(</span><span class="label">)";
  out += label;
  out += "</span></div>";
}

// A finding without a column is shown as belonging to the dataset, and one without a row gets a
// dash. The rule and all three members are escaped before they are joined to the markup.
void write_finding(std::string& out, const JsonValue& finding) {
  const std::string rule = review_html_text(review_value_text(review_finding_rule(finding)));
  out += R"(<article class="finding"><div class="location">)";
  out += "<code>" + finding_html_text(review_member(finding, "column"), "Dataset") + "</code>";
  out += "<span>row " + finding_html_text(review_member(finding, "row"), kEmDash) + "</span><span>" + rule +
         "</span></div>";
  out += "<p>" + finding_html_text(review_member(finding, "message"), "") + "</p></article>";
}

// Writes no section at all, not even a heading, when the list is empty.
void write_never_asked_html(std::string& out, const std::vector<std::string>& columns) {
  if (columns.empty()) return;
  out += "<section><h2>Rules that were never asked</h2>";
  out += "<p>" + std::to_string(columns.size()) +
         " column(s) had no value for their rules to check. A rule that was never asked did not pass.</p>";
  for (const std::string& name : columns) {
    out += R"(<article class="finding"><div class="location">)";
    out += "<code>" + review_html_text(name) + "</code><span>0 values evaluated</span></div></article>";
  }
  out += "</section>";
}

void write_contract_parts(std::string& out, const JsonValue& contract) {
  // This table fixes the order and titles of the parts, whatever order the contract has them in;
  // other contract members are not shown.
  static constexpr std::pair<std::string_view, std::string_view> kParts[] = {
      {"columns", "Columns"}, {"row_rules", "Row rules"}, {"dataset_rules", "Dataset rules"}};
  out += "<section><h2>What was checked</h2>";
  out += "<p>These are the declared rules, not individual pass verdicts.</p>";
  for (const auto& [member, title] : kParts) {
    const JsonValue* value = review_member(contract, member);
    if (value == nullptr || !shows_contract_part(*value)) continue;
    std::string json;
    write_review_json(json, *value, 0);
    out += "<details><summary>" + review_html_text(std::string(title)) + "</summary><pre>";
    // Escaping comes after the JSON is complete because the JSON writer leaves <, > and & as they
    // are. Without this step a contract literal could be read as markup inside the pre element.
    append_escaped_html(out, json);
    out += "</pre></details>";
  }
  out += "</section>";
}

// The rows keep the order of insertion. An absent digest still gives a row with empty text,
// whereas an absent engine version stops the whole page with an exception.
std::vector<std::pair<std::string, std::string>> identity_rows(const JsonValue& report, const JsonValue& evidence) {
  std::vector<std::pair<std::string, std::string>> rows;
  rows.emplace_back("Dataset fingerprint", review_dataset_fingerprint(evidence));
  rows.emplace_back("Contract digest", optional_member_text(report, "contract_source_digest"));
  rows.emplace_back("Schema digest", optional_member_text(report, "schema_digest"));
  rows.emplace_back("Plan digest", optional_member_text(report, "compiled_plan_digest"));
  const JsonValue* engine = review_member(evidence, "engine");
  // A missing engine object and a missing version both end as a null pointer here, so the one
  // check below covers both.
  const JsonValue* version = engine == nullptr ? nullptr : review_member(*engine, "version");
  if (version == nullptr) throw review_missing("engine.version");
  rows.emplace_back("Engine version", review_value_text(*version));
  add_object_rows(rows, report, "resources");
  add_object_rows(rows, report, "metrics");
  return rows;
}

}  // namespace

// Only pieces of kind Data go through append_html_data. The text of other pieces is copied
// unchanged, so it must already be valid HTML.
std::string render_pieces_html(const std::vector<ReviewPiece>& pieces) {
  std::string out;
  for (const ReviewPiece& piece : pieces) {
    if (piece.kind == ReviewPiece::Kind::Data) {
      append_html_data(out, piece.text);
    } else {
      out += piece.text;
    }
  }
  return out;
}

void write_review_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    const Utf8Step step = decode_utf8(text, i);
    // Text here is well-formed; a stray byte is shown as U+FFFD rather than passed through raw.
    const uint32_t code_point = step.length == 0 ? 0xFFFD : step.code_point;
    // A length of 0 means nothing was decoded; stepping one byte then keeps the loop moving and
    // guarantees that it ends.
    i += step.length == 0 ? 1 : step.length;
    // The continue in each case belongs to the for loop, so a character with a short escape skips
    // the range tests below.
    switch (code_point) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\f': out += "\\f"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    if (code_point >= 0x20 && code_point < 0x7F) {
      out.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x10000) {
      append_u_escape(out, code_point);
    } else {
      // Code points above U+FFFF need a surrogate pair, ten bits in each half. For U+1F600 the
      // offset is 0xF600, which gives 0xD83D from the high bits and 0xDE00 from the low ones.
      const uint32_t offset = code_point - 0x10000;
      append_u_escape(out, 0xD800 + (offset >> 10));
      append_u_escape(out, 0xDC00 + (offset & 0x3FF));
    }
  }
  out.push_back('"');
}

// The value tree of a parsed document is at most 127 levels deep, so plain recursion stays shallow.
void write_review_json(std::string& out, const JsonValue& value, size_t depth) {
  // The depth is that of the value itself: children are indented one level deeper and the closing
  // bracket returns to depth. The opening bracket is not indented, since it follows a name or an
  // indent already written by the caller. At depth 0, {"a":[1]} puts "a" after two spaces, 1 after
  // four and ] after two.
  switch (value.kind()) {
    case JsonValue::Kind::Null: out += "null"; return;
    case JsonValue::Kind::Bool: out += value.as_bool() ? "true" : "false"; return;
    case JsonValue::Kind::Number: out += value.number_text(); return;
    case JsonValue::Kind::String: write_review_json_string(out, value.as_string()); return;
    case JsonValue::Kind::Array: {
      const JsonValue::Items items = value.as_array();
      // Empty containers stay on one line; the general path would leave a blank line between the
      // brackets.
      if (items.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      for (size_t k = 0; k < items.size(); ++k) {
        // The separator goes before every item but the first, so no trailing comma can appear,
        // which JSON forbids.
        if (k > 0) out += ",\n";
        append_indent(out, depth + 1);
        write_review_json(out, items[k], depth + 1);
      }
      out.push_back('\n');
      append_indent(out, depth);
      out.push_back(']');
      return;
    }
    case JsonValue::Kind::Object: {
      const JsonValue::Object members = value.as_object();
      if (members.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      bool first = true;
      for (const auto& [name, member] : members) {
        if (!first) out += ",\n";
        first = false;
        append_indent(out, depth + 1);
        write_review_json_string(out, name);
        out += ": ";
        write_review_json(out, member, depth + 1);
      }
      out.push_back('\n');
      append_indent(out, depth);
      out.push_back('}');
      return;
    }
  }
}

std::string render_review_html(const JsonValue& report, const JsonValue& evidence, const JsonValue& contract,
                               std::string_view label, const std::vector<std::string>& column_names) {
  const ReviewHeadline headline = review_headline(report);
  const bool valid = review_valid(report);
  // Escaped once here, then used in both the title and the body.
  const std::string label_html = review_html_text(std::string(label));

  std::string out;
  out.reserve(8192);
  out += R"(<!doctype html><html lang="en"><head><meta charset="utf-8">)";
  out += R"(<meta name="viewport" content="width=device-width,initial-scale=1">)";
  // default-src 'none' blocks all loads, so style-src must allow inline styles or the style
  // element below would be ignored. base-uri and form-action are listed because default-src does
  // not cover them. The parser turns &#39; back into quotes.
  out += R"(<meta http-equiv="Content-Security-Policy" content="default-src &#39;none&#39;; )"
         R"(style-src &#39;unsafe-inline&#39;; base-uri &#39;none&#39;; form-action &#39;none&#39;">)";
  out += "<title>QuorValent review \xC2\xB7 " + label_html + "</title><style>";
  out += kReviewStylesheet;
  out += "</style></head><body>";
  out += R"(<a class="skip" href="#main">Skip to review</a><main id="main">)";
  out += R"(<header><div class="brand">QuorValent / Data review</div><span class="badge )";
  // Completes the class attribute left open on the previous line, giving "badge pass" or just
  // "badge ".
  out += valid ? R"(pass">Contract passed</span></header>)" : R"(">Contract violations</span></header>)";
  out += R"(<article class="action"><div class="eyebrow">Start here</div><h1>)";
  out += render_pieces_html(headline.headline) + "</h1>";
  out += "<p>" + render_pieces_html(headline.detail) + "</p>";
  out += R"(<p class="muted">)" + label_html + "</p>";
  // Covers a failed report that lists no findings, where the page would otherwise give the reader
  // nothing to look into.
  if (!valid && review_findings(report).empty()) {
    out += R"(<pre>--max-samples 20</pre><p class="muted">Finding details are off by default. )"
           R"(Enabling samples can include sensitive content in every artifact.</p>)";
  }
  // The links are relative, so they work only while the page sits beside these three files.
  out += R"(<nav aria-label="Review files"><a href="report.json">Validation JSON</a>)"
         R"(<a href="evidence.json">Evidence JSON</a><a href="summary.md">CI summary</a></nav></article>)";

  const JsonValue& rows = review_required(report, "rows");
  const JsonValue& violation_count = review_required(report, "violation_count");
  const JsonValue::Items findings = review_findings(report);
  // Shared by the metric tile and the section text, so the two always show the same number.
  const std::string finding_count = std::to_string(findings.size());
  out += R"(<div class="metrics">)";
  write_metric(out, review_value_text(violation_count) + " violations", "Exact total");
  write_metric(out, review_value_text(rows), "Rows scanned");
  write_metric(out, finding_count, "Sampled findings");
  out += "</div>";

  out += R"(<section><h2>Where to investigate</h2><p class="muted">)";
  out += finding_count + " sampled finding(s). ";
  const JsonValue* truncated = review_member(report, "truncated");
  // Only a boolean true adds the warning; an absent member or one of another kind adds nothing.
  if (truncated != nullptr && truncated->is_bool() && truncated->as_bool()) out += "This is not a complete list. ";
  out += "A violation count is not a count of distinct failing rows. Unlisted rules are not marked as passed.</p>";
  for (const JsonValue& finding : findings) write_finding(out, finding);
  out += "</section>";

  write_never_asked_html(out, never_asked_columns(report, column_names));
  write_contract_parts(out, contract);

  // This may throw when most of the page is already built. The buffer is local, so the caller then
  // gets the exception and never a partial page.
  const auto identity = identity_rows(report, evidence);
  out += "<section><h2>Data identity and execution</h2><dl>";
  for (const auto& [row_label, value] : identity) {
    // Labels are escaped as well as values, because the resources and metrics rows take their
    // labels from member names in the report.
    out += "<dt>" + review_html_text(row_label) + "</dt><dd><code>" + review_html_text(value) + "</code></dd>";
  }
  out += R"(</dl><p class="muted">Memory counters describe the engine, not total process memory.</p></section>)";
  out += "<footer>Generated from one validation and fingerprint scan. No external assets or telemetry.<br>"
         "This HTML is not signed. Sign evidence.json separately to attest the engine result.<br>"
         "Review contract literals, column names and enabled samples before sharing.</footer></main></body></html>";
  return out;
}

}  // namespace qv
