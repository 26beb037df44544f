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
      default: return arrow::BinaryViewArray(view).value_unchecked(row);
    }
  }

  const ValueEncoder* encoder;
  arrow::ArrayView view;
  const uint8_t* validity;
  int64_t offset;
  const uint8_t* values = nullptr;
  const char* data = nullptr;

 private:
  template <class OffsetT>
  std::string_view offset_bytes(int64_t row) const {
    OffsetT bounds[2];
    std::memcpy(bounds, values + (offset + row) * static_cast<int64_t>(sizeof(OffsetT)), sizeof bounds);
    if (bounds[1] == bounds[0]) return {};
    return std::string_view(data + bounds[0], static_cast<size_t>(bounds[1] - bounds[0]));
  }
};

}  // namespace qv
