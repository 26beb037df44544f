/*
 * Turns rows of Arrow batches into flat byte records and reads such records back. A record is a
 * length, then the key with its own length, a display text if a key column is nested, a bitmap of
 * null values and the cells of the present values. DiffRowLayout derives the cell forms from the
 * schema and does the reading: display, key bytes, validation and the list of changed columns.
 * DiffRowEncoder does the writing: after set_batch, encode_group builds a group of rows, row by
 * row if a column is nested and column by column otherwise. Both ways must produce the same bytes,
 * and so must the key bytes that the layout rebuilds from a record.
 */
#include "diff/diff_row.h"

#include <cstring>

#include "arrow/c_abi.h"
#include "arrow/display_text.h"
#include "base/byte_order.h"
#include "base/copy_bytes.h"
#include "base/error.h"
#include "diff/varint.h"
#include "hash/blake3_short.h"
#include "text/utf8.h"

namespace qv {
namespace {

constexpr char kKeySeparator = '\x1f';
// A key cell opens with one of these two markers. Value cells have no marker, since their nulls
// stand in the record's bitmap.
constexpr char kNullCell = '\0';
constexpr char kPresentCell = '\1';

// Encoder kinds not listed here become Nested, which goes through encode_value and the row-by-row
// path. A new scalar kind is therefore handled without a case of its own, but slowly.
CellKind cell_kind(const ValueEncoder& encoder) {
  switch (encoder.kind) {
    case EncoderKind::Fixed: return CellKind::Fixed;
    case EncoderKind::Boolean: return CellKind::Boolean;
    case EncoderKind::Offsets32: return CellKind::Bytes32;
    case EncoderKind::Offsets64: return CellKind::Bytes64;
    case EncoderKind::View: return CellKind::View;
    case EncoderKind::Refused: return CellKind::Refused;
    default: return CellKind::Nested;
  }
}

// Nested cells also start with a varint length but are left out here, because their content is
// already a complete encoding and gets no tag or inner length in the key bytes.
bool is_bytes_kind(CellKind kind) {
  return kind == CellKind::Bytes32 || kind == CellKind::Bytes64 || kind == CellKind::View;
}

// A one-value array over the bytes of a key cell, so that the value's display can be shown from a record alone:
// the display reads the same buffers an imported array of the column's type would give it.
class OneValue {
 public:
  OneValue(CellKind kind, const char* cell, uint64_t size) {
    array_.length = 1;
    array_.null_count = 0;
    array_.n_buffers = 2;
    // The array points into this object's own members. The first buffer stays null, which in Arrow
    // means there is no validity bitmap and the one value is present.
    array_.buffers = buffers_;
    switch (kind) {
      case CellKind::Fixed: buffers_[1] = cell; break;
      case CellKind::Boolean:
        // Arrow packs booleans as bits while a cell spends a whole byte on one, so the value is
        // moved to bit 0 of a byte of its own.
        bit_ = *cell != 0 ? 1 : 0;
        buffers_[1] = &bit_;
        break;
      case CellKind::Bytes32:
        // The first offset stays 0, so the value spans bytes 0 to size of the cell.
        offsets32_[1] = static_cast<int32_t>(size);
        buffers_[1] = offsets32_;
        buffers_[2] = cell;
        array_.n_buffers = 3;
        break;
      case CellKind::Bytes64:
        offsets64_[1] = static_cast<int64_t>(size);
        buffers_[1] = offsets64_;
        buffers_[2] = cell;
        array_.n_buffers = 3;
        break;
      default: {
        // A view entry: the size, then the bytes inline (at most 12), or their first four and where they lie.
        const int32_t n = static_cast<int32_t>(size);
        std::memcpy(view_, &n, 4);
        // A value of 5 bytes lies wholly in the entry after its size. One of 20 bytes leaves its
        // first four there, and the zero buffer index and offset lead to the start of the cell,
        // set as the data buffer below.
        if (size <= 12) {
          if (size > 0) std::memcpy(view_ + 4, cell, size);
        } else {
          std::memcpy(view_ + 4, cell, 4);
        }
        buffers_[1] = view_;
        buffers_[2] = cell;
        array_.n_buffers = 3;
        break;
      }
    }
  }
  // A copy would still point at the buffers of the object it was made from.
  OneValue(const OneValue&) = delete;
  OneValue& operator=(const OneValue&) = delete;

  const ArrowArray& array() const { return array_; }

