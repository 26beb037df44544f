#include "encoding/value_writer.h"

#include "arrow/binary_array.h"
#include "base/byte_order.h"
#include "base/error.h"
#include "encoding/framed_lists.h"

namespace qv {

void WriterNode::element_range(int64_t i, int64_t& start, int64_t& end) const {
  if (kind == EncoderKind::FixedSizeList) {
    start = (offset + i) * list_size;
    end = start + list_size;
    return;
  }
  if (kind == EncoderKind::LargeList) {
    int64_t bounds[2];
    std::memcpy(bounds, values + (offset + i) * 8, sizeof bounds);
    start = bounds[0], end = bounds[1];
    return;
  }
  int32_t bounds[2];  // List and Map
  std::memcpy(bounds, values + (offset + i) * 4, sizeof bounds);
  start = bounds[0], end = bounds[1];
}

void WriterNode::read_starts(int64_t row, int count, int64_t* starts) const {
  if (kind == EncoderKind::FixedSizeList) {
    for (int i = 0; i <= count; ++i) starts[i] = (offset + row + i) * list_size;
    return;
  }
  if (kind == EncoderKind::LargeList || kind == EncoderKind::Offsets64) {
    std::memcpy(starts, values + (offset + row) * 8, (static_cast<size_t>(count) + 1) * 8);
    return;
  }
  int32_t bounds[65];
  std::memcpy(bounds, values + (offset + row) * 4, (static_cast<size_t>(count) + 1) * 4);
  for (int i = 0; i <= count; ++i) starts[i] = bounds[i];
}

std::string_view WriterNode::view_bytes(int64_t i) const {
  return arrow::BinaryViewArray::entry_value(buffers, values + (offset + i) * 16);
}

namespace {

// Elements of a list of numbers without nulls: a length, the tag and the value each, with constant-size copies.
template <size_t Width>
uint8_t* write_plain(uint8_t tag, const uint8_t* values, int64_t count, uint8_t* p) {
  for (int64_t e = 0; e < count; ++e, values += Width, p += 9 + Width) {
    store_u64(p, Width + 1);
    p[8] = tag;
    std::memcpy(p + 9, values, Width);
  }
  return p;
}

// Elements of a list of numbers with a validity bitmap: a null element is its length 1 and the byte 0.
template <size_t Width>
uint8_t* write_nullable(const WriterNode& child, int64_t start, int64_t end, uint8_t* p) {
  const uint8_t* values = child.values + (child.offset + start) * static_cast<int64_t>(Width);
  for (int64_t e = start; e < end; ++e, values += Width) {
    if (child.is_null(e)) {
      store_u64(p, 1);
      p[8] = 0;
      p += 9;
      continue;
    }
    store_u64(p, Width + 1);
    p[8] = child.tag;
    std::memcpy(p + 9, values, Width);
    p += 9 + Width;
  }
  return p;
}

// Elements [start, end) of a Fixed child node. Inlined into the row loops: lists hold a few elements each, so
// a call per row costs as much as the copies.
template <size_t Width>
[[gnu::always_inline]] inline uint8_t* write_fixed_elements(const WriterNode& child, int64_t start, int64_t end,
                                                            uint8_t* p) {
  if (child.validity != nullptr) return write_nullable<Width>(child, start, end, p);
  const uint8_t* values = child.values + (child.offset + start) * static_cast<int64_t>(Width);
  return write_plain<Width>(child.tag, values, end - start, p);
}

uint8_t* write_fixed_elements(const WriterNode& child, int64_t start, int64_t end, uint8_t* p) {
  switch (child.width) {
    case 1: return write_fixed_elements<1>(child, start, end, p);
    case 2: return write_fixed_elements<2>(child, start, end, p);
    case 4: return write_fixed_elements<4>(child, start, end, p);
    case 8: return write_fixed_elements<8>(child, start, end, p);
    default: return write_fixed_elements<16>(child, start, end, p);
  }
}

// The rows of a block of lists of numbers as cells: each row is `prefix`, the u64 size of its encoding and the
// encoding, where a null row's encoding is the byte 0. One pass over the rows, reading the offsets in place.
template <size_t Width, class Starts>
void write_fixed_list_cells(const WriterNode& list, const WriterNode& child, Starts starts, int count,
                            uint64_t valid, const uint8_t* prefix, uint8_t* base, uint64_t* places) {
  constexpr size_t kPrefix = ValueWriter::kCellPrefix;
  const uint8_t list_tag = list.tag;
  const bool plain = child.validity == nullptr;
  int64_t begin = starts(0);
  for (int i = 0; i < count; ++i) {
    const int64_t end = starts(i + 1);
    uint8_t* p = base + places[i];
    std::memcpy(p, prefix, kPrefix);
    if (((valid >> i) & 1) == 0) {
      store_u64(p + kPrefix, 1);
      p[kPrefix + 8] = 0;
      places[i] += kPrefix + 9;
      begin = end;
      continue;
    }
    const uint64_t elements = static_cast<uint64_t>(end - begin);
    uint8_t* const length = p + kPrefix;
    p = length + 8;
    p[0] = list_tag;
    store_u64(p + 1, elements);
    p = write_fixed_elements<Width>(child, begin, end, p + 9);
    // Without child nulls the size is known up front; the store then does not wait on the elements'.
    store_u64(length, plain ? 9 + elements * (9 + Width) : static_cast<uint64_t>(p - length - 8));
    places[i] = static_cast<uint64_t>(p - base);
    begin = end;
  }
}

// Field `field` of every valid struct row: its u64 length and its encoding at places[i], which then moves
// past them. `write(i, p)` writes the non-null value row + i at p and returns its end.
template <class Write>
void write_struct_field(const WriterNode& field, uint64_t valid, int count, int64_t row, uint8_t* base,
                        uint64_t* places, Write&& write) {
  const uint64_t present = field.valid_bits(row, count);
  for (int i = 0; i < count; ++i) {
    if (((valid >> i) & 1) == 0) continue;
    uint8_t* p = base + places[i];
    uint8_t* end = p + 9;
    if (((present >> i) & 1) == 0) {
      p[8] = 0;
    } else {
      end = write(i, p + 8);
    }
    store_u64(p, static_cast<uint64_t>(end - p - 8));
    places[i] = static_cast<uint64_t>(end - base);
  }
}

template <size_t Width>
void write_fixed_field(const WriterNode& field, uint64_t valid, int count, int64_t row, uint8_t* base,
                       uint64_t* places) {
  const uint8_t* values = field.values + (field.offset + row) * static_cast<int64_t>(Width);
  write_struct_field(field, valid, count, row, base, places, [&](int i, uint8_t* p) {
    p[0] = field.tag;
    std::memcpy(p + 1, values + i * static_cast<int64_t>(Width), Width);
    return p + 1 + Width;
  });
}

// A bytes value: the tag, the u64 size, the bytes.
inline uint8_t* write_bytes_value(uint8_t tag, const uint8_t* bytes, size_t size, uint8_t* p) {
  p[0] = tag;
  store_u64(p + 1, size);
  copy_value_bytes(p + 9, bytes, size);
  return p + 9 + size;
}

// A fixed-width value of `width` bytes (1, 2, 4, 8 or 16): the tag, the bytes. Each width is one copy of a
// constant size.
inline uint8_t* write_fixed_value(uint8_t tag, const uint8_t* value, size_t width, uint8_t* p) {
  p[0] = tag;
  switch (width) {
    case 1: p[1] = *value; break;
    case 2: std::memcpy(p + 1, value, 2); break;
    case 4: std::memcpy(p + 1, value, 4); break;
    case 8: std::memcpy(p + 1, value, 8); break;
    default: std::memcpy(p + 1, value, 16); break;
  }
  return p + 1 + width;
}

// One field of a struct of leaf fields over a block of rows, read once for the block: which rows are present,
// where the values start, Boolean bits, string bounds.
// The node's kind, tag and width are copied too: the writes through the output could alias the nodes, so the
// compiler would load them again for every value.
struct LeafField {
  const WriterNode* node;
  EncoderKind kind;
  uint8_t tag;
  uint8_t width;
  uint64_t present;
  uint64_t bits;          // Boolean: the values of the block's rows
  const uint8_t* values;  // Fixed: the value of the block's first row; Offsets32 and Offsets64: the bytes
  int64_t starts[65];     // Offsets32 and Offsets64: value i spans [starts[i], starts[i + 1]) of the bytes
};

// Structs with more fields take the per-value path; this bounds the block's stack.
constexpr uint32_t kPlannedFields = 8;

// Reads the block's fields once (at most kPlannedFields of them).
void plan_leaf_fields(const std::vector<WriterNode>& nodes, int64_t row, int count, LeafField* fields) {
  const WriterNode& root = nodes.front();
  for (uint32_t k = 0, child = root.first_child; k < root.child_count; ++k, child = nodes[child].subtree_end) {
    const WriterNode& node = nodes[child];
    LeafField& field = fields[k];
    field.node = &node;
    field.kind = node.kind;
    field.tag = node.tag;
    field.width = node.width;
    field.present = node.valid_bits(row, count);
    if (node.kind == EncoderKind::Fixed) {
      field.values = node.values + (node.offset + row) * node.width;
    } else if (node.kind == EncoderKind::Boolean) {
      field.bits = arrow::bits_word(node.values, node.offset + row, count);
    } else if (node.kind == EncoderKind::Offsets32 || node.kind == EncoderKind::Offsets64) {
      field.values = reinterpret_cast<const uint8_t*>(node.data);
      node.read_starts(row, count, field.starts);
    }
  }
}

// The encoding of valid struct value row + i from its planned fields: the struct's tag and field count, then
// each field's u64 length and encoding.
[[gnu::always_inline]] inline uint8_t* write_planned_struct(uint8_t tag, uint32_t field_count,
                                                          const LeafField* fields, int64_t row, int i, uint8_t* p) {
  p[0] = tag;
  store_u64(p + 1, field_count);
  p += 9;
  for (uint32_t k = 0; k < field_count; ++k) {
    const LeafField& field = fields[k];
    uint8_t* const length = p;
    p += 8;
    if (((field.present >> i) & 1) == 0) {
      *p++ = 0;
    } else if (field.kind == EncoderKind::Fixed) {
      p = write_fixed_value(field.tag, field.values + i * field.width, field.width, p);
    } else if (field.kind == EncoderKind::Boolean) {
      p[0] = field.tag;
      p[1] = static_cast<uint8_t>((field.bits >> i) & 1);
      p += 2;
    } else if (field.kind == EncoderKind::View) {
      const std::string_view bytes = field.node->bytes(row + i);
      p = write_bytes_value(field.tag, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), p);
    } else {
      p = write_bytes_value(field.tag, field.values + field.starts[i],
                            static_cast<size_t>(field.starts[i + 1] - field.starts[i]), p);
    }
    store_u64(length, static_cast<uint64_t>(p - length - 8));
  }
  return p;
}


bool is_leaf(EncoderKind kind) {
  return kind == EncoderKind::Fixed || kind == EncoderKind::Boolean || kind == EncoderKind::Offsets32 ||
         kind == EncoderKind::Offsets64 || kind == EncoderKind::View;
}

}  // namespace

