/*
 * Chooses an encoder tree from a data type, then walks that tree beside an array to append one
 * value's bytes. leaf_encoder settles scalars, build adds the nested kinds around them, and
 * encode_value dispatches on the node's kind, going back into itself through encode_sequence or
 * the struct loop. Output is only appended, and lengths not known in advance are patched in
 * afterwards. The tree and the array must have the same shape, as buffers are read by the node's
 * kind and width without looking at the array's type.
 */
#include "encoding/value_encoder.h"

#include <cstring>
#include <optional>

#include "arrow/binary_array.h"
#include "arrow/display_text.h"
#include "arrow/nested_array.h"
#include "base/byte_order.h"
#include "base/error.h"

namespace qv {
namespace {

using arrow::DataType;
using arrow::TimeUnit;
using arrow::TypeId;

ValueEncoder fixed(ValueTag tag, uint8_t width) {
  ValueEncoder encoder;
  encoder.kind = EncoderKind::Fixed;
  encoder.tag = tag;
  encoder.width = width;
  return encoder;
}

ValueEncoder simple(EncoderKind kind, ValueTag tag) {
  ValueEncoder encoder;
  encoder.kind = kind;
  encoder.tag = tag;
  return encoder;
}

// The unit is part of a cell's tag, so the same stored integer in seconds and in milliseconds
// encodes differently. The time zone does not enter the cell's bytes.
ValueTag timestamp_tag(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::Second: return ValueTag::TimestampSecond;
    case TimeUnit::Millisecond: return ValueTag::TimestampMillisecond;
    case TimeUnit::Microsecond: return ValueTag::TimestampMicrosecond;
    case TimeUnit::Nanosecond: return ValueTag::TimestampNanosecond;
  }
  return ValueTag::TimestampSecond;
}

// One walk for both trees: strict (a refused type throws) and lenient (it becomes a Refused node).
ValueEncoder build(const DataType& type, bool lenient) {
  // Scalars end the recursion here, so the switch below has only nested types to match, and
  // whatever it does not match is refused.
  if (std::optional<ValueEncoder> leaf = leaf_encoder(type)) return *leaf;
  auto nested = [&](EncoderKind kind, ValueTag tag) {
    ValueEncoder encoder = simple(kind, tag);
    encoder.children.reserve(type.children.size());
    // Children are built before the parent is returned, so in strict mode the error comes from the
    // innermost refused type, the first one in child order.
    for (const arrow::Field& child : type.children) encoder.children.push_back(build(child.type, lenient));
    return encoder;
  };
  switch (type.id) {
    case TypeId::List: return nested(EncoderKind::List, ValueTag::List);
    case TypeId::LargeList: return nested(EncoderKind::LargeList, ValueTag::LargeList);
    case TypeId::FixedSizeList: return nested(EncoderKind::FixedSizeList, ValueTag::FixedSizeList);
    case TypeId::Struct: return nested(EncoderKind::Struct, ValueTag::Struct);
    case TypeId::Map: return nested(EncoderKind::Map, ValueTag::Map);
    default: break;
  }
  if (!lenient) throw EngineError::unsupported_type(arrow::display_text(type));
  // The Null tag is only a filler: encode_value throws on a Refused node before any tag is
  // written.
  ValueEncoder refused = simple(EncoderKind::Refused, ValueTag::Null);
  refused.refused_type = arrow::display_text(type);
  return refused;
}

// The payload of a u64 length placeholder written at `pos`: the bytes appended since just after it.
void close_length(std::string& out, size_t pos) { patch_u64(out, pos, out.size() - pos - 8); }

// Lists of numbers are the common nested value: the elements are written through one pointer into room made
// once, with constant-size copies (a variable-length copy of a few bytes costs more than the rest).
template <size_t Width>
void append_fixed_elements(std::string& out, const arrow::ArrayView& elements, ValueTag tag) {
  const int64_t count = elements.length();
  if (count == 0) return;
  const uint8_t* validity = elements.validity();
  const char* values = elements.buffer<char>(1);
  const size_t start = out.size();
  // Makes room as if no element were null. Three Int32 elements with one null get 3 * 13 = 39
  // bytes and use 13 + 9 + 13 = 35; the last resize drops the rest.
  out.resize(start + static_cast<size_t>(count) * (9 + Width));
  // Taken after the resize, which may move the string's storage.
  uint8_t* p = reinterpret_cast<uint8_t*>(out.data()) + start;
  for (int64_t i = 0; i < count; ++i) {
    // Bitmap and values are both indexed from the start of the buffers, so the slice's offset must
    // be added for each.
    const int64_t slot = elements.offset() + i;
    if (validity != nullptr && !arrow::get_bit(validity, slot)) {
      // A null element still has its length, 1, followed by the 0 byte that is its whole encoding;
      // its stored value is skipped.
      store_u64(p, 1);
      p[8] = 0;
      p += 9;
      continue;
    }
    // The length counts the tag as well: an Int32 element has length 5.
    store_u64(p, Width + 1);
    p[8] = tag_byte(tag);
    std::memcpy(p + 9, values + slot * static_cast<int64_t>(Width), Width);
    p += 9 + Width;
  }
  out.resize(static_cast<size_t>(p - reinterpret_cast<uint8_t*>(out.data())));
}

// List and LargeList: the row's slice of the child values between its two offsets.
template <class ListT>
void encode_offset_list(std::string& out, const ListT& list, int64_t row, const ValueEncoder& encoder) {
  // Equal offsets mean an empty list, which is written as its tag and count 0 and so stays
  // distinct from a null list, the single byte 0.
  const int64_t start = list.value_start_unchecked(row);
  encode_sequence(out, encoder.tag, list.values().slice_unchecked(start, list.value_end_unchecked(row) - start),
                  encoder.children[0]);
}

}  // namespace

