#include "distinct/merge.h"

namespace qv {

// An ended run's view orders after every record: its kind is past every real one, and among ended views the run
// index decides.
constexpr auto kEndedKind = static_cast<ExactValueKind>(0xff);

void MergeHeap::end_run(uint32_t run) {
  views_[run] = ExactRecordView{};
  views_[run].kind = kEndedKind;
  --live_;
}

}  // namespace qv