bool ValueWriter::blocks() const { return leaf_struct() || fixed_list(); }

namespace {

using framed_lists::FixedSizeStarts;
using framed_lists::OffsetStarts;

// V2's framed rows of a block of lists of numbers whose child has nulls, for one element width: the byte 0
// for a null row, else 1, the u64 size, the list's tag and count, and the elements (framed_lists.h has the
// rows over a child without nulls).
template <size_t Width, class Starts>
uint8_t* write_framed_nullable_lists(uint8_t list_tag, const WriterNode& child, Starts starts, int count,
                                     uint64_t valid, uint8_t* p) {
  return framed_lists::each_row(starts, count, valid, p, [&](uint8_t* p, int64_t begin, int64_t end) {
    p[0] = 1;
    p[9] = list_tag;
    store_u64(p + 10, static_cast<uint64_t>(end - begin));
    uint8_t* const size = p + 1;
    p = write_nullable<Width>(child, begin, end, p + 18);
    store_u64(size, static_cast<uint64_t>(p - size - 8));
    return p;
  });
}

template <class Starts>
uint8_t* write_framed_nullable_lists(uint8_t list_tag, const WriterNode& child, Starts starts, int count,
                                     uint64_t valid, uint8_t* p) {
  switch (child.width) {
    case 1: return write_framed_nullable_lists<1>(list_tag, child, starts, count, valid, p);
    case 2: return write_framed_nullable_lists<2>(list_tag, child, starts, count, valid, p);
    case 4: return write_framed_nullable_lists<4>(list_tag, child, starts, count, valid, p);
    case 8: return write_framed_nullable_lists<8>(list_tag, child, starts, count, valid, p);
    default: return write_framed_nullable_lists<16>(list_tag, child, starts, count, valid, p);
  }
}

// Bytes per offset of a list kind; 0 for a fixed-size list.
int offset_width(const WriterNode& list) {
  if (list.kind == EncoderKind::FixedSizeList) return 0;
  return list.kind == EncoderKind::LargeList ? 8 : 4;
}

// Calls fn(starts) with the reader of where the elements of the block's rows start, row + i for i <= count.
template <class Fn>
void with_list_starts(const WriterNode& list, int64_t row, Fn&& fn) {
  const int64_t first = list.offset + row;
  switch (offset_width(list)) {
    case 0: return fn(FixedSizeStarts{first * list.list_size, list.list_size});
    case 8: return fn(OffsetStarts<int64_t>{list.values + first * 8});
    default: return fn(OffsetStarts<int32_t>{list.values + first * 4});
  }
}

// The child slot where the elements of list value i start (i may be the list's length).
int64_t list_start(const WriterNode& list, int64_t i) {
  int64_t start = 0;
  with_list_starts(list, i, [&start](auto starts) { start = starts(0); });
  return start;
}

}  // namespace

