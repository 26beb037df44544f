// The one entry of review rendering: reads the documents from JSON text and renders the HTML page (when a
// contract text is given) or the Markdown summary.
//
// The renderer only shows what the documents say: it re-runs no check and verifies no digest or signature.
// The documents are read as generic JSON values (numbers as written, members in byte order); the report is
// read first, then the evidence, then the contract, and a text that is not one JSON value (white space around
// it allowed) fails with the reader's Json error. Pure function, thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

std::string render_review(std::string_view report_json, std::string_view evidence_json,
                          std::optional<std::string_view> contract_json, std::string_view label,
                          const std::vector<std::string>& column_names);

}  // namespace qv
