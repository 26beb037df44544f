// ValidationReport: the result document of every check, and its JSON form.
//
// build_validation_report turns what a run produced (its sink, its row count, its spill totals and reference
// results) into the report: it finishes the sink (releasing every reservation the findings held), reads the
// peaks of the run's own account node and takes the two digests of the plan. The digests are the report's only
// failure: both rest on the V2 schema digest of the whole schema, so a stream with a field that digest cannot
// encode (Float16, Dictionary, the Null type, ...) is read to its end and then refused here with UnsupportedType,
// even when the contract never mentions that column.
//
// report_to_value writes the thirteen members; the evidence, receipt and review code read reports back from that
// JSON text, so the member names and their meanings are a stable document format. JSON objects are ordered by
// member name, so every report iterates its keys in ascending byte order at every level.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/resource.h"
#include "execution/findings_sink.h"
#include "execution/reference_result.h"
#include "json/value.h"
#include "plan/compiled_plan.h"

namespace qv {

struct ReportMetrics {
  uint64_t peak_memory_bytes = 0;  //!< highest memory reservation total on the run's own account node
  uint64_t peak_temp_bytes = 0;    //!< the same for temporary storage
  uint64_t spill_bytes = 0;        //!< bytes of exact-state run files (unique, reference and dataset stores)
  uint64_t exact_runs = 0;         //!< number of those run files
  uint64_t capacity_growth_events = 0;  //!< always 0
};

struct ValidationReport {
  bool valid = true;  //!< exactly when violation_count is 0
  uint64_t violation_count = 0;
  bool truncated = false;  //!< fewer findings retained than violations counted
  std::vector<Finding> findings;
  uint64_t rows = 0;
  std::string mode = "rules_only";
  std::vector<uint64_t> evaluated_columns;  //!< non-null values per column kernel, kernel order, saturating
  std::vector<uint32_t> evaluated_indices;  //!< the schema index of each kernel's column
  ReportMetrics metrics;
  ResourceLimits resources;
  std::string compiled_plan_digest;
  std::string schema_digest;
  std::vector<ReferenceResult> references;  //!< one per reference rule, compiled order
};

//! Consumes the sink and the reference results. Throws the UnsupportedType of the digests (the sink is
//! finished and its reservations released by then).
ValidationReport build_validation_report(const CompiledPlan& plan, const ResourceLimits& limits,
                                         const ResourceAccount& account, FindingsSink&& sink, uint64_t rows,
                                         uint64_t spill_bytes, uint64_t exact_runs,
                                         std::vector<ReferenceResult>&& references);

//! The report as a JSON object with exactly its thirteen members; a finding without a row has `row` null.
JsonValue report_to_value(const ValidationReport& report);

}  // namespace qv