void ValueWriter::write_list_cells(int64_t row, int count, uint64_t valid, const uint8_t* prefix, uint8_t* base,
                                   uint64_t* places) const {
  const WriterNode& list = nodes_.front();
  const WriterNode& child = nodes_[1];
  const int64_t begin = list_start(list, row);
  prefetch_ahead(child.values + (child.offset + begin) * child.width,
                 static_cast<size_t>(list_start(list, row + count) - begin) * child.width);
  with_list_starts(list, row, [&](auto starts) {
    switch (child.width) {
      case 1: return write_fixed_list_cells<1>(list, child, starts, count, valid, prefix, base, places);
      case 2: return write_fixed_list_cells<2>(list, child, starts, count, valid, prefix, base, places);
      case 4: return write_fixed_list_cells<4>(list, child, starts, count, valid, prefix, base, places);
      case 8: return write_fixed_list_cells<8>(list, child, starts, count, valid, prefix, base, places);
      default: return write_fixed_list_cells<16>(list, child, starts, count, valid, prefix, base, places);
    }
  });
}

// Calls add(i, size) with the byte size of the encoding of list value row + i as if it were valid, i < count.
template <class Add>
void add_list_sizes(const WriterNode& list, const WriterNode& child, int64_t row, int count, Add&& add) {
  if (offset_width(list) != 0) {
    prefetch_ahead(list.values + (list.offset + row) * offset_width(list),
                   static_cast<size_t>(count) * static_cast<size_t>(offset_width(list)));
  }
  with_list_starts(list, row, [&](auto starts) {
    // Per element a length, the tag and the value; a null element is its length and the byte 0.
    const uint64_t width = child.width;
    int64_t begin = starts(0);
    for (int i = 0; i < count; ++i) {
      const int64_t end = starts(i + 1);
      const int64_t elements = end - begin;
      const int64_t valid = child.validity == nullptr
                                ? elements
                                : arrow::count_set_bits(child.validity, child.offset + begin, elements);
      add(i, 9 + static_cast<uint64_t>(elements) * 9 + static_cast<uint64_t>(valid) * width);
      begin = end;
    }
  });
}