 private:
  ArrowArray array_{};
  const void* buffers_[3] = {};
  uint8_t bit_ = 0;
  int32_t offsets32_[2] = {};
  int64_t offsets64_[2] = {};
  uint8_t view_[16] = {};  // buffer index and offset stay 0
};

}  // namespace

// The type is kept as its display text, so types are compared later by how they read and not by
// their structure.
std::vector<DiffColumn> diff_columns(const arrow::Schema& schema) {
  std::vector<DiffColumn> columns;
  columns.reserve(schema.fields.size());
  for (const arrow::Field& field : schema.fields) {
    columns.push_back(DiffColumn{field.name, arrow::display_text(field.type), field.nullable});
  }
  return columns;
}

// Position and length count as well: the same columns in another order do not match.
bool same_diff_columns(const std::vector<DiffColumn>& a, const std::vector<DiffColumn>& b) { return a == b; }

std::vector<std::string> diff_column_names(const std::vector<DiffColumn>& columns) {
  std::vector<std::string> names;
  names.reserve(columns.size());
  for (const DiffColumn& column : columns) names.push_back(column.name);
  return names;
}

// The positions follow the order of `keys`, not of the schema: for fields id, name, day and the
// keys day, id the result is 2, 0. If several fields share a name the first one is taken, and a
// key given twice yields its position twice.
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

// ---------------------------------------------------------------------------------------------------------------
// Records

// ---------------------------------------------------------------------------------------------------------------
// The layout

DiffRowLayout::DiffRowLayout(const arrow::Schema& schema, std::vector<size_t> key_positions)
    : key_positions_(std::move(key_positions)) {
  // First the cell form of each column is settled, then the key columns are marked, and the
  // columns left over are numbered as values. The marking has to come before the numbering, which
  // skips key columns.
  columns_.resize(schema.fields.size());
  for (size_t c = 0; c < schema.fields.size(); ++c) {
    const ValueEncoder encoder = lenient_encoder_for_type(schema.fields[c].type);
    Column& column = columns_[c];
    column.kind = cell_kind(encoder);
    column.width = encoder.width;
    column.tag = tag_byte(encoder.tag);
    // A refused type does not clear the flag: its nulls need no encoding and its first present
    // cell fails, which the column-by-column path can handle.
    all_scalar_ = all_scalar_ && column.kind != CellKind::Nested;
  }
  for (size_t position : key_positions_) {
    columns_[position].is_key = true;
    // A nested key cell holds an encoding from which OneValue cannot rebuild an Arrow array. One
    // such column makes the records carry the display text of the whole key.
    if (columns_[position].kind == CellKind::Nested) keeps_display_ = true;
  }
  // Value columns keep schema order without gaps. With five columns and column 1 as the key,
  // value_columns_ is 0, 2, 3, 4, and column 3 has value index 2, which is also its bit in the
  // null bitmap.
  for (size_t c = 0; c < columns_.size(); ++c) {
    if (columns_[c].is_key) continue;
    columns_[c].value_index = value_columns_.size();
    value_columns_.push_back(c);
  }
  // Reserving up front keeps the types in place while the displays are built from them.
  key_types_.reserve(key_positions_.size());
  displays_.reserve(key_positions_.size());
  display_failures_.resize(key_positions_.size());
  for (size_t k = 0; k < key_positions_.size(); ++k) {
    key_types_.push_back(schema.fields[key_positions_[k]].type);
    displays_.emplace_back(key_types_.back());
  }
  // A display that cannot show a column's type at all (a time zone the database lacks) fails at whatever value:
  // it is found here once, on a zero value, and thrown at the first present cell of the column.
  for (size_t k = 0; k < key_positions_.size(); ++k) {
    const CellKind kind = columns_[key_positions_[k]].kind;
    // Nested keys are displayed from the batch while encoding, and refused ones fail there before
    // a display is needed, so neither can or need be tried here.
    if (kind == CellKind::Nested || kind == CellKind::Refused) continue;
    const char zeros[16] = {};
    std::string ignored;
    try {
      append_display(k, zeros, ignored);
    } catch (...) {
      // Keeping the exception instead of throwing it lets a key column that holds nothing but
      // nulls go through.
      display_failures_[k] = std::current_exception();
    }
  }
}

// Returns the start of the next cell. The default case serves byte strings and nested values
// alike, as both carry a varint length first. Nothing is checked against the end of the record, so
// the bytes must come from the encoder or have passed check_record; check_cell is the counterpart
// with bounds.
const char* DiffRowLayout::skip_cell(const Column& column, const char* cell) {
  switch (column.kind) {
    case CellKind::Fixed: return cell + column.width;
    case CellKind::Boolean: return cell + 1;
    default: {
      const uint64_t size = take_varint(cell);
      return cell + size;
    }
  }
}

const char* DiffRowLayout::append_display(size_t k, const char* cell, std::string& out) const {
  const Column& column = columns_[key_positions_[k]];
  const char* bytes = cell;
  uint64_t size = column.width;
  // Only `bytes` moves past the length. `cell` has to stay at the start for skip_cell below, which
  // reads the length again.
  if (is_bytes_kind(column.kind)) size = take_varint(bytes);
  const OneValue value(column.kind, bytes, size);
  displays_[k].append(out, arrow::ArrayView(key_types_[k], value.array(), 0, 1), 0);
  return skip_cell(column, cell);
}

// Returns the stored text if records carry one, and otherwise rebuilds it from the key cells. A
// key of 7 and null gives "7", the separator and "<null>".
std::string DiffRowLayout::display(const DiffRecord& record) const {
  if (keeps_display_) return std::string(record.display);
  std::string out;
  const char* p = record.key.data();
  for (size_t k = 0; k < key_positions_.size(); ++k) {
    if (k > 0) out.push_back(kKeySeparator);
    if (*p++ == kNullCell) {
      out += "<null>";
      continue;
    }
    p = append_display(k, p, out);
  }
  return out;
}

// Rebuilds from a stored key the bytes that the encoder writes for the same row. Per key column
// these are the position, the length of the encoding and the encoding itself, where a null is a
// single zero byte. A change to this form has to be made in encode_row, encode_scalar_group and
// key_bytes_size too.
void DiffRowLayout::append_key_bytes(std::string_view key, std::string& out) const {
  const char* p = key.data();
  for (size_t position : key_positions_) {
    const Column& column = columns_[position];
    append_u64(out, position);
    if (*p++ == kNullCell) {
      append_u64(out, 1);
      out.push_back('\0');
      continue;
    }
    switch (column.kind) {
      case CellKind::Fixed:
        append_u64(out, 1u + column.width);
        out.push_back(static_cast<char>(column.tag));
        out.append(p, column.width);
        p += column.width;
        break;
      case CellKind::Boolean:
        append_u64(out, 2);
        out.push_back(static_cast<char>(column.tag));
        out.push_back(*p++);
        break;
      // The stored cell is already the full encoding, so it is copied as it stands behind its
      // length.
      case CellKind::Nested: {
        const uint64_t size = take_varint(p);
        append_u64(out, size);
        out.append(p, static_cast<size_t>(size));
        p += size;
        break;
      }
      default: {
        const uint64_t size = take_varint(p);
        // The 9 bytes are the tag and an inner 8-byte length. For "abc" the encoding length is 12,
        // followed by the tag, the length 3 and the three bytes.
        append_u64(out, 9 + size);
        out.push_back(static_cast<char>(column.tag));
        append_u64(out, size);
        out.append(p, static_cast<size_t>(size));
        p += size;
        break;
      }
    }
  }
}

// Walks the key as append_key_bytes does and adds up what that would write. The constants include
// 16 bytes for position and encoding length: a null takes 17, a fixed cell 17 + width, a byte
// string 25 + size. An 8-byte integer and "abc" together need 25 + 28 = 53 bytes.
uint64_t DiffRowLayout::key_bytes_size(std::string_view key) const {
  const char* p = key.data();
  uint64_t size = 0;
  for (size_t position : key_positions_) {
    const Column& column = columns_[position];
    if (*p++ == kNullCell) {
      size += 17;
      continue;
    }
    switch (column.kind) {
      case CellKind::Fixed:
        size += 17 + column.width;
        p += column.width;
        break;
      case CellKind::Boolean:
        size += 18;
        p += 1;
        break;
      case CellKind::Nested: {
        const uint64_t n = take_varint(p);
        size += 16 + n;
        p += n;
        break;
      }
      default: {
        const uint64_t n = take_varint(p);
        size += 25 + n;
        p += n;
        break;
      }
    }
  }
  return size;
}

void record_truncated() { throw corrupt_data_error("Diff partition is truncated"); }

namespace {

// Steps over one present cell as skip_cell does, but through CheckedBytes, which guards the end of
// the input.
void check_cell(CellKind kind, uint8_t width, CheckedBytes& in) {
  switch (kind) {
    case CellKind::Fixed: in.skip(width); break;
    case CellKind::Boolean: in.skip(1); break;
    // The encoder cannot have written a present cell for a refused type, so the record is rejected
    // at once.
    case CellKind::Refused: record_truncated();
    default: in.skip(in.varint()); break;
  }
}

}  // namespace

// Accepts a key only if its cells use it up exactly. This is what allows the unchecked walks in
// display, append_key_bytes and key_bytes_size to run over it afterwards.
void DiffRowLayout::check_key(std::string_view key) const {
  CheckedBytes bytes{key.data(), key.data() + key.size()};
  for (size_t position : key_positions_) {
    const char marker = bytes.byte();
    if (marker == kNullCell) continue;
    if (marker != kPresentCell) throw corrupt_data_error("Diff record contains trailing bytes");
    check_cell(columns_[position].kind, columns_[position].width, bytes);
  }
  if (bytes.at != bytes.end) throw corrupt_data_error("Diff record contains trailing bytes");
}

void check_display_text(std::string_view display) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(display.data());
  if (utf8_valid_prefix(bytes, display.size()) != display.size()) {
    throw corrupt_data_error("Diff display key is not valid UTF-8");
  }
}

