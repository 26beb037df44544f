// Typed views of nested arrays: List and LargeList, FixedSizeList, Struct and Map.
//
// A list slot i holds the child slots [value_start_unchecked(i), value_end_unchecked(i)) of `values()`, which
// is the whole child array (child-relative indices; the child's own offset is already in its view). A struct
// field shows the parent's slots: field(k) slot i is the struct's slot i, the struct's offset applied to the
// child as the format requires. A map is a list of an entries struct whose keys() and items() are views of
// the entries' two fields, indexed like values(). Import validation guarantees offsets within the child and
// child lengths that cover every slot; accessors are valid for 0 <= i < length() on validated arrays only.
// A child's contents are validated only where its parent's slots reach (array_validate.h): read values()
// only at the child slots of some slot i, never over its whole length.
#pragma once

#include <cstring>

#include "arrow/array_view.h"

namespace qv::arrow {

//! List (OffsetT = int32_t) or LargeList (int64_t); Map is read through MapArray.
template <class OffsetT>
class OffsetListArray {
 public:
  explicit OffsetListArray(const ArrayView& view) : view_(view) {
    if constexpr (sizeof(OffsetT) == 4) {
      expect_type_id(view, {TypeId::List, TypeId::Map}, "ListArray");
    } else {
      expect_type_id(view, {TypeId::LargeList}, "LargeListArray");
    }
  }
  const ArrayView& view() const { return view_; }
  int64_t length() const { return view_.length(); }
  bool is_valid_unchecked(int64_t i) const { return view_.is_valid_unchecked(i); }
  int64_t value_start_unchecked(int64_t i) const { return offset_at(i); }
  int64_t value_end_unchecked(int64_t i) const { return offset_at(i + 1); }
  ArrayView values() const { return view_.child_array(0); }

 private:
  int64_t offset_at(int64_t i) const {
    OffsetT value;
    std::memcpy(&value, view_.buffer<uint8_t>(1) + (view_.offset() + i) * static_cast<int64_t>(sizeof(OffsetT)),
                sizeof value);
    return static_cast<int64_t>(value);
  }

  ArrayView view_;
};

using ListArray = OffsetListArray<int32_t>;
using LargeListArray = OffsetListArray<int64_t>;

class FixedSizeListArray {
 public:
  explicit FixedSizeListArray(const ArrayView& view) : view_(view) {
    expect_type_id(view, {TypeId::FixedSizeList}, "FixedSizeListArray");
  }
  const ArrayView& view() const { return view_; }
  int64_t length() const { return view_.length(); }
  bool is_valid_unchecked(int64_t i) const { return view_.is_valid_unchecked(i); }
  int32_t list_size() const { return view_.type().width; }
  int64_t value_start_unchecked(int64_t i) const { return (view_.offset() + i) * list_size(); }
  int64_t value_end_unchecked(int64_t i) const { return value_start_unchecked(i) + list_size(); }
  ArrayView values() const { return view_.child_array(0); }

 private:
  ArrayView view_;
};

class StructArray {
 public:
  explicit StructArray(const ArrayView& view) : view_(view) {
    expect_type_id(view, {TypeId::Struct}, "StructArray");
  }
  const ArrayView& view() const { return view_; }
  int64_t length() const { return view_.length(); }
  bool is_valid_unchecked(int64_t i) const { return view_.is_valid_unchecked(i); }
  int64_t num_fields() const { return static_cast<int64_t>(view_.type().children.size()); }
  const Field& field_info(int64_t k) const { return view_.type().children[k]; }
  //! Field k aligned with this struct's slots.
  ArrayView field(int64_t k) const {
    const ArrowArray& child = *view_.raw().children[k];
    return ArrayView(view_.type().children[k].type, child, child.offset + view_.offset(), view_.length());
  }

 private:
  ArrayView view_;
};

class MapArray {
 public:
  explicit MapArray(const ArrayView& view) : list_(view) { expect_type_id(view, {TypeId::Map}, "MapArray"); }
  const ArrayView& view() const { return list_.view(); }
  int64_t length() const { return list_.length(); }
  bool is_valid_unchecked(int64_t i) const { return list_.is_valid_unchecked(i); }
  bool keys_sorted() const { return view().type().keys_sorted; }
  int64_t value_start_unchecked(int64_t i) const { return list_.value_start_unchecked(i); }
  int64_t value_end_unchecked(int64_t i) const { return list_.value_end_unchecked(i); }
  //! The entries struct (whole child).
  ArrayView entries() const { return list_.values(); }
  ArrayView keys() const { return StructArray(entries()).field(0); }
  ArrayView items() const { return StructArray(entries()).field(1); }

 private:
  ListArray list_;
};

}  // namespace qv::arrow