void ValueWriter::add_block_sizes(int64_t row, int count, uint64_t* sizes) const {
  if (!fixed_list()) return add_struct_sizes(row, count, sizes);
  add_list_sizes(nodes_.front(), nodes_[1], row, count, [&](int i, uint64_t size) { sizes[i] += size; });
}

void ValueWriter::add_list_cell_sizes(int64_t row, int count, uint64_t valid, uint64_t* sizes) const {
  add_list_sizes(nodes_.front(), nodes_[1], row, count, [&](int i, uint64_t size) {
    sizes[i] += kCellPrefix + 8 + (((valid >> i) & 1) ? size : 1);
  });
}

void ValueWriter::write_block_rows(int64_t row, int count, uint64_t valid, uint8_t* base, uint64_t* places) const {
  write_struct_rows(row, count, valid, base, places);
}

uint8_t* ValueWriter::write_framed_list_rows(int64_t row, int count, uint64_t valid, uint8_t* p) const {
  const WriterNode& list = nodes_.front();
  const WriterNode& child = nodes_[1];
  const int64_t first = list.offset + row;
  const int width = offset_width(list);
  const uint8_t* const offsets = width == 0 ? nullptr : list.values + first * width;
  if (width != 0) prefetch_ahead(offsets, static_cast<size_t>(count) * static_cast<size_t>(width));
  if (child.validity == nullptr) {
    framed_lists::PlainListBlock block;
    block.offsets = offsets;
    block.offset_width = width;
    block.first = first * list.list_size;
    block.list_size = list.list_size;
    block.values = child.values + child.offset * int64_t{child.width};
    block.width = child.width;
    block.list_tag = list.tag;
    block.tag = child.tag;
    block.count = count;
    block.valid = valid;
    const int64_t begin = list_start(list, row);
    prefetch_ahead(block.values + begin * child.width,
                   static_cast<size_t>(list_start(list, row + count) - begin) * child.width);
    return framed_lists::backend()(block, p);
  }
  switch (width) {
    case 0:
      return write_framed_nullable_lists(list.tag, child, FixedSizeStarts{first * list.list_size, list.list_size},
                                         count, valid, p);
    case 8: return write_framed_nullable_lists(list.tag, child, OffsetStarts<int64_t>{offsets}, count, valid, p);
    default: return write_framed_nullable_lists(list.tag, child, OffsetStarts<int32_t>{offsets}, count, valid, p);
  }
}

