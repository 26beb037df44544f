#include "diff/diff_row.h"

#include <cstring>

#include "arrow/display_text.h"
#include "base/byte_order.h"
#include "base/copy_bytes.h"
#include "base/error.h"
#include "hash/blake3_short.h"
#include "json/canonical.h"

namespace qv {
namespace {

constexpr std::string_view kRowDigestTag = tag_with_nul("quorvalent:diff-row:v2");
constexpr char kKeySeparator = '\x1f';

}  // namespace

std::vector<DiffColumn> diff_columns(const arrow::Schema& schema) {
  std::vector<DiffColumn> columns;
  columns.reserve(schema.fields.size());
  for (const arrow::Field& field : schema.fields) {
    columns.push_back(DiffColumn{field.name, arrow::display_text(field.type), field.nullable});
  }
  return columns;
}

bool same_diff_columns(const std::vector<DiffColumn>& a, const std::vector<DiffColumn>& b) { return a == b; }

std::vector<std::string> diff_column_names(const std::vector<DiffColumn>& columns) {
  std::vector<std::string> names;
  names.reserve(columns.size());
  for (const DiffColumn& column : columns) names.push_back(column.name);
  return names;
}

std::vector<size_t> resolve_diff_key_columns(const std::vector<std::string>& keys, const arrow::Schema& schema) {
  std::vector<size_t> positions;
  positions.reserve(keys.size());
  for (const std::string& key : keys) {
    size_t found = schema.fields.size();
    for (size_t i = 0; i < schema.fields.size(); ++i) {
      if (schema.fields[i].name == key) {
        found = i;
        break;
      }
    }
    if (found == schema.fields.size()) throw EngineError::missing_column(key);
    positions.push_back(found);
  }
  return positions;
}

DiffRowEncoder::DiffRowEncoder(const arrow::Schema& schema, std::vector<size_t> key_positions)
    : key_positions_(std::move(key_positions)) {
  encoders_.reserve(schema.fields.size());
  for (const arrow::Field& field : schema.fields) {
    encoders_.push_back(lenient_encoder_for_type(field.type));
    names_.push_back(field.name);
    const EncoderKind kind = encoders_.back().kind;
    const bool leaf = kind == EncoderKind::Fixed || kind == EncoderKind::Boolean || kind == EncoderKind::Offsets32 ||
                      kind == EncoderKind::Offsets64 || kind == EncoderKind::View;
    is_leaf_.push_back(leaf ? 1 : 0);
    all_leaves_ = all_leaves_ && leaf;
  }
  displays_.reserve(key_positions_.size());
  for (size_t position : key_positions_) displays_.emplace_back(schema.fields[position].type);
}

void DiffRowEncoder::set_batch(const arrow::RecordBatch& batch) {
  columns_.clear();
  leaves_.clear();
  for (int64_t c = 0; c < batch.num_columns(); ++c) {
    columns_.push_back(batch.column(c));
    // Non-scalar columns get a placeholder that reads no buffer and is never used.
    static const ValueEncoder kUnused{EncoderKind::Refused, ValueTag::Null, 0, {}, {}};
    leaves_.emplace_back(is_leaf_[c] ? encoders_[c] : kUnused, columns_.back());
  }
}

void DiffRowEncoder::append_cell(size_t c, int64_t row, std::string& out) const {
  const LeafColumn& leaf = leaves_[c];
  if (!is_leaf_[c]) return naming_column(names_[c], [&] { encode_value(encoders_[c], columns_[c], row, out); });
  if (leaf.is_null(row)) {
    out.push_back('\0');
    return;
  }
  const ValueEncoder& encoder = encoders_[c];
  switch (encoder.kind) {
    case EncoderKind::Fixed:
      out.push_back(static_cast<char>(tag_byte(encoder.tag)));
      out.append(reinterpret_cast<const char*>(leaf.fixed_value(row)), encoder.width);
      return;
    case EncoderKind::Boolean:
      out.push_back(static_cast<char>(tag_byte(encoder.tag)));
      out.push_back(leaf.bool_value(row) ? '\1' : '\0');
      return;
    default:
      encode_bytes_value(out, encoder.tag, leaf.bytes_value(row));
      return;
  }
}

size_t DiffRowEncoder::write_leaf_key_cell(size_t c, int64_t row, bool is_null, std::string& out, size_t at) const {
  // Position, length and cell in one piece of room, written through a pointer. The room is grown only when
  // short: a key layout mostly keeps its length from row to row, so the growth and its zero fill come once.
  const LeafColumn& leaf = leaves_[c];
  const ValueEncoder& encoder = encoders_[c];
  std::string_view bytes;
  uint64_t length = 1;
  if (!is_null) {
    if (encoder.kind == EncoderKind::Fixed) {
      length = 1u + encoder.width;
    } else if (encoder.kind == EncoderKind::Boolean) {
      length = 2;
    } else {
      bytes = leaf.bytes_value(row);
      length = 9 + bytes.size();
    }
  }
  const size_t end = at + 16 + static_cast<size_t>(length);
  if (out.size() < end) out.resize(end);
  char* p = out.data() + at;
  const uint64_t position = c;
  std::memcpy(p, &position, 8);
  std::memcpy(p + 8, &length, 8);
  p += 16;
  if (is_null) {
    *p = '\0';
    return end;
  }
  *p = static_cast<char>(tag_byte(encoder.tag));
  if (encoder.kind == EncoderKind::Fixed) {
    copy_value_bytes(reinterpret_cast<uint8_t*>(p + 1), leaf.fixed_value(row), encoder.width);
  } else if (encoder.kind == EncoderKind::Boolean) {
    p[1] = leaf.bool_value(row) ? '\1' : '\0';
  } else {
    const uint64_t size = bytes.size();
    std::memcpy(p + 1, &size, 8);
    copy_value_bytes(reinterpret_cast<uint8_t*>(p + 9), reinterpret_cast<const uint8_t*>(bytes.data()), size);
  }
  return end;
}

void DiffRowEncoder::encode_key(int64_t row, EncodedDiffRow& out) {
  size_t key_end = 0;
  out.display.clear();
  for (size_t k = 0; k < key_positions_.size(); ++k) {
    const size_t position = key_positions_[k];
    const arrow::ArrayView& column = columns_[position];
    const bool is_null = is_null_cell(column, row);
    if (is_leaf_[position]) {
      key_end = write_leaf_key_cell(position, row, is_null, out.key, key_end);
    } else {
      out.key.resize(key_end);
      append_u64(out.key, position);
      const size_t length_at = out.key.size();
      append_u64(out.key, 0);
      append_cell(position, row, out.key);
      patch_u64(out.key, length_at, out.key.size() - length_at - 8);
      key_end = out.key.size();
    }
    if (k > 0) out.display.push_back(kKeySeparator);
    if (is_null) {
      out.display += "<null>";
    } else {
      displays_[k].append(out.display, column, row);
    }
  }
  out.key.resize(key_end);
}

void DiffRowEncoder::encode(int64_t row, EncodedDiffRow& out, bool with_digest) {
  encode_key(row, out);
  out.values.clear();
  out.present_value_bytes = 0;
  for (size_t c = 0; c < encoders_.size(); ++c) {
    if (is_null_cell(columns_[c], row)) {
      append_u64(out.values, kNullValueLength);
      continue;
    }
    const size_t length_at = out.values.size();
    append_u64(out.values, 0);
    append_cell(c, row, out.values);
    const uint64_t length = out.values.size() - length_at - 8;
    patch_u64(out.values, length_at, length);
    out.present_value_bytes += length;
  }
  out.value_count = encoders_.size();
  if (with_digest) out.digest = digest_packed_values(out.values, out.value_count);
}

namespace {

// Lays out the digest inputs of n rows of the given sizes: slots of whole blocks one after the other, the last
// block of each zeroed first so that what its input leaves of it reads as zeros. The slots stay where they are
// until the next layout.
void lay_out_digest_inputs(RowDigestInputs& inputs, size_t n, const size_t* sizes) {
  size_t end = 0;
  for (size_t i = 0; i < n; ++i) {
    inputs.offsets[i] = end;
    inputs.sizes[i] = sizes[i];
    end += short_message_slot_bytes(sizes[i]);
  }
  if (inputs.bytes.size() < end) inputs.bytes.resize(end);
  for (size_t i = 0; i < n; ++i) {
    std::memset(inputs.bytes.data() + inputs.offsets[i] + short_message_slot_bytes(sizes[i]) - 64, 0, 64);
  }
}

// The entry lengths of a column's present values (the 8-byte length field not counted), one per row.
template <class Length>
void add_entry_sizes(const LeafColumn& leaf, int64_t first, size_t n, size_t* packed, size_t* present,
                     size_t* nulls, Length&& length) {
  for (size_t i = 0; i < n; ++i) {
    if (leaf.is_null(first + static_cast<int64_t>(i))) {
      packed[i] += 8;
      nulls[i] += 1;
      continue;
    }
    const size_t bytes = length(first + static_cast<int64_t>(i));
    packed[i] += 8 + bytes;
    present[i] += bytes;
  }
}

// Writes the entry of a variable-width value (u64 length, tag, u64 size, bytes) at `at`; returns its bytes.
size_t write_bytes_entry(char* at, char tag, std::string_view bytes) {
  const uint64_t size = bytes.size();
  const uint64_t length = 9 + size;
  std::memcpy(at, &length, 8);
  at[8] = tag;
  std::memcpy(at + 9, &size, 8);
  copy_value_bytes(reinterpret_cast<uint8_t*>(at + 17), reinterpret_cast<const uint8_t*>(bytes.data()), size);
  return 17 + size;
}

// Writes each row's entry at packed[i] with write(row, at), which returns the entry's bytes, and with kInputs
// copies it to input[i] after its marker. A null is its null length, or the marker 0 alone. Each pointer moves
// past what it got.
template <bool kInputs, class Write>
void write_entries(const LeafColumn& leaf, int64_t first, size_t n, char** packed, char** input, Write&& write) {
  const bool nullable = leaf.validity != nullptr;
  for (size_t i = 0; i < n; ++i) {
    const int64_t row = first + static_cast<int64_t>(i);
    char* at = packed[i];
    if (nullable && leaf.is_null(row)) {
      std::memcpy(at, &kNullValueLength, 8);
      packed[i] = at + 8;
      if constexpr (kInputs) *input[i]++ = '\0';
      continue;
    }
    const size_t size = write(row, at);
    packed[i] = at + size;
    if constexpr (kInputs) {
      char* to = input[i];
      *to = '\x01';
      std::memcpy(to + 1, at, size);
      input[i] = to + 1 + size;
    }
  }
}

// The entries of a fixed-width column whose width is a compile-time constant: length, tag and the value's bytes.
template <bool kInputs, size_t kWidth>
void write_fixed_entries(const LeafColumn& leaf, char tag, int64_t first, size_t n, char** packed, char** input) {
  constexpr uint64_t kLength = 1 + kWidth;
  write_entries<kInputs>(leaf, first, n, packed, input, [&](int64_t row, char* at) {
    std::memcpy(at, &kLength, 8);
    at[8] = tag;
    std::memcpy(at + 9, leaf.fixed_value(row), kWidth);
    return 9 + kWidth;
  });
}

}  // namespace

template <bool kInputs>
void DiffRowEncoder::write_leaf_column(size_t c, int64_t first, size_t n, char** packed, char** input) const {
  const LeafColumn& leaf = leaves_[c];
  const ValueEncoder& encoder = encoders_[c];
  const char tag = static_cast<char>(tag_byte(encoder.tag));
  switch (encoder.kind) {
    case EncoderKind::Fixed:
      // The common widths get loops of their own, whose copies are a few moves of known size: the column loops
      // of bench_diff.py's rows (three 8-byte columns and a text) take 141 instructions a row against 199 through
      // the general loop below (callgrind).
      switch (encoder.width) {
        case 1: return write_fixed_entries<kInputs, 1>(leaf, tag, first, n, packed, input);
        case 2: return write_fixed_entries<kInputs, 2>(leaf, tag, first, n, packed, input);
        case 4: return write_fixed_entries<kInputs, 4>(leaf, tag, first, n, packed, input);
        case 8: return write_fixed_entries<kInputs, 8>(leaf, tag, first, n, packed, input);
        case 16: return write_fixed_entries<kInputs, 16>(leaf, tag, first, n, packed, input);
        default: {
          const size_t width = encoder.width;
          const uint64_t length = 1 + width;
          write_entries<kInputs>(leaf, first, n, packed, input, [&](int64_t row, char* at) {
            std::memcpy(at, &length, 8);
            at[8] = tag;
            copy_value_bytes(reinterpret_cast<uint8_t*>(at + 9), leaf.fixed_value(row), width);
            return 9 + width;
          });
          return;
        }
      }
    case EncoderKind::Boolean:
      write_entries<kInputs>(leaf, first, n, packed, input, [&](int64_t row, char* at) {
        const uint64_t length = 2;
        std::memcpy(at, &length, 8);
        at[8] = tag;
        at[9] = leaf.bool_value(row) ? '\1' : '\0';
        return size_t{10};
      });
      return;
    case EncoderKind::Offsets32:
      write_entries<kInputs>(leaf, first, n, packed, input, [&](int64_t row, char* at) {
        return write_bytes_entry(at, tag, leaf.offset_bytes<int32_t>(row));
      });
      return;
    case EncoderKind::Offsets64:
      write_entries<kInputs>(leaf, first, n, packed, input, [&](int64_t row, char* at) {
        return write_bytes_entry(at, tag, leaf.offset_bytes<int64_t>(row));
      });
      return;
    default:
      write_entries<kInputs>(leaf, first, n, packed, input, [&](int64_t row, char* at) {
        return write_bytes_entry(at, tag, leaf.view_bytes(row));
      });
      return;
  }
}

size_t DiffRowEncoder::encode_group(int64_t first, size_t n, uint64_t byte_cap, EncodedDiffRow* rows,
                                    RowDigestInputs* inputs, std::exception_ptr& failure) {
  if (all_leaves_) return encode_leaf_group(first, n, byte_cap, rows, inputs, failure);
  size_t built = 0;
  uint64_t bytes = 0;
  while (built < n && bytes < byte_cap) {
    EncodedDiffRow& row = rows[built];
    try {
      encode(first + static_cast<int64_t>(built), row, false);
    } catch (...) {
      failure = std::current_exception();
      break;
    }
    bytes += row.key.size() + row.display.size() + row.values.size();
    ++built;
  }
  if (inputs != nullptr) {
    // Slots for the most each input can take; a null takes less, so an input may end a block or more before its
    // slot does, and what it leaves of its own last block is zeroed (it may hold an earlier group's bytes).
    size_t bounds[kGroupRows] = {};
    for (size_t i = 0; i < built; ++i) bounds[i] = digest_input_bound(rows[i].values, rows[i].value_count);
    lay_out_digest_inputs(*inputs, built, bounds);
    for (size_t i = 0; i < built; ++i) {
      char* slot = inputs->bytes.data() + inputs->offsets[i];
      const size_t size = write_digest_input(rows[i].values, rows[i].value_count, slot);
      std::memset(slot + size, 0, short_message_slot_bytes(size) - size);
      inputs->sizes[i] = size;
    }
  }
  return built;
}

size_t DiffRowEncoder::encode_leaf_group(int64_t first, size_t n, uint64_t byte_cap, EncodedDiffRow* rows,
                                         RowDigestInputs* inputs, std::exception_ptr& failure) {
  // Keys row by row (a display may fail), then the values column by column: each column's kind is looked at
  // once per group instead of once per row, and its sizes are added up before anything is written. With the
  // digest inputs written in the same pass, the partitioned diff of bench_diff.py's tables (500 K rows a side)
  // ran 3,168 M instructions against 3,517 M row by row (callgrind), and at 4 M rows a side on tmpfs took 4.25
  // s of CPU against 4.65 s (medians of four alternating runs).
  size_t keyed = 0;
  try {
    for (; keyed < n; ++keyed) encode_key(first + static_cast<int64_t>(keyed), rows[keyed]);
  } catch (...) {
    failure = std::current_exception();
  }
  size_t packed[kGroupRows] = {};
  size_t present[kGroupRows] = {};
  size_t nulls[kGroupRows] = {};
  for (size_t c = 0; c < leaves_.size(); ++c) {
    const LeafColumn& leaf = leaves_[c];
    const ValueEncoder& encoder = encoders_[c];
    switch (encoder.kind) {
      case EncoderKind::Fixed: {
        const size_t width = 1u + encoder.width;
        add_entry_sizes(leaf, first, keyed, packed, present, nulls, [&](int64_t) { return width; });
        break;
      }
      case EncoderKind::Boolean:
        add_entry_sizes(leaf, first, keyed, packed, present, nulls, [](int64_t) { return size_t{2}; });
        break;
      case EncoderKind::Offsets32:
        add_entry_sizes(leaf, first, keyed, packed, present, nulls,
                        [&](int64_t row) { return 9 + leaf.offset_bytes<int32_t>(row).size(); });
        break;
      case EncoderKind::Offsets64:
        add_entry_sizes(leaf, first, keyed, packed, present, nulls,
                        [&](int64_t row) { return 9 + leaf.offset_bytes<int64_t>(row).size(); });
        break;
      default:
        add_entry_sizes(leaf, first, keyed, packed, present, nulls,
                        [&](int64_t row) { return size_t{9} + leaf.view_size(row); });
        break;
    }
  }
  // The group ends after the row that brings its bytes to the cap; a failure past that row is met again when
  // the next group builds that row.
  size_t built = 0;
  for (uint64_t bytes = 0; built < keyed && bytes < byte_cap; ++built) {
    bytes += rows[built].key.size() + rows[built].display.size() + packed[built];
  }
  if (built < keyed) failure = nullptr;

  char* to_packed[kGroupRows];
  char* to_input[kGroupRows];
  const size_t count = encoders_.size();
  for (size_t i = 0; i < built; ++i) {
    EncodedDiffRow& row = rows[i];
    row.values.resize(packed[i]);
    row.value_count = count;
    row.present_value_bytes = present[i];
    to_packed[i] = row.values.data();
  }
  if (inputs != nullptr) {
    // The tag, then per value a marker: 0x00 for a null (in place of its 8-byte null length), else 0x01 and the
    // packed entry.
    size_t sizes[kGroupRows] = {};
    for (size_t i = 0; i < built; ++i) sizes[i] = kRowDigestTag.size() + packed[i] + count - 8 * nulls[i];
    lay_out_digest_inputs(*inputs, built, sizes);
    for (size_t i = 0; i < built; ++i) {
      to_input[i] = inputs->bytes.data() + inputs->offsets[i];
      std::memcpy(to_input[i], kRowDigestTag.data(), kRowDigestTag.size());
      to_input[i] += kRowDigestTag.size();
    }
  }
  for (size_t c = 0; c < leaves_.size(); ++c) {
    if (inputs != nullptr) {
      write_leaf_column<true>(c, first, built, to_packed, to_input);
    } else {
      write_leaf_column<false>(c, first, built, to_packed, to_input);
    }
  }
  return built;
}

Digest32 digest_packed_values(std::string_view packed, uint64_t count) {
  std::string input;
  append_digest_input(packed, count, input);
  return blake3_digest(input);
}

size_t digest_input_bound(std::string_view packed, uint64_t count) {
  return kRowDigestTag.size() + packed.size() + static_cast<size_t>(count);
}

size_t write_digest_input(std::string_view packed, uint64_t count, char* out) {
  char* d = out;
  std::memcpy(d, kRowDigestTag.data(), kRowDigestTag.size());
  d += kRowDigestTag.size();
  const char* p = packed.data();
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t length = load_u64(p);
    if (length == kNullValueLength) {
      *d++ = '\0';
      p += 8;
      continue;
    }
    *d++ = '\x01';
    std::memcpy(d, p, static_cast<size_t>(8 + length));
    d += 8 + length;
    p += 8 + length;
  }
  return static_cast<size_t>(d - out);
}

