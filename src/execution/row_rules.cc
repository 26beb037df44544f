#include "execution/row_rules.h"

#include <string>
#include <variant>

#include "execution/compare_kernels.h"
#include "execution/conditional_assertion.h"

namespace qv {
namespace {

// The consumer of relational rules: a "compare" finding for every failing row, only a count once the sink
// retains no more.
class RelationalFailures final : public OutcomeBlocks {
 public:
  RelationalFailures(const CompiledRowRule& rule, const CompiledCompare& compare, uint64_t row_offset,
                     FindingsSink& sink)
      : rule_(rule), column_(finding_column(compare)), row_offset_(row_offset), sink_(sink) {}

  void block(int64_t base, int count, uint64_t holds, uint64_t skipped) override {
    const uint64_t full = count == 64 ? ~uint64_t{0} : (uint64_t{1} << count) - 1;
    uint64_t fails = full & ~holds & ~skipped;
    for (; fails != 0 && sink_.wants_finding(); fails &= fails - 1) {
      const uint64_t row = row_offset_ + static_cast<uint64_t>(base + __builtin_ctzll(fails));
      record_finding(sink_, Finding{"compare", std::string(column_), row, "Relational rule `" + rule_.name + "` failed"});
    }
    if (fails != 0) sink_.count_violations(static_cast<uint64_t>(__builtin_popcountll(fails)));
  }

 private:
  static std::string_view finding_column(const CompiledCompare& compare) {
    const auto* left = std::get_if<ColumnOperand>(&compare.left.value);
    const ColumnOperand& column = left != nullptr ? *left : std::get<ColumnOperand>(compare.right.value);
    return column.field->name;
  }

  const CompiledRowRule& rule_;
  std::string_view column_;
  uint64_t row_offset_;
  FindingsSink& sink_;
};

class SelectedIndices final : public OutcomeBlocks {
 public:
  explicit SelectedIndices(std::vector<uint64_t>& selected) : selected_(selected) {}
  void block(int64_t base, int, uint64_t holds, uint64_t) override {
    for (; holds != 0; holds &= holds - 1) selected_.push_back(static_cast<uint64_t>(base + __builtin_ctzll(holds)));
  }

 private:
  std::vector<uint64_t>& selected_;
};

}  // namespace

void run_row_rule(const CompiledRowRule& rule, std::span<const arrow::ArrayView> columns, uint64_t row_offset,
                  FindingsSink& sink) {
  if (const auto* relational = std::get_if<RelationalRowRule>(&rule.body)) {
    RelationalFailures failures(rule, relational->compare, row_offset, sink);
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
