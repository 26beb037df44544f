/*
 * Takes over a producer's batch, validates it, and hands out columns cut to the root struct's
 * rows.
 */
#include "arrow/record_batch.h"

#include "arrow/array_validate.h"

namespace qv::arrow {

RecordBatch RecordBatch::import(std::shared_ptr<const Schema> schema, ArrowArray* array, int64_t batch_index) {
  auto owned = std::make_unique<OwnedArray>(array);
  validate_record_batch(*schema, *owned->get(), batch_index);
  return RecordBatch(std::move(schema), std::move(owned));
}

ArrayView RecordBatch::column(int64_t k) const {
  const ArrowArray& root = *array_->get();
  const ArrowArray& child = *root.children[k];
  // With a root offset of 2 and a child offset of 3, row 0 is the child's slot 5.
  return ArrayView(schema_->fields[static_cast<size_t>(k)].type, child, child.offset + root.offset, root.length);
}

}  // namespace qv::arrow