// Expects the record without its outer length, beginning at the key size. The parts are checked in
// the order they are written, each skip proving that its bytes exist before they are looked at.
void DiffRowLayout::check_record(std::string_view record) const {
  CheckedBytes bytes{record.data(), record.data() + record.size()};
  const uint64_t key_size = bytes.varint();
  const char* key = bytes.at;
  bytes.skip(key_size);
  check_key(std::string_view(key, static_cast<size_t>(key_size)));
  if (keeps_display_) {
    const uint64_t display_size = bytes.varint();
    const char* display = bytes.at;
    bytes.skip(display_size);
    check_display_text(std::string_view(display, static_cast<size_t>(display_size)));
  }
  const char* bitmap = bytes.at;
  bytes.skip(value_bitmap_bytes());
  const size_t values = value_columns_.size();
  // Bits beyond the last value column must be zero. With 10 value columns the bitmap has 2 bytes,
  // and bits 2 to 7 of the second one are unused. When the count is a multiple of 8 there are no
  // such bits, and bitmap[values / 8] would lie past the bitmap.
  if (values % 8 != 0 && (static_cast<uint8_t>(bitmap[values / 8]) >> (values % 8)) != 0) {
    throw corrupt_data_error("Diff record contains trailing bytes");
  }
  for (size_t i = 0; i < values; ++i) {
    // A null value has no cell, so there is nothing to step over.
    if ((static_cast<uint8_t>(bitmap[i / 8]) >> (i % 8)) & 1) continue;
    const Column& column = columns_[value_columns_[i]];
    check_cell(column.kind, column.width, bytes);
  }
  if (bytes.at != bytes.end) throw corrupt_data_error("Diff record contains trailing bytes");
}

