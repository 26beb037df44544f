// ArrayView: a non-owning view of a validated Arrow array, the common ground of the typed views.
//
// A view names a data type, the C structure that holds the buffers, and the range of slots it shows:
// `offset()` is the buffer index of slot 0 (the array's own offset plus whatever a parent struct adds) and
// `length()` the number of slots. Slices are honoured everywhere through that offset. Views are cheap values
// (three pointers and two integers), valid while the RecordBatch that owns the structure lives, and safe to
// read from several threads.
//
// Views are only made over arrays that passed import validation (array_validate.h). The `..._unchecked`
// accessors do no index checks: they are valid for 0 <= i < length() and only after that validation.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "arrow/bits.h"
#include "arrow/c_abi.h"
#include "arrow/data_type.h"

namespace qv::arrow {

class ArrayView {
 public:
  ArrayView() = default;
  ArrayView(const DataType& type, const ArrowArray& array, int64_t offset, int64_t length)
      : type_(&type), array_(&array), offset_(offset), length_(length) {}
  //! The array as imported: its own offset and length.
  static ArrayView whole(const DataType& type, const ArrowArray& array) {
    return ArrayView(type, array, array.offset, array.length);
  }

  const DataType& type() const { return *type_; }
  const ArrowArray& raw() const { return *array_; }
  int64_t length() const { return length_; }
  int64_t offset() const { return offset_; }

  //! The validity bitmap (bit offset() is slot 0), or NULL when no slot is null or the type has no bitmap.
  const uint8_t* validity() const {
    return has_validity_buffer(type_->id) && array_->n_buffers > 0 ? static_cast<const uint8_t*>(array_->buffers[0])
                                                                    : nullptr;
  }
  //! False for every slot of a Null array; Union and RunEndEncoded slots count as valid (their nulls live in
  //! their children).
  bool is_valid_unchecked(int64_t i) const {
    if (type_->id == TypeId::Null) return false;
    const uint8_t* bits = validity();
    return bits == nullptr || get_bit(bits, offset_ + i);
  }
  //! Exact null count: O(1) for a view of a whole array, O(length / 64) for a sub-range.
  int64_t null_count() const;

  //! Buffer k of the C structure, cast; NULL where validation allowed an absent buffer.
  template <class T>
  const T* buffer(int64_t k) const {
    return static_cast<const T*>(array_->buffers[k]);
  }
  //! Child k as a whole array (its own offset and length), typed by child k of type().
  ArrayView child_array(int64_t k) const { return whole(type_->children[k].type, *array_->children[k]); }
  //! The dictionary of a Dictionary array, as a whole array.
  ArrayView dictionary_array() const { return whole(*type_->dictionary, *array_->dictionary); }
  //! Slots [start, start + length) of this view; requires 0 <= start <= start + length <= length().
  ArrayView slice_unchecked(int64_t start, int64_t length) const {
    return ArrayView(*type_, *array_, offset_ + start, length);
  }

 private:
  const DataType* type_ = nullptr;
  const ArrowArray* array_ = nullptr;
  int64_t offset_ = 0;
  int64_t length_ = 0;
};

//! Throws an Arrow EngineError unless view.type().id is one of `ids`; `what` names the typed view.
void expect_type_id(const ArrayView& view, std::initializer_list<TypeId> ids, const char* what);

}  // namespace qv::arrow