// Nested types and types without an encoding both give nothing, so a caller that accepts nested
// types must test for those itself, as build does. The widths given here are the ones
// encode_sequence has copies for: 1, 2, 4, 8 and 16.
std::optional<ValueEncoder> leaf_encoder(const DataType& type) {
  switch (type.id) {
    case TypeId::Int8: return fixed(ValueTag::Int8, 1);
    case TypeId::Int16: return fixed(ValueTag::Int16, 2);
    case TypeId::Int32: return fixed(ValueTag::Int32, 4);
    case TypeId::Int64: return fixed(ValueTag::Int64, 8);
    case TypeId::UInt8: return fixed(ValueTag::UInt8, 1);
    case TypeId::UInt16: return fixed(ValueTag::UInt16, 2);
    case TypeId::UInt32: return fixed(ValueTag::UInt32, 4);
    case TypeId::UInt64: return fixed(ValueTag::UInt64, 8);
    case TypeId::Float32: return fixed(ValueTag::Float32, 4);
    case TypeId::Float64: return fixed(ValueTag::Float64, 8);
    case TypeId::Date32: return fixed(ValueTag::Date32, 4);
    case TypeId::Date64: return fixed(ValueTag::Date64, 8);
    case TypeId::Timestamp: return fixed(timestamp_tag(type.time_unit), 8);
    case TypeId::Decimal128: return fixed(ValueTag::Decimal128, 16);
    case TypeId::Boolean: return simple(EncoderKind::Boolean, ValueTag::Boolean);
    case TypeId::Utf8: return simple(EncoderKind::Offsets32, ValueTag::Utf8);
    case TypeId::Binary: return simple(EncoderKind::Offsets32, ValueTag::Binary);
    case TypeId::LargeUtf8: return simple(EncoderKind::Offsets64, ValueTag::LargeUtf8);
    case TypeId::LargeBinary: return simple(EncoderKind::Offsets64, ValueTag::LargeBinary);
    case TypeId::Utf8View: return simple(EncoderKind::View, ValueTag::Utf8View);
    case TypeId::BinaryView: return simple(EncoderKind::View, ValueTag::BinaryView);
    default: return std::nullopt;
  }
}

ValueEncoder encoder_for_type(const DataType& type) { return build(type, false); }
ValueEncoder lenient_encoder_for_type(const DataType& type) { return build(type, true); }

std::vector<ValueEncoder> build_field_encoders(const std::vector<arrow::Field>& fields) {
  std::vector<ValueEncoder> encoders;
  encoders.reserve(fields.size());
  for (const arrow::Field& field : fields) {
    encoders.push_back(naming_column(field.name, [&] { return encoder_for_type(field.type); }));
  }
  return encoders;
}

// The Utf8 text "ab" becomes 11 bytes: the tag 19, the u64 length 2, then the two letters. The
// length keeps the end of the value clear whatever bytes it holds.
void encode_bytes_value(std::string& out, ValueTag tag, std::string_view bytes) {
  out.push_back(static_cast<char>(tag_byte(tag)));
  append_u64(out, bytes.size());
  out.append(bytes.data(), bytes.size());
}