void DiffRowLayout::changed_column_indexes(std::string_view a, std::string_view b,
                                           std::vector<uint32_t>& out) const {
  // `a` and `b` are the value parts of two records, from the bitmap on, both in this layout. The
  // result lists schema positions in ascending order.
  out.clear();
  const size_t bitmap = value_bitmap_bytes();
  const char* pa = a.data() + bitmap;
  const char* pb = b.data() + bitmap;
  for (size_t i = 0; i < value_columns_.size(); ++i) {
    const size_t c = value_columns_[i];
    const Column& column = columns_[c];
    const bool null_a = (static_cast<uint8_t>(a[i / 8]) >> (i % 8)) & 1;
    const bool null_b = (static_cast<uint8_t>(b[i / 8]) >> (i % 8)) & 1;
    // Null against present is a change and null against null is not. Two present cells are
    // compared as stored bytes, length prefix included.
    bool differs = null_a != null_b;
    if (!null_a && !null_b) {
      const char* end_a = skip_cell(column, pa);
      const char* end_b = skip_cell(column, pb);
      differs = end_a - pa != end_b - pb || std::memcmp(pa, pb, static_cast<size_t>(end_a - pa)) != 0;
    }
    // The cursors move independently, since a side that is null has no cell here. If `a` is null
    // and `b` present, only pb advances, and both then stand at the next column's cell.
    if (!null_a) pa = skip_cell(column, pa);
    if (!null_b) pb = skip_cell(column, pb);
    if (differs) out.push_back(static_cast<uint32_t>(c));
  }
}

std::vector<std::string> DiffRowLayout::changed_columns(std::string_view a, std::string_view b,
                                                        const std::vector<std::string>& names) const {
  std::vector<uint32_t> indexes;
  changed_column_indexes(a, b, indexes);
  std::vector<std::string> changed;
  for (uint32_t c : indexes) {
    // An index without a name in the list is left out.
    if (c < names.size()) changed.push_back(names[c]);
  }
  return changed;
}

// ---------------------------------------------------------------------------------------------------------------
// The encoder

DiffRowEncoder::DiffRowEncoder(const arrow::Schema& schema, const DiffRowLayout& layout) : layout_(layout) {
  // Encoders and names are indexed by schema position, as the layout's columns are, so `schema`
  // must have the columns the layout was built from.
  encoders_.reserve(schema.fields.size());
  for (const arrow::Field& field : schema.fields) {
    encoders_.push_back(lenient_encoder_for_type(field.type));
    names_.push_back(field.name);
  }
}

void DiffRowEncoder::set_batch(const arrow::RecordBatch& batch) {
  // The row numbers given to the encoding methods refer to the batch set here, which replaces the
  // previous one.
  columns_.clear();
  leaves_.clear();
  for (int64_t c = 0; c < batch.num_columns(); ++c) {
    columns_.push_back(batch.column(c));
    // Other columns get a placeholder that reads no buffer and is never used.
    static const ValueEncoder kUnused{EncoderKind::Refused, ValueTag::Null, 0, {}, {}};
    const CellKind kind = layout_.columns_[static_cast<size_t>(c)].kind;
    const bool scalar = kind != CellKind::Nested && kind != CellKind::Refused;
    leaves_.emplace_back(scalar ? encoders_[static_cast<size_t>(c)] : kUnused, columns_.back());
  }
}

// Obtains the error by running the ordinary encoding of the refused cell, with the column's name
// supplied to naming_column, instead of wording a message here. The callers make sure that the
// cell is present.
void DiffRowEncoder::refuse(size_t c, int64_t row) const {
  std::string ignored;
  naming_column(names_[c], [&] { encode_value(encoders_[c], columns_[c], row, ignored); });
  // A refused node always throws; this is never reached.
  throw EngineError::unsupported_type(encoders_[c].refused_type);
}

void DiffRowEncoder::encode_nested(size_t c, int64_t row, std::string& out) const {
  naming_column(names_[c], [&] { encode_value(encoders_[c], columns_[c], row, out); });
}

// Writes the bare cell of a present scalar value. The present marker of a key cell is left to the
// caller, because value cells have none.
void DiffRowEncoder::append_cell(size_t c, int64_t row, std::string& out) const {
  const LeafColumn& leaf = leaves_[c];
  const Column& column = layout_.columns_[c];
  switch (column.kind) {
    case CellKind::Fixed:
      out.append(reinterpret_cast<const char*>(leaf.fixed_value(row)), column.width);
      return;
    case CellKind::Boolean: out.push_back(leaf.bool_value(row) ? '\1' : '\0'); return;
    default: {
      const std::string_view bytes = leaf.bytes_value(row);
      char length[kMaxVarintBytes];
      out.append(length, static_cast<size_t>(put_varint(length, bytes.size()) - length));
      out.append(bytes);
      return;
    }
  }
}

