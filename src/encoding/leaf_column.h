// LeafColumn: one column of a batch prepared for the fingerprint loops, with the raw pointers its encoder
// needs resolved once per batch, so the per-row work reads buffers directly.
//
// Internal to the fingerprints. Valid while the batch lives; only for arrays of the encoder's type.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "arrow/array_view.h"
#include "arrow/binary_array.h"
#include "encoding/value_encoder.h"

namespace qv {

struct LeafColumn {
  LeafColumn(const ValueEncoder& column_encoder, const arrow::ArrayView& column)
      : encoder(&column_encoder), view(column), validity(column.validity()), offset(column.offset()) {
    if (column_encoder.kind == EncoderKind::Fixed || column_encoder.kind == EncoderKind::Boolean ||
        column_encoder.kind == EncoderKind::Offsets32 || column_encoder.kind == EncoderKind::Offsets64) {
      values = column.length() > 0 ? column.buffer<uint8_t>(1) : nullptr;
    }
    if (column_encoder.kind == EncoderKind::Offsets32 || column_encoder.kind == EncoderKind::Offsets64) {
      data = column.buffer<char>(2);
    }
  }

  bool is_null(int64_t row) const { return validity != nullptr && !arrow::get_bit(validity, offset + row); }
  //! Fixed: the stored bytes of the value.
  const uint8_t* fixed_value(int64_t row) const { return values + (offset + row) * encoder->width; }
  //! Boolean: the value bit.
  bool bool_value(int64_t row) const { return arrow::get_bit(values, offset + row); }
  //! Offsets32, Offsets64, View: the value's bytes.
  std::string_view bytes_value(int64_t row) const {
    switch (encoder->kind) {
      case EncoderKind::Offsets32: return offset_bytes<int32_t>(row);
      case EncoderKind::Offsets64: return offset_bytes<int64_t>(row);
      default: return view_bytes(row);
    }
  }
  //! Offsets32 (int32_t) and Offsets64 (int64_t): the value's bytes, for loops that know the kind.
  template <class OffsetT>
  std::string_view offset_bytes(int64_t row) const {
    return arrow::OffsetBinaryArray<OffsetT>::slot_value(values, data, offset + row);
  }
  //! View: the value's size, and its bytes.
  uint32_t view_size(int64_t row) const {
    return static_cast<uint32_t>(arrow::BinaryViewArray::entry_size(view_entry(row)));
  }
  std::string_view view_bytes(int64_t row) const {
    return arrow::BinaryViewArray::entry_value(view.raw().buffers, view_entry(row));
  }

  const ValueEncoder* encoder;
  arrow::ArrayView view;
  const uint8_t* validity;
  int64_t offset;
  const uint8_t* values = nullptr;
  const char* data = nullptr;

 private:
  const uint8_t* view_entry(int64_t row) const { return view.buffer<uint8_t>(1) + (offset + row) * 16; }
};

}  // namespace qv