void encode_sequence(std::string& out, ValueTag tag, const arrow::ArrayView& elements, const ValueEncoder& child) {
  out.push_back(static_cast<char>(tag_byte(tag)));
  append_u64(out, static_cast<uint64_t>(elements.length()));
  // A shortcut for fixed-width children. It must give exactly the bytes of the general loop below,
  // or the encoding of a list would depend on the path taken.
  if (child.kind == EncoderKind::Fixed) {
    switch (child.width) {
      case 1: return append_fixed_elements<1>(out, elements, child.tag);
      case 2: return append_fixed_elements<2>(out, elements, child.tag);
      case 4: return append_fixed_elements<4>(out, elements, child.tag);
      case 8: return append_fixed_elements<8>(out, elements, child.tag);
      // Width 16, which leaf_encoder gives only to Decimal128.
      default: return append_fixed_elements<16>(out, elements, child.tag);
    }
  }
  for (int64_t i = 0; i < elements.length(); ++i) {
    // Kept as an index and not a pointer, because encoding the element can reallocate the string.
    // With the element "ab", 11 bytes follow the placeholder and close_length writes 11 into it.
    const size_t pos = out.size();
    append_u64(out, 0);
    encode_value(child, elements, i, out);
    close_length(out, pos);
  }
}

void encode_value(const ValueEncoder& encoder, const arrow::ArrayView& array, int64_t row, std::string& out) {
  // Comes before the dispatch, so a null cell of a refused type encodes as 0 instead of throwing,
  // and whatever lies beneath a null list or struct never reaches the output.
  if (is_null_cell(array, row)) {
    out.push_back('\0');
    return;
  }
  switch (encoder.kind) {
    case EncoderKind::Fixed: {
      out.push_back(static_cast<char>(tag_byte(encoder.tag)));
      const char* values = array.buffer<char>(1);
      // Stored bits are copied unchanged, so floats are not normalized: 0.0 and -0.0 encode
      // differently, as do NaNs with different bits.
      out.append(values + (array.offset() + row) * encoder.width, encoder.width);
      return;
    }
    case EncoderKind::Boolean:
      out.push_back(static_cast<char>(tag_byte(encoder.tag)));
      // Booleans are packed one per bit, so the offset counts bits here, not bytes.
      out.push_back(arrow::get_bit(array.buffer<uint8_t>(1), array.offset() + row) ? '\1' : '\0');
      return;
    case EncoderKind::Offsets32:
      encode_bytes_value(out, encoder.tag, arrow::BinaryArray(array).value_unchecked(row));
      return;
    case EncoderKind::Offsets64:
      encode_bytes_value(out, encoder.tag, arrow::LargeBinaryArray(array).value_unchecked(row));
      return;
    case EncoderKind::View:
      encode_bytes_value(out, encoder.tag, arrow::BinaryViewArray(array).value_unchecked(row));
      return;
    case EncoderKind::List:
      return encode_offset_list(out, arrow::ListArray(array), row, encoder);
    case EncoderKind::LargeList:
      return encode_offset_list(out, arrow::LargeListArray(array), row, encoder);
    case EncoderKind::FixedSizeList: {
      const arrow::FixedSizeListArray list(array);
      // There are no offsets to read: each non-null row takes list_size elements, and nulls among
      // them are written as null elements.
      encode_sequence(out, encoder.tag, list.values().slice_unchecked(list.value_start_unchecked(row), list.list_size()),
                      encoder.children[0]);
      return;
    }
    case EncoderKind::Map: {
      const arrow::MapArray map(array);
      const int64_t start = map.value_start_unchecked(row);
      encode_sequence(out, encoder.tag, map.entries().slice_unchecked(start, map.value_end_unchecked(row) - start),
                      encoder.children[0]);
      return;
    }
    case EncoderKind::Struct: {
      const arrow::StructArray fields(array);
      const int64_t count = fields.num_fields();
      out.push_back(static_cast<char>(tag_byte(encoder.tag)));
      append_u64(out, static_cast<uint64_t>(count));
      for (int64_t k = 0; k < count; ++k) {
        const size_t pos = out.size();
        append_u64(out, 0);
        // The field is read at the struct's own row number, so fields.field(k) has to line up with
        // the struct's slots, slice offset included.
        encode_value(encoder.children[static_cast<size_t>(k)], fields.field(k), row, out);
        close_length(out, pos);
      }
      return;
    }
    case EncoderKind::Refused:
      // When the refused node lies inside a list or struct, the outer tag, count and a zero length
      // are already in the buffer, so its content is unusable after the throw.
      throw EngineError::unsupported_type(encoder.refused_type);
  }
}

}  // namespace qv