bool ValueWriter::fixed_list() const {
  const EncoderKind kind = nodes_.front().kind;
  return (kind == EncoderKind::List || kind == EncoderKind::LargeList || kind == EncoderKind::FixedSizeList) &&
         nodes_[1].kind == EncoderKind::Fixed;
}

bool ValueWriter::leaf_struct() const {
  const WriterNode& root = nodes_.front();
  if (root.kind != EncoderKind::Struct) return false;
  for (uint32_t k = 0, child = root.first_child; k < root.child_count; ++k, child = nodes_[child].subtree_end) {
    if (!is_leaf(nodes_[child].kind)) return false;
  }
  return true;
}

void ValueWriter::add_struct_sizes(int64_t row, int count, uint64_t* sizes) const {
  const WriterNode& root = nodes_.front();
  for (int i = 0; i < count; ++i) sizes[i] += 9 + 8 * uint64_t{root.child_count};
  for (uint32_t k = 0, child = root.first_child; k < root.child_count; ++k, child = nodes_[child].subtree_end) {
    const WriterNode& field = nodes_[child];
    const uint64_t present = field.valid_bits(row, count);
    switch (field.kind) {
      case EncoderKind::Fixed:
      case EncoderKind::Boolean: {
        const uint64_t fixed = field.kind == EncoderKind::Boolean ? 2 : 1u + field.width;
        for (int i = 0; i < count; ++i) sizes[i] += ((present >> i) & 1) ? fixed : 1;
        break;
      }
      case EncoderKind::Offsets32:
      case EncoderKind::Offsets64: {
        int64_t starts[65];
        field.read_starts(row, count, starts);
        for (int i = 0; i < count; ++i) {
          sizes[i] += ((present >> i) & 1) ? 9 + static_cast<uint64_t>(starts[i + 1] - starts[i]) : 1;
        }
        break;
      }
      default:
        for (int i = 0; i < count; ++i) sizes[i] += ((present >> i) & 1) ? 9 + field.bytes(row + i).size() : 1;
        break;
    }
  }
}

