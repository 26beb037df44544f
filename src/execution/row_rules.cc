#include "execution/row_rules.h"

#include <bit>
#include <string>
#include <variant>

#include "execution/compare_kernels.h"
#include "execution/conditional_assertion.h"

namespace qv {
namespace {

// What the relational consumer holds: the sink, the comparison, where the batch starts and the rule.
struct RelationalFailureContext {
  FindingsSink& sink;
  const CompiledCompare& compare;
  uint64_t row_offset;
  const CompiledRowRule& rule;
  std::string_view column;  //!< the left operand's column, or the right one's when the left is a literal
};

std::string_view finding_column(const CompiledCompare& compare) {
  const auto* left = std::get_if<ColumnOperand>(&compare.left.value);
  const ColumnOperand& column = left != nullptr ? *left : std::get<ColumnOperand>(compare.right.value);
  return column.field->name;
}

// One row's outcome: a failing row becomes a "compare" finding, or only a count once the sink keeps no more.
void record_relational_failure(const RelationalFailureContext& cx, uint64_t index, CompareOutcome outcome) {
  if (outcome != CompareOutcome::Fails) return;
  record_violation_with(cx.sink, "compare", cx.column, cx.row_offset + index,
                        [&] { return "Relational rule `" + cx.rule.name + "` failed"; });
}

// Relational outcomes by block: only the failing rows are visited, and once the sink wants no finding the
// rest of a block is counted in one step.
class RelationalFailures final : public OutcomeBlocks {
 public:
  explicit RelationalFailures(const RelationalFailureContext& cx) : cx_(cx) {}

  void block(int64_t base, int count, uint64_t holds, uint64_t skipped) override {
    const uint64_t full = count == 64 ? ~uint64_t{0} : (uint64_t{1} << count) - 1;
    uint64_t fails = full & ~holds & ~skipped;
    for (; fails != 0 && cx_.sink.wants_finding(); fails &= fails - 1) {
      record_relational_failure(cx_, static_cast<uint64_t>(base + std::countr_zero(fails)), CompareOutcome::Fails);
    }
    if (fails != 0) cx_.sink.count_violations(static_cast<uint64_t>(std::popcount(fails)));
  }

 private:
  const RelationalFailureContext& cx_;
};

class SelectedIndices final : public OutcomeBlocks {
 public:
  explicit SelectedIndices(std::vector<uint64_t>& selected) : selected_(selected) {}
  void block(int64_t base, int, uint64_t holds, uint64_t) override {
    for (; holds != 0; holds &= holds - 1) selected_.push_back(static_cast<uint64_t>(base + std::countr_zero(holds)));
  }

 private:
  std::vector<uint64_t>& selected_;
};

}  // namespace

void run_row_rule(const CompiledRowRule& rule, std::span<const arrow::ArrayView> columns, uint64_t row_offset,
                  FindingsSink& sink) {
  if (const auto* relational = std::get_if<RelationalRowRule>(&rule.body)) {
    const RelationalFailureContext cx{sink, relational->compare, row_offset, rule, finding_column(relational->compare)};
    RelationalFailures failures(cx);
    evaluate_compare_blocks(relational->compare, columns, failures);
    return;
  }
  run_conditional_rule(rule.name, std::get<ConditionalRowRule>(rule.body), columns, row_offset, sink);
}

void select_condition_rows(const CompiledCompare& compare, std::span<const arrow::ArrayView> columns,
                           std::vector<uint64_t>& selected) {
  SelectedIndices indices(selected);
  evaluate_compare_blocks(compare, columns, indices);
}

}  // namespace qv
