/*
 * Copies one cell into an OrderedValue that owns its bytes, so it can outlive the batch.
 */
#include "execution/ordered_value.h"

namespace qv {

OrderedValue read_ordered_value(ValueKind kind, const arrow::ArrayView& column, int64_t row) {
  return visit_ordered_column(kind, column, [row](const auto& reader) {
    OrderedValue value;
    value.assign(reader(row));
    return value;
  });
}

}  // namespace qv