void ValueWriter::write_struct_rows(int64_t row, int count, uint64_t valid, uint8_t* base, uint64_t* places) const {
  const WriterNode& root = nodes_.front();
  for (int i = 0; i < count; ++i) {
    if (((valid >> i) & 1) == 0) continue;
    uint8_t* p = base + places[i];
    p[0] = root.tag;
    store_u64(p + 1, root.child_count);
    places[i] += 9;
  }
  for (uint32_t k = 0, child = root.first_child; k < root.child_count; ++k, child = nodes_[child].subtree_end) {
    const WriterNode& field = nodes_[child];
    switch (field.kind) {
      case EncoderKind::Fixed:
        switch (field.width) {
          case 1: write_fixed_field<1>(field, valid, count, row, base, places); break;
          case 2: write_fixed_field<2>(field, valid, count, row, base, places); break;
          case 4: write_fixed_field<4>(field, valid, count, row, base, places); break;
          case 8: write_fixed_field<8>(field, valid, count, row, base, places); break;
          default: write_fixed_field<16>(field, valid, count, row, base, places); break;
        }
        break;
      case EncoderKind::Boolean: {
        const uint64_t bits = arrow::bits_word(field.values, field.offset + row, count);
        write_struct_field(field, valid, count, row, base, places, [&](int i, uint8_t* p) {
          p[0] = field.tag;
          p[1] = static_cast<uint8_t>((bits >> i) & 1);
          return p + 2;
        });
        break;
      }
      case EncoderKind::Offsets32:
      case EncoderKind::Offsets64: {
        int64_t starts[65];
        field.read_starts(row, count, starts);
        const auto* data = reinterpret_cast<const uint8_t*>(field.data);
        write_struct_field(field, valid, count, row, base, places, [&](int i, uint8_t* p) {
          return write_bytes_value(field.tag, data + starts[i], static_cast<size_t>(starts[i + 1] - starts[i]), p);
        });
        break;
      }
      default:
        write_struct_field(field, valid, count, row, base, places, [&](int i, uint8_t* p) {
          const std::string_view bytes = field.bytes(row + i);
          return write_bytes_value(field.tag, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), p);
        });
        break;
    }
  }
}

// The encoding of valid value r of a struct of leaf fields: the per-value path without its dispatch.
[[gnu::always_inline]] inline uint8_t* ValueWriter::write_leaf_struct(int64_t r, uint8_t* p) const {
  const WriterNode& root = nodes_.front();
  p[0] = root.tag;
  store_u64(p + 1, root.child_count);
  p += 9;
  for (uint32_t k = 0, child = root.first_child; k < root.child_count; ++k, child = nodes_[child].subtree_end) {
    const WriterNode& field = nodes_[child];
    uint8_t* const length = p;
    p += 8;
    if (field.is_null(r)) {
      *p++ = 0;
    } else if (field.kind == EncoderKind::Fixed) {
      p = write_fixed_value(field.tag, field.values + (field.offset + r) * field.width, field.width, p);
    } else if (field.kind == EncoderKind::Boolean) {
      p[0] = field.tag;
      p[1] = arrow::get_bit(field.values, field.offset + r) ? 1 : 0;
      p += 2;
    } else {
      const std::string_view bytes = field.bytes(r);
      p = write_bytes_value(field.tag, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), p);
    }
    store_u64(length, static_cast<uint64_t>(p - length - 8));
  }
  return p;
}

