/*
 * Counts the nulls in a view's range and rejects views of the wrong type; the binary views run
 * that check in their constructors, before reading any buffer.
 */
#include "arrow/array_view.h"

#include <algorithm>
#include <string>

#include "arrow/display_text.h"
#include "arrow/import_error.h"

namespace qv::arrow {

int64_t ArrayView::null_count() const {
  // Must come before the bitmap test: a Null array has no bitmap, which below would mean zero
  // nulls.
  if (type_->id == TypeId::Null) return length_;
  const uint8_t* bits = validity();
  if (bits == nullptr) return 0;
  // Import validation made null_count exact for the array's own range.
  if (offset_ == array_->offset && length_ == array_->length) return array_->null_count;
  // Set bits mark valid slots, so 10 slots with 7 bits set give 3 nulls.
  return length_ - count_set_bits(bits, offset_, length_);
}

void expect_type_id(const ArrayView& view, std::initializer_list<TypeId> ids, const char* what) {
  if (std::find(ids.begin(), ids.end(), view.type().id) != ids.end()) return;
  throw_import_error("view array", std::string("a type that a ") + what + " can show",
                     display_text(view.type()), "");
}

}  // namespace qv::arrow
