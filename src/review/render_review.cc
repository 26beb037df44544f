/*
 * Parses the texts into trees that live until the renderer returns, since both renderers take them
 * by reference, and picks the renderer by whether a contract was given.
 */
#include "review/render_review.h"

#include "json/reader.h"
#include "review/html_page.h"
#include "review/markdown_summary.h"

namespace qv {

std::string render_review(std::string_view report_json, std::string_view evidence_json,
                          std::optional<std::string_view> contract_json, std::string_view label,
                          const std::vector<std::string>& column_names) {
  const JsonValue report = parse_json(report_json);
  const JsonValue evidence = parse_json(evidence_json);
  // An empty contract text still counts as given and goes to the parser.
  if (contract_json) {
    const JsonValue contract = parse_json(*contract_json);
    return render_review_html(report, evidence, contract, label, column_names);
  }
  return render_markdown_summary(report, evidence, label, column_names);
}

}  // namespace qv