// Appends one record, and the row's key bytes if asked for. Key, display and values are built
// apart because their lengths come before them in the record. `record` is touched only at the end,
// so a cell that fails to encode leaves it as it was.
void DiffRowEncoder::encode_row(int64_t row, std::string& record, std::string* key_bytes) {
  std::string key;
  std::string display;
  std::string& nested = scratch_;
  const bool keeps_display = layout_.keeps_display();
  for (size_t k = 0; k < layout_.key_positions_.size(); ++k) {
    const size_t c = layout_.key_positions_[k];
    const Column& column = layout_.columns_[c];
    if (key_bytes != nullptr) append_u64(*key_bytes, c);
    if (keeps_display && k > 0) display.push_back(kKeySeparator);
    // Nulls are handled before the refused kind is looked at, so a column of an unsupported type
    // passes as long as it holds nulls.
    if (is_null_cell(columns_[c], row)) {
      key.push_back(kNullCell);
      if (key_bytes != nullptr) {
        append_u64(*key_bytes, 1);
        key_bytes->push_back('\0');
      }
      if (keeps_display) display += "<null>";
      continue;
    }
    if (column.kind == CellKind::Refused) refuse(c, row);
    key.push_back(kPresentCell);
    if (column.kind == CellKind::Nested) {
      nested.clear();
      encode_nested(c, row, nested);
      char length[kMaxVarintBytes];
      key.append(length, static_cast<size_t>(put_varint(length, nested.size()) - length));
      key += nested;
      if (key_bytes != nullptr) {
        append_u64(*key_bytes, nested.size());
        *key_bytes += nested;
      }
    } else {
      // An offset is kept, not a pointer, as appending the cell may move the string's storage.
      const size_t cell_at = key.size();
      append_cell(c, row, key);
      if (key_bytes != nullptr) {
        const char* cell = key.data() + cell_at;
        uint64_t size = column.width;
        if (column.kind == CellKind::Boolean) size = 1;
        if (is_bytes_kind(column.kind)) size = take_varint(cell);
        // One byte for the tag, plus the 8-byte inner length for byte strings, as in
        // append_key_bytes.
        const uint64_t encoding = is_bytes_kind(column.kind) ? 9 + size : 1 + size;
        append_u64(*key_bytes, encoding);
        key_bytes->push_back(static_cast<char>(column.tag));
        if (is_bytes_kind(column.kind)) append_u64(*key_bytes, size);
        key_bytes->append(cell, static_cast<size_t>(size));
      }
    }
    // A display made now throws by itself if it cannot show the column. Without one, the failure
    // found by the layout's constructor is thrown here, so an unshowable key stops the run even
    // though no text is needed yet.
    if (keeps_display) {
      layout_.displays_[k].append(display, columns_[c], row);
    } else if (layout_.display_failures_[k]) {
      std::rethrow_exception(layout_.display_failures_[k]);
    }
  }
  // The bitmap comes first at full size and zeroed. Cells are appended behind it, so values[i / 8]
  // stays a bitmap byte throughout.
  std::string values(layout_.value_bitmap_bytes(), '\0');
  for (size_t i = 0; i < layout_.value_columns_.size(); ++i) {
    const size_t c = layout_.value_columns_[i];
    const Column& column = layout_.columns_[c];
    if (is_null_cell(columns_[c], row)) {
      values[i / 8] = static_cast<char>(values[i / 8] | (1 << (i % 8)));
      continue;
    }
    if (column.kind == CellKind::Refused) refuse(c, row);
    if (column.kind == CellKind::Nested) {
      nested.clear();
      encode_nested(c, row, nested);
      char length[kMaxVarintBytes];
      values.append(length, static_cast<size_t>(put_varint(length, nested.size()) - length));
      values += nested;
    } else {
      append_cell(c, row, values);
    }
  }
  // The outer length counts what follows it. A 4-byte integer key takes 5 bytes with its marker,
  // and a single value "abc" takes 5 with bitmap and length, so rest is 1 + 5 + 5 = 11 and the
  // record 12 bytes.
  uint64_t rest = varint_size(key.size()) + key.size() + values.size();
  if (keeps_display) rest += varint_size(display.size()) + display.size();
  char length[kMaxVarintBytes];
  record.append(length, static_cast<size_t>(put_varint(length, rest) - length));
  record.append(length, static_cast<size_t>(put_varint(length, key.size()) - length));
  record += key;
  if (keeps_display) {
    record.append(length, static_cast<size_t>(put_varint(length, display.size()) - length));
    record += display;
  }
  record += values;
}

namespace {

// Lays out the key bytes of n rows of the given sizes in slots of whole blocks, the last block of each zeroed
// first so that what its key leaves of it reads as zeros.
void lay_out_key_slots(RowGroup& group, size_t n, const size_t* sizes) {
  // Offsets are settled for the whole group before the buffer grows, since growing may move it.
  // With 64-byte blocks, keys of 53 and 70 bytes take slots at 0 and 64 and end at 192. The buffer
  // is not shrunk for a smaller group.
  size_t end = 0;
  for (size_t i = 0; i < n; ++i) {
    group.key_at[i] = end;
    group.key_size[i] = sizes[i];
    end += short_message_slot_bytes(sizes[i]);
  }
  if (group.key_bytes.size() < end) group.key_bytes.resize(end);
  const uint64_t zero = 0;
  // Zeroing has to precede the copying of the keys: done afterwards, it would wipe the end of each
  // key.
  for (size_t i = 0; i < n; ++i) {
    char* last = group.key_bytes.data() + group.key_at[i] + short_message_slot_bytes(sizes[i]) - 64;
    for (size_t w = 0; w < 64; w += 8) std::memcpy(last + w, &zero, 8);
  }
}

}  // namespace

