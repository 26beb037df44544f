/*
 * A violation is counted first, then its memory is charged, and only then is it stored, so a
 * refused charge drops the finding without losing the count. The refusal waits in the sink until
 * throw_latched_error takes it out. finish_findings must come last, because it moves the lists
 * away and resets the account that record_finding dereferences.
 */
#include "execution/findings_sink.h"

#include <algorithm>

#include "base/saturating.h"

namespace qv {

FindingsSink new_findings_sink(const ResourceAccount& account, uint64_t max_findings, size_t kernel_count) {
  return FindingsSink(account, std::min(account.limits().max_samples, max_findings), kernel_count);
}

void record_finding(FindingsSink& sink, Finding&& finding) {
  sink.count_violations(1);
  if (sink.findings_.size() >= sink.cap_ || sink.latched_error_.has_value()) return;
  // The texts are charged by their length: they are built to size, and spare capacity is not ours to charge.
  uint64_t bytes = saturating_add(finding.column.size(), finding.message.size());
  uint64_t grown_slots = sink.slots_;
  // With 4 slots full, the fifth finding charges 4 x 80 = 320 bytes for new slots plus its texts;
  // the second to fourth charge texts only.
  if (sink.findings_.size() == sink.slots_) {
    const uint64_t more = sink.slots_ == 0 ? kFindingFirstSlots : sink.slots_;
    bytes = saturating_add(bytes, saturating_mul(more, kFindingSlotBytes));
    grown_slots = saturating_add(sink.slots_, more);
  }
  try {
    Reservation reservation = reserve_bytes(*sink.account_, bytes, ResourceKind::Memory);
    if (grown_slots != sink.slots_) {
      // Both lists grow before either push, so neither push reallocates and the two stay equally
      // long.
      sink.findings_.reserve(grown_slots);
      sink.reservations_.reserve(grown_slots);
      sink.slots_ = grown_slots;
    }
    sink.reservations_.push_back(std::move(reservation));
    sink.findings_.push_back(std::move(finding));
  } catch (EngineError& refusal) {
    sink.latched_error_ = std::move(refusal);
  }
}

void throw_latched_error(FindingsSink& sink) {
  if (std::optional<EngineError> error = sink.take_latched_error()) throw std::move(*error);
}

FindingsSummary finish_findings(FindingsSink&& sink) {
  FindingsSummary summary;
  summary.findings = std::move(sink.findings_);
  summary.evaluated = std::move(sink.evaluated_);
  summary.violation_count = sink.violation_count_;
  summary.truncated = summary.findings.size() < summary.violation_count;
  sink.account_.reset();
  sink.reservations_.clear();
  sink.latched_error_.reset();
  sink.findings_.clear();
  sink.slots_ = 0;
  return summary;
}

}  // namespace qv
