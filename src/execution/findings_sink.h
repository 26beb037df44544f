// FindingsSink: the one collector of a run's violations.
//
// Every rule of a run reports each violation through record_finding (or record_violation, which builds the
// texts only when they will be kept). The sink keeps three promises at once: `violation_count` is exact (every
// violation is counted, retained or not, saturating at 2^64 - 1 so that a huge run can never wrap to "valid");
// at most `cap` findings are kept, the first ones in recording order; and every kept finding is charged to the
// run's account, so findings count against max_memory_bytes like any other state.
//
// Charging: a kept finding reserves the byte length of its column and message texts, plus the growth of the
// findings list when the finding does not fit: the list's accounting unit is 80 bytes a slot, the first
// allocation holds 4 slots (320 bytes) and every later one doubles the list (length x 80 bytes). The list is
// allocated to exactly those capacities, so the charge and the capacity always agree.
//
// A refused reservation never fails the recording call: the finding is dropped (still counted), the refusal is
// latched, and no reservation is tried again until the owner of the run takes the latched error out
// (take_latched_error / throw_latched_error), which it does after every step that can record findings.
//
// One sink per run, used by one thread at a time, no lock; the account behind it may be shared by threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/resource.h"
#include "base/saturating.h"

namespace qv {

//! One retained violation.
struct Finding {
  std::string_view rule;  //!< a static text: "not_null", "min", ..., "compare", or a dataset-rule kind
  std::string column;     //!< the column's name, or "$dataset" for dataset-level rules
  std::optional<uint64_t> row;  //!< absolute 0-based row in the stream, absent when the finding has none
  std::string message;
};

//! What finish_findings hands to the report.
struct FindingsSummary {
  std::vector<Finding> findings;   //!< the retained findings, in recording order
  std::vector<uint64_t> evaluated;  //!< one evaluated-value counter per column kernel, in kernel order
  uint64_t violation_count = 0;
  bool truncated = false;  //!< fewer findings retained than violations counted
};

//! The accounting units of the findings list.
inline constexpr uint64_t kFindingSlotBytes = 80;
inline constexpr uint64_t kFindingFirstSlots = 4;

class FindingsSink {
 public:
  //! An empty sink retaining at most `cap` findings, charged to `account`, with `kernel_count` evaluated
  //! counters at 0.
  FindingsSink(ResourceAccount account, uint64_t cap, size_t kernel_count)
      : evaluated_(kernel_count, 0), cap_(cap), account_(std::move(account)) {}
  FindingsSink(const FindingsSink&) = delete;
  FindingsSink& operator=(const FindingsSink&) = delete;
  FindingsSink(FindingsSink&&) noexcept = default;
  FindingsSink& operator=(FindingsSink&&) noexcept = default;

  uint64_t cap() const { return cap_; }
  uint64_t violation_count() const { return violation_count_; }
  uint64_t retained() const { return findings_.size(); }
  const std::vector<Finding>& findings() const { return findings_; }
  //! The sample-full test recorders make before building message texts.
  bool sample_full() const { return findings_.size() >= cap_; }
  //! False when a finding recorded now would be dropped: the sample is full or a refusal is latched.
  //! Recorders that see false only count (count_violations) and build nothing.
  bool wants_finding() const { return findings_.size() < cap_ && !latched_error_.has_value(); }
  bool has_latched_error() const { return latched_error_.has_value(); }

  //! Raises the violation count by `n` violations that get no finding, saturating.
  void count_violations(uint64_t n) {
    violation_count_ = saturating_add(violation_count_, n);
  }

  //! The per-kernel evaluated counters; add_evaluated raises one, saturating (the batch loop's job).
  const std::vector<uint64_t>& evaluated() const { return evaluated_; }
  void add_evaluated(size_t kernel, uint64_t n) {
    uint64_t& counter = evaluated_.at(kernel);
    counter = saturating_add(counter, n);
  }

  //! The latched refusal, which is then absent; nothing when no refusal happened.
  std::optional<EngineError> take_latched_error() { return std::exchange(latched_error_, std::nullopt); }

 private:
  std::vector<Finding> findings_;
  std::vector<Reservation> reservations_;  //!< one per retained finding, same order
  std::vector<uint64_t> evaluated_;
  std::optional<EngineError> latched_error_;
  uint64_t violation_count_ = 0;
  uint64_t slots_ = 0;  //!< the capacity the findings list is charged for
  uint64_t cap_;
  std::optional<ResourceAccount> account_;  //!< released by finish_findings

  friend void record_finding(FindingsSink& sink, Finding&& finding);
  friend FindingsSummary finish_findings(FindingsSink&& sink);
};

//! The sink of a run: cap = min(the account's max_samples, the plan's max_findings).
FindingsSink new_findings_sink(const ResourceAccount& account, uint64_t max_findings, size_t kernel_count);

//! Records one violation: counts it, then keeps the finding while the sample has room, no refusal is latched
//! and its memory is granted; otherwise drops it. Never fails.
void record_finding(FindingsSink& sink, Finding&& finding);

//! Records one violation whose texts are built only if the sink wants the finding.
inline void record_violation(FindingsSink& sink, std::string_view rule, std::string_view column,
                             std::optional<uint64_t> row, std::string_view message) {
  if (!sink.wants_finding()) {
    sink.count_violations(1);
    return;
  }
  record_finding(sink, Finding{rule, std::string(column), row, std::string(message)});
}

//! The same with a message made by `make_message()` (a std::string), called only if the finding is wanted.
template <class MakeMessage>
void record_violation_with(FindingsSink& sink, std::string_view rule, std::string_view column,
                           std::optional<uint64_t> row, MakeMessage&& make_message) {
  if (!sink.wants_finding()) {
    sink.count_violations(1);
    return;
  }
  record_finding(sink, Finding{rule, std::string(column), row, make_message()});
}

//! Throws the latched refusal, if any (after taking it out of the sink).
void throw_latched_error(FindingsSink& sink);

//! Consumes the sink: the findings, counters, exact count and `truncated`; every reservation is released and a
//! latched error still present is discarded.
FindingsSummary finish_findings(FindingsSink&& sink);

}  // namespace qv