// Encodes up to n rows from `first` and returns how many were built; n must not exceed kGroupRows,
// the size of the arrays used here. A failing row ends the group, and its exception is handed back
// in `failure` instead of thrown, so the rows before it remain usable.
size_t DiffRowEncoder::encode_group(int64_t first, size_t n, uint64_t byte_cap, RowGroup& group, bool with_key_bytes,
                                    std::exception_ptr& failure) {
  if (layout_.all_scalar()) return encode_scalar_group(first, n, byte_cap, group, with_key_bytes, failure);
  group.records.clear();
  std::string keys[kGroupRows];
  size_t built = 0;
  // The cap is tested before a row is added, so the last row may go beyond it: rows of 100 bytes
  // under a cap of 250 give three rows and 300 bytes. Any cap above zero lets at least one row be
  // tried, which keeps a row larger than the cap from blocking progress.
  for (uint64_t bytes = 0; built < n && bytes < byte_cap; ++built) {
    const size_t start = group.records.size();
    group.record_at[built] = start;
    try {
      encode_row(first + static_cast<int64_t>(built), group.records, with_key_bytes ? &keys[built] : nullptr);
    } catch (...) {
      // The failed row is not counted, as the break skips the increment of `built`.
      group.records.resize(start);
      failure = std::current_exception();
      break;
    }
    bytes += group.records.size() - start;
  }
  // One more offset marks the end, so that record i spans record_at[i] to record_at[i + 1].
  group.record_at[built] = group.records.size();
  group.size = built;
  if (with_key_bytes) {
    for (size_t i = 0; i < built; ++i) group.key_size[i] = keys[i].size();
    lay_out_key_slots(group, built, group.key_size);
    for (size_t i = 0; i < built; ++i) {
      std::memcpy(group.key_bytes.data() + group.key_at[i], keys[i].data(), keys[i].size());
    }
  }
  return built;
}

namespace {

// The column-by-column loops below take a column without a validity bitmap (no row null, the common case) in a
// form of their own, its cells of one known width copied as whole words: at 4 M rows a side that took the group
// encoding from 365 to 215 instructions a row (callgrind, bench_diff.py's tables).

//! Writes n fixed-width cells of width W (a compile-time width, or 0 for `width`) from consecutive values at
//! `from`, each at out[i], which it moves past the cell; with `marker`, a present-cell marker comes first.
template <size_t W>
void put_fixed_cells(char** out, size_t n, const uint8_t* from, size_t width, bool marker) {
  const size_t w = W != 0 ? W : width;
  for (size_t i = 0; i < n; ++i) {
    char* p = out[i];
    if (marker) *p++ = kPresentCell;
    if constexpr (W != 0) {
      std::memcpy(p, from + i * W, W);
    } else {
      copy_value_bytes(reinterpret_cast<uint8_t*>(p), from + i * w, w);
    }
    out[i] = p + w;
  }
}

// Chooses the copy once per column and group instead of once per cell. Widths without a form of
// their own give the same bytes through copy_value_bytes.
void put_fixed_cells(char** out, size_t n, const uint8_t* from, size_t width, bool marker) {
  switch (width) {
    case 1: return put_fixed_cells<1>(out, n, from, width, marker);
    case 2: return put_fixed_cells<2>(out, n, from, width, marker);
    case 4: return put_fixed_cells<4>(out, n, from, width, marker);
    case 8: return put_fixed_cells<8>(out, n, from, width, marker);
    case 16: return put_fixed_cells<16>(out, n, from, width, marker);
    default: return put_fixed_cells<0>(out, n, from, width, marker);
  }
}

//! The key bytes of n present fixed-width cells: the column's position, the encoding's length 1 + width, its
//! tag and the value, at bytes[i], which it moves past them.
template <size_t W>
void put_fixed_key_bytes(char** bytes, size_t n, const uint8_t* from, size_t width, uint64_t position, char tag) {
  // The fixed part is 17 bytes: 8 for the position, 8 for the encoding length and 1 for the tag. A
  // 4-byte value thus advances its row's pointer by 21.
  const size_t w = W != 0 ? W : width;
  const uint64_t encoding = 1 + w;
  for (size_t i = 0; i < n; ++i) {
    char* p = bytes[i];
    std::memcpy(p, &position, 8);
    std::memcpy(p + 8, &encoding, 8);
    p[16] = tag;
    if constexpr (W != 0) {
      std::memcpy(p + 17, from + i * W, W);
    } else {
      copy_value_bytes(reinterpret_cast<uint8_t*>(p + 17), from + i * w, w);
    }
    bytes[i] = p + 17 + w;
  }
}

// Other widths take the general form with the same result; the cases only save time.
void put_fixed_key_bytes(char** bytes, size_t n, const uint8_t* from, size_t width, uint64_t position, char tag) {
  switch (width) {
    case 4: return put_fixed_key_bytes<4>(bytes, n, from, width, position, tag);
    case 8: return put_fixed_key_bytes<8>(bytes, n, from, width, position, tag);
    default: return put_fixed_key_bytes<0>(bytes, n, from, width, position, tag);
  }
}

}  // namespace