size_t ValueWriter::framed_bound(int64_t row, int count) const {
  const WriterNode& root = nodes_.front();
  if (fixed_list()) {
    // Null rows may span elements too: the whole span bounds what the valid ones take.
    const int64_t elements = list_start(root, row + count) - list_start(root, row);
    // And the bytes the row writers may write past their end.
    return 18 * static_cast<size_t>(count) + static_cast<size_t>(elements) * (9u + nodes_[1].width) +
           framed_lists::kSlack;
  }
  size_t per_row = 18;
  size_t bytes = 0;
  for (uint32_t k = 0, child = root.first_child; k < root.child_count; ++k, child = nodes_[child].subtree_end) {
    const WriterNode& field = nodes_[child];
    switch (field.kind) {
      case EncoderKind::Fixed: per_row += 9u + field.width; break;
      case EncoderKind::Boolean: per_row += 10; break;
      case EncoderKind::Offsets32:
      case EncoderKind::Offsets64: {
        // Null rows may span bytes too: the whole span bounds what the valid ones take.
        int64_t starts[65];
        field.read_starts(row, count, starts);
        per_row += 17;
        bytes += static_cast<size_t>(starts[count] - starts[0]);
        break;
      }
      default:
        per_row += 17;
        for (int i = 0; i < count; ++i) bytes += field.bytes(row + i).size();
        break;
    }
  }
  return per_row * static_cast<size_t>(count) + bytes;
}

uint8_t* ValueWriter::write_framed_struct_rows(int64_t row, int count, uint64_t valid, uint8_t* p) const {
  LeafField fields[kPlannedFields];
  plan_leaf_fields(nodes_, row, count, fields);
  const uint8_t tag = nodes_.front().tag;
  const uint32_t field_count = nodes_.front().child_count;
  for (int i = 0; i < count; ++i) {
    if (((valid >> i) & 1) == 0) {
      *p++ = 0;
      continue;
    }
    p[0] = 1;
    uint8_t* const size = p + 1;
    p = write_planned_struct(tag, field_count, fields, row, i, p + 9);
    store_u64(size, static_cast<uint64_t>(p - size - 8));
  }
  return p;
}

uint8_t* ValueWriter::write_framed_rows(int64_t row, int count, uint64_t valid, uint8_t* p) const {
  if (fixed_list()) return write_framed_list_rows(row, count, valid, p);
  if (nodes_.front().child_count <= kPlannedFields) return write_framed_struct_rows(row, count, valid, p);
  for (int i = 0; i < count; ++i) {
    if (((valid >> i) & 1) == 0) {
      *p++ = 0;
      continue;
    }
    p[0] = 1;
    uint8_t* const size = p + 1;
    p = write_leaf_struct(row + i, p + 9);
    store_u64(size, static_cast<uint64_t>(p - size - 8));
  }
  return p;
}

void ValueWriter::resolve(const ValueEncoder& encoder, const arrow::ArrayView& column) {
  nodes_.clear();
  add(encoder, column);
}

// Appends the node of `array` and, after it, its children's subtrees; struct fields are aligned with the
// struct's slots, list children are whole arrays indexed by the list offsets.
uint32_t ValueWriter::add(const ValueEncoder& encoder, const arrow::ArrayView& array) {
  if (encoder.kind == EncoderKind::Refused) throw EngineError::unsupported_type(encoder.refused_type);
  const uint32_t index = static_cast<uint32_t>(nodes_.size());
  WriterNode node;
  node.kind = encoder.kind;
  node.tag = tag_byte(encoder.tag);
  node.width = encoder.width;
  node.validity = array.validity();
  node.offset = array.offset();
  const ArrowArray& raw = array.raw();
  if (raw.n_buffers > 1) node.values = static_cast<const uint8_t*>(raw.buffers[1]);
  if ((encoder.kind == EncoderKind::Offsets32 || encoder.kind == EncoderKind::Offsets64) && raw.n_buffers > 2) {
    node.data = static_cast<const char*>(raw.buffers[2]);
  }
  node.buffers = raw.buffers;
  if (encoder.kind == EncoderKind::FixedSizeList) node.list_size = array.type().width;
  nodes_.push_back(node);
  // Children are added depth first, each subtree right after its left sibling's.
  const size_t count = encoder.children.size();
  nodes_[index].child_count = static_cast<uint32_t>(count);
  nodes_[index].first_child = static_cast<uint32_t>(nodes_.size());
  if (encoder.kind == EncoderKind::Struct) {
    for (size_t k = 0; k < count; ++k) {
      const ArrowArray& child = *raw.children[k];
      add(encoder.children[k], arrow::ArrayView(array.type().children[k].type, child,
                                                child.offset + array.offset(), array.length()));
    }
  } else if (count == 1) {
    add(encoder.children[0], array.child_array(0));
  }
  nodes_[index].subtree_end = static_cast<uint32_t>(nodes_.size());
  return index;
}

