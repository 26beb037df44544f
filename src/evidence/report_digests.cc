/*
 * Selects what each digest covers in a parsed report and passes it to the canonical JSON digest
 * under a tag of its own. Member lookups share one helper, so an absent member and a report that
 * is no object end in the same error. The checks of digest texts look at form only and compute no
 * digest.
 */
#include "evidence/report_digests.h"

#include "json/canonical.h"

namespace qv {
namespace {

EngineError missing_member(std::string_view name) {
  return EngineError::invalid_receipt("Validation report is missing `" + std::string(name) + "`");
}

const JsonValue& report_member(const JsonValue& report, std::string_view name) {
  const JsonValue* member = report.is_object() ? report.find(name) : nullptr;
  if (member == nullptr) throw missing_member(name);
  return *member;
}

// Uppercase digits are refused, so a digest has just one accepted spelling.
bool is_lower_hex_64(std::string_view digits) {
  if (digits.size() != 64) return false;
  for (char c : digits) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

bool has_digest_form(std::string_view text, std::string_view prefix) {
  // The prefix test must come first: `substr` throws std::out_of_range when the text is shorter
  // than the prefix.
  return text.starts_with(prefix) && is_lower_hex_64(text.substr(prefix.size()));
}

std::string digest_validation_result(const JsonValue& report) {
  const JsonValue* findings = report.is_object() ? report.find("findings") : nullptr;
  // A `findings` that is no array counts as missing, because its length is needed below.
  if (findings == nullptr || !findings->is_array()) throw missing_member("findings");
  JsonValue result = JsonValue::object();
  for (std::string_view name : {"valid", "violation_count", "truncated"}) {
    // The values are copied without a type check, so a `valid` holding a string is digested as
    // that string.
    result.set(std::string(name), report_member(report, name));
  }
  // Counts the findings listed, not the violations: 3 findings beside a `violation_count` of 10
  // give 3.
  result.set("output_records", JsonValue::number(static_cast<uint64_t>(findings->as_array().size())));
  return digest_canonical_json(kResultDigest, result);
}

// Unlike the other three, this makes no shape test of its own.
std::string digest_validation_report(const JsonValue& report) { return digest_canonical_json(kReportDigest, report); }

std::string digest_validation_findings(const JsonValue& report) {
  return digest_canonical_json(kFindingsDigest, report_member(report, "findings"));
}

std::string digest_validation_metrics(const JsonValue& report) {
  return digest_canonical_json(kMetricsDigest, report_member(report, "metrics"));
}

void check_digest_text(std::string_view text, std::string_view prefix, std::string_view label) {
  // Tested before the digits, which also keeps the `substr` below within the text.
  if (!text.starts_with(prefix)) {
    throw EngineError::invalid_receipt("Evidence " + std::string(label) + " digest has the wrong prefix");
  }
  if (!is_lower_hex_64(text.substr(prefix.size()))) {
    throw EngineError::invalid_receipt("Evidence " + std::string(label) +
                                       " digest must contain 64 lowercase hexadecimal characters");
  }
}

void check_digest_text_either(std::string_view text, std::string_view first_prefix, std::string_view second_prefix,
                              std::string_view label) {
  if (has_digest_form(text, first_prefix) || has_digest_form(text, second_prefix)) return;
  throw EngineError::invalid_receipt("Evidence " + std::string(label) +
                                     " digest has an unsupported prefix or malformed digest");
}

EngineError report_not_object_error() {
  return EngineError::invalid_receipt("Validation report is not a JSON object");
}

EngineError missing_resources_error() { return missing_member("resources"); }

EngineError partition_report_not_object_error() {
  return EngineError::corrupt_data("Partition report is not a JSON object");
}

}  // namespace qv
