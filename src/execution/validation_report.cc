/*
 * Assembles the result of a finished run and converts it to JSON in a separate step. The builder
 * drains the findings sink first, then combines its summary with the account's peaks, the plan's
 * digests and the totals handed in by the run. The converter only reads the finished report, so it
 * needs neither the plan nor the account, and small helpers shape the nested findings, reference
 * results and number lists.
 */
#include "execution/validation_report.h"

#include <utility>

#include "json/canonical.h"
#include "plan/plan_digest.h"

namespace qv {
namespace {

JsonValue finding_value(const Finding& finding) {
  JsonValue value = JsonValue::object();
  value.set("rule", JsonValue::string(std::string(finding.rule)));
  value.set("column", JsonValue::string(finding.column));
  // Row 0 is a real row, so a finding that belongs to no row is written as null, not as 0.
  value.set("row", finding.row ? JsonValue::number(*finding.row) : JsonValue::null());
  value.set("message", JsonValue::string(finding.message));
  return value;
}

JsonValue reference_value(const ReferenceResult& result) {
  JsonValue value = JsonValue::object();
  value.set("name", JsonValue::string(result.name));
  value.set("reference", JsonValue::string(result.reference));
  value.set("reference_fingerprint", JsonValue::string(result.reference_fingerprint));
  value.set("reference_rows", JsonValue::number(result.reference_rows));
  value.set("reference_distinct_keys", JsonValue::number(result.reference_distinct_keys));
  value.set("checked_distinct_keys", JsonValue::number(result.checked_distinct_keys));
  value.set("missing_distinct_keys", JsonValue::number(result.missing_distinct_keys));
  return value;
}

// Serves both the 64-bit value counts and the 32-bit schema indices; each number is widened to
// uint64_t, so neither loses range. An empty vector gives an empty array.
template <class Number>
JsonValue number_array(const std::vector<Number>& numbers) {
  JsonValue::Array items;
  items.reserve(numbers.size());
  for (Number n : numbers) items.push_back(JsonValue::number(static_cast<uint64_t>(n)));
  return JsonValue::array(std::move(items));
}

}  // namespace

ValidationReport build_validation_report(const CompiledPlan& plan, const ResourceLimits& limits,
                                         const ResourceAccount& account, FindingsSink&& sink, uint64_t rows,
                                         uint64_t spill_bytes, uint64_t exact_runs,
                                         std::vector<ReferenceResult>&& references) {
  // The sink is spent after this call, so the verdict, the counts and the retained findings below
  // must all come from the summary.
  FindingsSummary summary = finish_findings(std::move(sink));
  ValidationReport report;
  // Filled in kernel order, like the evaluated counts, so entry k of both lists describes the same
  // kernel. Kernels at schema columns 0 and 3 give the indices 0 and 3.
  report.evaluated_indices.reserve(plan.column_kernels.size());
  for (const ColumnKernel& kernel : plan.column_kernels)
    report.evaluated_indices.push_back(static_cast<uint32_t>(kernel.index));
  // Peaks are high-water marks, so reservations already released, such as those of the findings,
  // still show in them.
  report.metrics.peak_memory_bytes = account.memory_peak();
  report.metrics.peak_temp_bytes = account.temp_peak();
  report.compiled_plan_digest = digest_compiled_plan(plan);
  report.schema_digest = digest_schema(plan);
  // Taken from the count and not from the findings list, which may be cut short: 5 violations with
  // 2 findings retained still make the report invalid.
  report.valid = summary.violation_count == 0;
  report.violation_count = summary.violation_count;
  report.truncated = summary.truncated;
  report.findings = std::move(summary.findings);
  report.evaluated_columns = std::move(summary.evaluated);
  report.rows = rows;
  report.metrics.spill_bytes = spill_bytes;
  report.metrics.exact_runs = exact_runs;
  report.resources = limits;
  report.references = std::move(references);
  return report;
}

JsonValue report_to_value(const ValidationReport& report) {
  JsonValue value = JsonValue::object();
  value.set("valid", JsonValue::boolean(report.valid));
  value.set("violation_count", JsonValue::number(report.violation_count));
  value.set("truncated", JsonValue::boolean(report.truncated));
  JsonValue::Array findings;
  findings.reserve(report.findings.size());
  for (const Finding& finding : report.findings) findings.push_back(finding_value(finding));
  value.set("findings", JsonValue::array(std::move(findings)));
  value.set("rows", JsonValue::number(report.rows));
  value.set("mode", JsonValue::string(report.mode));
  value.set("evaluated_columns", number_array(report.evaluated_columns));
  value.set("evaluated_indices", number_array(report.evaluated_indices));
  JsonValue metrics = JsonValue::object();
  metrics.set("peak_memory_bytes", JsonValue::number(report.metrics.peak_memory_bytes));
  metrics.set("peak_temp_bytes", JsonValue::number(report.metrics.peak_temp_bytes));
  metrics.set("spill_bytes", JsonValue::number(report.metrics.spill_bytes));
  metrics.set("exact_runs", JsonValue::number(report.metrics.exact_runs));
  metrics.set("capacity_growth_events", JsonValue::number(report.metrics.capacity_growth_events));
  value.set("metrics", std::move(metrics));
  // Writes into the top-level object itself, unlike the metrics, which are built apart and then
  // attached. The other twelve members are set directly in this function.
  put_resource_limits(value, report.resources);
  value.set("compiled_plan_digest", JsonValue::string(report.compiled_plan_digest));
  value.set("schema_digest", JsonValue::string(report.schema_digest));
  JsonValue::Array references;
  references.reserve(report.references.size());
  for (const ReferenceResult& result : report.references) references.push_back(reference_value(result));
  value.set("references", JsonValue::array(std::move(references)));
  return value;
}

}  // namespace qv