size_t ValueWriter::size_at(const WriterNode& node, int64_t i) const {
  if (node.is_null(i)) return 1;
  switch (node.kind) {
    case EncoderKind::Fixed: return 1u + node.width;
    case EncoderKind::Boolean: return 2;
    case EncoderKind::Offsets32:
    case EncoderKind::Offsets64:
    case EncoderKind::View: return 9 + node.bytes(i).size();
    case EncoderKind::Struct: {
      size_t size = 9;
      uint32_t child = node.first_child;
      for (uint32_t k = 0; k < node.child_count; ++k) {
        size += 8 + size_at(nodes_[child], i);
        child = nodes_[child].subtree_end;
      }
      return size;
    }
    default: break;
  }
  int64_t start = 0;
  int64_t end = 0;
  node.element_range(i, start, end);
  const WriterNode& child = nodes_[node.first_child];
  const int64_t count = end - start;
  if (child.kind == EncoderKind::Fixed) {
    // Per element a length, the tag and the value; a null element is its length and the byte 0.
    const int64_t valid =
        child.validity == nullptr ? count : arrow::count_set_bits(child.validity, child.offset + start, count);
    return 9 + static_cast<size_t>(count) * 9 + static_cast<size_t>(valid) * child.width;
  }
  size_t size = 9;
  for (int64_t e = start; e < end; ++e) size += 8 + size_at(child, e);
  return size;
}

uint8_t* ValueWriter::write_elements(const WriterNode& child, int64_t start, int64_t end, uint8_t* p) const {
  if (child.kind == EncoderKind::Fixed) return write_fixed_elements(child, start, end, p);
  for (int64_t e = start; e < end; ++e) {
    uint8_t* length = p;
    p = write_at(child, e, p + 8);
    store_u64(length, static_cast<uint64_t>(p - length - 8));
  }
  return p;
}

uint8_t* ValueWriter::write_at(const WriterNode& node, int64_t i, uint8_t* p) const {
  if (node.is_null(i)) {
    *p = 0;
    return p + 1;
  }
  switch (node.kind) {
    case EncoderKind::Fixed:
      *p = node.tag;
      std::memcpy(p + 1, node.values + (node.offset + i) * node.width, node.width);
      return p + 1 + node.width;
    case EncoderKind::Boolean:
      p[0] = node.tag;
      p[1] = arrow::get_bit(node.values, node.offset + i) ? 1 : 0;
      return p + 2;
    case EncoderKind::Offsets32:
    case EncoderKind::Offsets64:
    case EncoderKind::View: {
      const std::string_view bytes = node.bytes(i);
      p[0] = node.tag;
      store_u64(p + 1, bytes.size());
      if (!bytes.empty()) std::memcpy(p + 9, bytes.data(), bytes.size());
      return p + 9 + bytes.size();
    }
    case EncoderKind::Struct: {
      p[0] = node.tag;
      store_u64(p + 1, node.child_count);
      p += 9;
      uint32_t child = node.first_child;
      for (uint32_t k = 0; k < node.child_count; ++k) {
        uint8_t* length = p;
        p = write_at(nodes_[child], i, p + 8);
        store_u64(length, static_cast<uint64_t>(p - length - 8));
        child = nodes_[child].subtree_end;
      }
      return p;
    }
    default: break;
  }
  int64_t start = 0;
  int64_t end = 0;
  node.element_range(i, start, end);
  p[0] = node.tag;
  store_u64(p + 1, static_cast<uint64_t>(end - start));
  return write_elements(nodes_[node.first_child], start, end, p + 9);
}

}  // namespace qv
