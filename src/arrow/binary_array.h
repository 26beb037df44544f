// Typed views of variable-length bytes: Utf8/Binary (int32 offsets), LargeUtf8/LargeBinary (int64 offsets)
// and Utf8View/BinaryView (16-byte views, inline up to 12 bytes, else a prefix, a variadic buffer index and an
// offset).
//
// Import validation guarantees what these accessors rely on: offsets non-decreasing and non-negative, view
// entries within their variadic buffers, and for the Utf8 types well-formed UTF-8 in every valid slot.
// Accessors are valid for 0 <= i < length() on validated arrays only.
#pragma once

#include <cstring>
#include <string_view>

#include "arrow/array_view.h"

namespace qv::arrow {

//! Utf8 or Binary (OffsetT = int32_t), LargeUtf8 or LargeBinary (OffsetT = int64_t).
template <class OffsetT>
class OffsetBinaryArray {
 public:
  explicit OffsetBinaryArray(const ArrayView& view) : view_(view) {
    if constexpr (sizeof(OffsetT) == 4) {
      expect_type_id(view, {TypeId::Utf8, TypeId::Binary}, "BinaryArray");
    } else {
      expect_type_id(view, {TypeId::LargeUtf8, TypeId::LargeBinary}, "LargeBinaryArray");
    }
  }
  const ArrayView& view() const { return view_; }
  int64_t length() const { return view_.length(); }
  bool is_valid_unchecked(int64_t i) const { return view_.is_valid_unchecked(i); }
  //! Slot i spans data bytes [offset_unchecked(i), offset_unchecked(i + 1)); valid for 0 <= i <= length().
  OffsetT offset_unchecked(int64_t i) const {
    OffsetT value;
    std::memcpy(&value, view_.buffer<uint8_t>(1) + (view_.offset() + i) * static_cast<int64_t>(sizeof(OffsetT)),
                sizeof value);
    return value;
  }
  const char* data() const { return view_.buffer<char>(2); }
  std::string_view value_unchecked(int64_t i) const {
    return slot_value(view_.buffer<uint8_t>(1), data(), view_.offset() + i);
  }

  //! The bytes of slot `slot` (the array's offset included) of validated offsets and data; an empty value has
  //! no address, since its data buffer may have none.
  static std::string_view slot_value(const uint8_t* offsets, const char* data, int64_t slot) {
    OffsetT bounds[2];
    std::memcpy(bounds, offsets + slot * static_cast<int64_t>(sizeof(OffsetT)), sizeof bounds);
    if (bounds[1] == bounds[0]) return {};
    return std::string_view(data + bounds[0], static_cast<size_t>(bounds[1] - bounds[0]));
  }

 private:
  ArrayView view_;
};

using BinaryArray = OffsetBinaryArray<int32_t>;
using LargeBinaryArray = OffsetBinaryArray<int64_t>;

//! Utf8View or BinaryView.
class BinaryViewArray {
 public:
  static constexpr int32_t kInlineLimit = 12;

  explicit BinaryViewArray(const ArrayView& view) : view_(view) {
    expect_type_id(view, {TypeId::Utf8View, TypeId::BinaryView}, "BinaryViewArray");
  }
  const ArrayView& view() const { return view_; }
  int64_t length() const { return view_.length(); }
  bool is_valid_unchecked(int64_t i) const { return view_.is_valid_unchecked(i); }
  //! The 16 bytes of slot i's view entry.
  const uint8_t* entry_unchecked(int64_t i) const { return view_.buffer<uint8_t>(1) + (view_.offset() + i) * 16; }
  std::string_view value_unchecked(int64_t i) const { return entry_value(view_.raw().buffers, entry_unchecked(i)); }

  //! The size a view entry holds (validated arrays only).
  static int32_t entry_size(const uint8_t* entry) {
    int32_t size;
    std::memcpy(&size, entry, 4);
    return size;
  }
  //! The bytes a view entry names: inline, or in one of the data buffers of the array whose buffers are
  //! `buffers` (validated arrays only).
  static std::string_view entry_value(const void* const* buffers, const uint8_t* entry) {
    const int32_t size = entry_size(entry);
    if (size <= kInlineLimit) return std::string_view(reinterpret_cast<const char*>(entry + 4), size_t(size));
    int32_t buffer_index;
    int32_t offset;
    std::memcpy(&buffer_index, entry + 8, 4);
    std::memcpy(&offset, entry + 12, 4);
    const char* data = static_cast<const char*>(buffers[2 + buffer_index]);
    return std::string_view(data + offset, static_cast<size_t>(size));
  }

 private:
  ArrayView view_;
};

}  // namespace qv::arrow