void append_digest_input(std::string_view packed, uint64_t count, std::string& out) {
  // Written through a pointer into room for the most it can take, then cut to what was written: appending
  // piece by piece cost a capacity check per piece.
  const size_t start = out.size();
  out.resize(start + digest_input_bound(packed, count));
  out.resize(start + write_digest_input(packed, count, out.data() + start));
}

std::optional<std::string_view> PackedValueCursor::next() {
  const uint64_t length = load_u64(rest_.data());
  rest_.remove_prefix(8);
  if (length == kNullValueLength) return std::nullopt;
  std::string_view value = rest_.substr(0, static_cast<size_t>(length));
  rest_.remove_prefix(static_cast<size_t>(length));
  return value;
}

std::vector<std::string> changed_column_names(std::string_view a, uint64_t count_a, std::string_view b,
                                              uint64_t count_b, const std::vector<std::string>& names) {
  uint64_t n = count_a < count_b ? count_a : count_b;
  if (names.size() < n) n = names.size();
  std::vector<std::string> changed;
  PackedValueCursor left(a);
  PackedValueCursor right(b);
  for (uint64_t i = 0; i < n; ++i) {
    if (left.next() != right.next()) changed.push_back(names[static_cast<size_t>(i)]);
  }
  return changed;
}

}  // namespace qv