// Builds the records of a layout without nested columns. Since only a nested key makes records
// keep a display, there is no display part to size or write here. The sizing pass and the writing
// pass have to agree to the byte, because the writes go through bare pointers.
size_t DiffRowEncoder::encode_scalar_group(int64_t first, size_t n, uint64_t byte_cap, RowGroup& group,
                                           bool with_key_bytes, std::exception_ptr& failure) {
  // Sizes first, column by column (each column's kind is looked at once per group), then the records are
  // written column by column through one pointer per row.
  const DiffRowLayout& layout = layout_;
  size_t limit = n;  // the rows before the first that fails
  // Keeps the failure of the earliest row although columns are visited one after another. If one
  // column fails at row 7 and a later one at row 3, limit becomes 3 and the second error replaces
  // the first. A further failure at row 3 is ignored, so the column visited first wins, as in
  // encode_row.
  const auto fail_at = [&](size_t i, auto&& thrower) {
    if (i >= limit) return;
    limit = i;
    try {
      thrower();
    } catch (...) {
      failure = std::current_exception();
    }
  };
  size_t key_size[kGroupRows] = {};
  size_t key_bytes_size[kGroupRows] = {};
  size_t value_size[kGroupRows] = {};
  const size_t key_count = layout.key_positions_.size();
  for (size_t k = 0; k < key_count; ++k) {
    const size_t c = layout.key_positions_[k];
    const Column& column = layout.columns_[c];
    const LeafColumn& leaf = leaves_[c];
    // A column that cannot show or encode its values fails at its first present cell.
    if (column.kind == CellKind::Refused || layout.display_failures_[k]) {
      for (size_t i = 0; i < limit; ++i) {
        const int64_t row = first + static_cast<int64_t>(i);
        if (leaf.is_null(row)) continue;
        if (column.kind == CellKind::Refused) {
          fail_at(i, [&] { refuse(c, row); });
        } else {
          fail_at(i, [&] { std::rethrow_exception(layout.display_failures_[k]); });
        }
        break;
      }
    }
    const bool nulls = leaf.validity != nullptr;
    // Without nulls the sizes are the same for every row, so the cells need not be looked at.
    if (!nulls && column.kind == CellKind::Fixed) {
      for (size_t i = 0; i < limit; ++i) {
        key_size[i] += 1 + column.width;
        key_bytes_size[i] += 17 + column.width;
      }
      continue;
    }
    for (size_t i = 0; i < limit; ++i) {
      const int64_t row = first + static_cast<int64_t>(i);
      if (nulls && leaf.is_null(row)) {
        key_size[i] += 1;
        // A null still has a position, an encoding length of 1 and its zero byte.
        key_bytes_size[i] += 17;
        continue;
      }
      switch (column.kind) {
        case CellKind::Fixed:
          key_size[i] += 1 + column.width;
          key_bytes_size[i] += 17 + column.width;
          break;
        case CellKind::Boolean:
          key_size[i] += 2;
          key_bytes_size[i] += 18;
          break;
        case CellKind::Refused: break;  // present cells failed above
        default: {
          const size_t bytes = leaf.bytes_value(row).size();
          // Marker, varint length and bytes make the record's cell; the key bytes use fixed 8-byte
          // lengths instead, hence 25.
          key_size[i] += 1 + varint_size(bytes) + bytes;
          key_bytes_size[i] += 25 + bytes;
          break;
        }
      }
    }
  }
  const size_t bitmap = layout.value_bitmap_bytes();
  for (size_t c : layout.value_columns_) {
    const Column& column = layout.columns_[c];
    const LeafColumn& leaf = leaves_[c];
    const bool nulls = leaf.validity != nullptr;
    switch (column.kind) {
      case CellKind::Refused:
        for (size_t i = 0; i < limit; ++i) {
          const int64_t row = first + static_cast<int64_t>(i);
          if (!leaf.is_null(row)) {
            fail_at(i, [&] { refuse(c, row); });
            break;
          }
        }
        break;
      case CellKind::Fixed:
      case CellKind::Boolean: {
        const size_t width = column.kind == CellKind::Fixed ? column.width : 1;
        for (size_t i = 0; i < limit; ++i) {
          // A null adds nothing, being recorded in the bitmap, which is counted separately.
          if (!nulls || !leaf.is_null(first + static_cast<int64_t>(i))) value_size[i] += width;
        }
        break;
      }
      default:
        for (size_t i = 0; i < limit; ++i) {
          const int64_t row = first + static_cast<int64_t>(i);
          if (nulls && leaf.is_null(row)) continue;
          const size_t bytes = leaf.bytes_value(row).size();
          value_size[i] += varint_size(bytes) + bytes;
        }
        break;
    }
  }
  // The group ends after the row that brings its bytes to the cap; a failure past that row is met again when
  // the next group builds that row.
  size_t built = 0;
  size_t total = 0;
  for (; built < limit && total < byte_cap; ++built) {
    // Must stay equal to `body` below, which is written as the record's outer length.
    const size_t rest = varint_size(key_size[built]) + key_size[built] + bitmap + value_size[built];
    group.record_at[built] = total;
    total += varint_size(rest) + rest;
  }
  if (built < limit) failure = nullptr;
  group.record_at[built] = total;
  group.size = built;
  // The buffer only grows and is reused, so it may be longer than this group's records. Their end
  // is record_at[built], not the size of the buffer.
  if (group.records.size() < total) group.records.resize(total);

  char* key_at[kGroupRows];
  char* value_at[kGroupRows];
  char* bitmap_at[kGroupRows];
  // Pointers are taken after the buffer has reached its size. Both lengths are written now, and
  // each row gets one pointer to its key, one to its bitmap and one to its values.
  for (size_t i = 0; i < built; ++i) {
    char* p = group.records.data() + group.record_at[i];
    const size_t body = varint_size(key_size[i]) + key_size[i] + bitmap + value_size[i];
    p = put_varint(p, body);
    p = put_varint(p, key_size[i]);
    key_at[i] = p;
    bitmap_at[i] = p + key_size[i];
    // The bitmap must be cleared because the buffer still holds bytes of earlier groups, and the
    // loops below only set bits. Without value columns its size is 0 and the memset does nothing.
    if (bitmap == 1) {
      bitmap_at[i][0] = 0;
    } else {
      std::memset(bitmap_at[i], 0, bitmap);
    }
    value_at[i] = bitmap_at[i] + bitmap;
  }
  char* bytes_at[kGroupRows] = {};
  if (with_key_bytes) {
    lay_out_key_slots(group, built, key_bytes_size);
    for (size_t i = 0; i < built; ++i) bytes_at[i] = group.key_bytes.data() + group.key_at[i];
  }

  // Each row's pointer moves on by one cell per column, so the cells of a row end up side by side
  // in key order although they are written column by column.
  for (size_t k = 0; k < key_count; ++k) {
    const size_t c = layout.key_positions_[k];
    const Column& column = layout.columns_[c];
    const LeafColumn& leaf = leaves_[c];
    const uint64_t position = c;
    const char tag = static_cast<char>(column.tag);
    // With no nulls the values lie next to each other from `first` on, which is what the put_fixed
    // helpers rely on.
    if (leaf.validity == nullptr && column.kind == CellKind::Fixed) {
      const uint8_t* from = leaf.fixed_value(first);
      if (with_key_bytes) put_fixed_key_bytes(bytes_at, built, from, column.width, position, tag);
      put_fixed_cells(key_at, built, from, column.width, true);
      continue;
    }
    for (size_t i = 0; i < built; ++i) {
      const int64_t row = first + static_cast<int64_t>(i);
      char*& out = key_at[i];
      char*& bytes = bytes_at[i];
      if (with_key_bytes) {
        // Copies the word in the machine's own byte order, which has to be the order append_u64
        // writes, or the two encoding paths would give different key bytes.
        std::memcpy(bytes, &position, 8);
        bytes += 8;
      }
      if (leaf.is_null(row)) {
        *out++ = kNullCell;
        if (with_key_bytes) {
          const uint64_t one = 1;
          std::memcpy(bytes, &one, 8);
          bytes[8] = '\0';
          bytes += 9;
        }
        continue;
      }
      *out++ = kPresentCell;
      switch (column.kind) {
        case CellKind::Fixed: {
          const size_t width = column.width;
          copy_value_bytes(reinterpret_cast<uint8_t*>(out), leaf.fixed_value(row), width);
          if (with_key_bytes) {
            const uint64_t encoding = 1 + width;
            std::memcpy(bytes, &encoding, 8);
            bytes[8] = tag;
            copy_value_bytes(reinterpret_cast<uint8_t*>(bytes + 9), leaf.fixed_value(row), width);
            // Together with the 8 bytes of the position this makes the 17 + width counted in the
            // sizing pass.
            bytes += 9 + width;
          }
          out += width;
          break;
        }
        case CellKind::Boolean: {
          const char value = leaf.bool_value(row) ? '\1' : '\0';
          *out++ = value;
          if (with_key_bytes) {
            const uint64_t encoding = 2;
            std::memcpy(bytes, &encoding, 8);
            bytes[8] = tag;
            bytes[9] = value;
            bytes += 10;
          }
          break;
        }
        default: {
          const std::string_view value = leaf.bytes_value(row);
          out = put_varint(out, value.size());
          copy_value_bytes(reinterpret_cast<uint8_t*>(out), reinterpret_cast<const uint8_t*>(value.data()),
                           value.size());
          out += value.size();
          if (with_key_bytes) {
            const uint64_t size = value.size();
            const uint64_t encoding = 9 + size;
            std::memcpy(bytes, &encoding, 8);
            bytes[8] = tag;
            std::memcpy(bytes + 9, &size, 8);
            copy_value_bytes(reinterpret_cast<uint8_t*>(bytes + 17), reinterpret_cast<const uint8_t*>(value.data()),
                             size);
            // The position's 8 bytes and these 17 + size add up to the 25 + size reserved above.
            bytes += 17 + size;
          }
          break;
        }
      }
    }
  }
  for (size_t v = 0; v < layout.value_columns_.size(); ++v) {
    const size_t c = layout.value_columns_[v];
    const Column& column = layout.columns_[c];
    const LeafColumn& leaf = leaves_[c];
    // Value column v owns bit v % 8 of byte v / 8: for v = 10 that is byte 1 and the mask 4, the
    // same place encode_row and check_record use.
    const size_t byte = v / 8;
    const char bit = static_cast<char>(1 << (v % 8));
    if (column.kind == CellKind::Refused) {
      // Only nulls reach here: a present cell failed above.
      for (size_t i = 0; i < built; ++i) bitmap_at[i][byte] = static_cast<char>(bitmap_at[i][byte] | bit);
      continue;
    }
    // The bits of this column stay clear as the bitmap was zeroed, and the cells go in without a
    // marker.
    if (leaf.validity == nullptr && column.kind == CellKind::Fixed) {
      put_fixed_cells(value_at, built, leaf.fixed_value(first), column.width, false);
      continue;
    }
    const bool nulls = leaf.validity != nullptr;
    for (size_t i = 0; i < built; ++i) {
      const int64_t row = first + static_cast<int64_t>(i);
      if (nulls && leaf.is_null(row)) {
        bitmap_at[i][byte] = static_cast<char>(bitmap_at[i][byte] | bit);
        continue;
      }
      char*& out = value_at[i];
      switch (column.kind) {
        case CellKind::Fixed:
          copy_value_bytes(reinterpret_cast<uint8_t*>(out), leaf.fixed_value(row), column.width);
          out += column.width;
          break;
        case CellKind::Boolean: *out++ = leaf.bool_value(row) ? '\1' : '\0'; break;
        default: {
          const std::string_view value = leaf.bytes_value(row);
          out = put_varint(out, value.size());
          copy_value_bytes(reinterpret_cast<uint8_t*>(out), reinterpret_cast<const uint8_t*>(value.data()),
                           value.size());
          out += value.size();
          break;
        }
      }
    }
  }
  // By now each key pointer has reached its row's bitmap and each value pointer the end of its
  // record. A change to a cell's form in one pass but not the other would break this and overwrite
  // neighbouring data.
  return built;
}

}  // namespace qv
