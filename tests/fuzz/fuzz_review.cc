// The review renderer on any documents: the input is the report, the evidence, the contract, the label and the
// column names, cut at NUL bytes (JSON texts hold none). The first byte picks the HTML page (with the contract)
// or the Markdown summary. The label and the names come from Python strings, so inputs where they are not
// UTF-8 are skipped.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "fuzz_input.h"
#include "review/render_review.h"
#include "text/utf8.h"

namespace {

bool is_utf8(std::string_view text) {
  return qv::utf8_valid_prefix(reinterpret_cast<const uint8_t*>(text.data()), text.size()) == text.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool html = (data[0] & 1) != 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string_view report = qv::fuzz::take_part(rest);
  const std::string_view evidence = qv::fuzz::take_part(rest);
  const std::string_view contract = qv::fuzz::take_part(rest);
  const std::string_view label = qv::fuzz::take_part(rest);
  std::vector<std::string> columns;
  while (!rest.empty()) columns.emplace_back(qv::fuzz::take_part(rest));
  if (!is_utf8(label)) return 0;
  for (const std::string& column : columns) {
    if (!is_utf8(column)) return 0;
  }
  try {
    const std::string page = qv::render_review(report, evidence, html ? std::optional<std::string_view>(contract)
                                                                         : std::nullopt,
                                               label, columns);
    if (!is_utf8(page)) qv::fuzz::property_failed("a review that is not UTF-8");
  } catch (const qv::EngineError&) {
  }
  return 0;
}
