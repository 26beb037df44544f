// RecordBatch: one imported, validated batch of a stream, owning its ArrowArray.
//
// `import` takes the producer's structure into the batch's owner before anything else, so the release
// callback runs exactly once, from the batch's destructor, whether validation succeeds or throws. The schema
// is shared with the stream reader and every other batch. Columns are ArrayViews into the owned structure,
// valid while the batch lives (moving the batch keeps them valid: the structure sits behind a stable pointer).
// A batch is movable, not copyable; reading it from several threads at once is safe.
#pragma once

#include <cstdint>
#include <memory>

#include "arrow/array_view.h"
#include "arrow/c_owner.h"
#include "arrow/data_type.h"

namespace qv::arrow {

class RecordBatch {
 public:
  //! Takes ownership of `*array` (left released) and validates it as a batch of `schema`; `batch_index`
  //! names the batch in error messages.
  static RecordBatch import(std::shared_ptr<const Schema> schema, ArrowArray* array, int64_t batch_index = 0);

  const Schema& schema() const { return *schema_; }
  const std::shared_ptr<const Schema>& shared_schema() const { return schema_; }
  int64_t num_rows() const { return array_->get()->length; }
  int64_t num_columns() const { return static_cast<int64_t>(schema_->fields.size()); }
  //! Column k, aligned with the batch's rows (the root struct's offset applied).
  ArrayView column(int64_t k) const;

 private:
  RecordBatch(std::shared_ptr<const Schema> schema, std::unique_ptr<OwnedArray> array)
      : schema_(std::move(schema)), array_(std::move(array)) {}

  std::shared_ptr<const Schema> schema_;
  std::unique_ptr<OwnedArray> array_;
};

}  // namespace qv::arrow
