// The Arrow import on C structures decoded from the input: a schema tree (format strings from a table of every
// Arrow type or raw bytes, names, flags, metadata, child counts, dictionaries), then, when it imports, a record
// batch for it (lengths, offsets, null counts, buffer counts and contents, children). A batch that validates is
// then read whole: every cell encoded and displayed, and the batch fingerprinted.
//
// The C interface carries no buffer sizes, so the producer is trusted to have allocated what the layout implies.
// This producer keeps that promise and no more: every buffer is a separate allocation of exactly the size the
// Arrow columnar format gives for the array's type, length and offset (and, for variable-size data, for the
// offsets it wrote), so that any read beyond it is one the sanitizer reports.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "arrow/array_view.h"
#include "arrow/c_abi.h"
#include "arrow/data_type.h"
#include "arrow/record_batch.h"
#include "arrow/schema_import.h"
#include "arrow/value_display.h"
#include "base/error.h"
#include "encoding/cell_encoding.h"
#include "encoding/fingerprint_v1.h"
#include "encoding/fingerprint_v2.h"
#include "fuzz_input.h"

namespace {

using namespace qv::arrow;
using qv::fuzz::FuzzInput;

constexpr int64_t kMaxSlots = 4096;         // longest array this producer builds
constexpr int64_t kMaxDataBytes = 1 << 16;  // largest variable-size data buffer it allocates
constexpr int kMaxSchemaNodes = 96;
constexpr int kMaxArrayNodes = 256;

// Formats of every type (and a few near misses); index 0xFF of the table byte means raw format bytes.
constexpr const char* kFormats[] = {
    "n",      "b",         "c",          "C",         "s",        "S",        "i",       "I",       "l",
    "L",      "e",         "f",          "g",         "z",        "Z",        "u",       "U",       "vz",
    "vu",     "w:3",       "w:0",        "d:9,2",     "d:38,10",  "d:5,-3",   "d:9,2,32", "d:18,4,64",
    "d:76,20,256", "d:38,40", "tdD",     "tdm",       "tts",      "ttm",      "ttu",     "ttn",     "tss:",
    "tsm:UTC", "tsu:+05:30", "tsn:Europe/Paris", "tsu:Not/AZone", "tss:-0800", "tDs", "tDm", "tDu", "tDn",
    "tiM",    "tiD",       "tin",        "+l",        "+L",       "+vl",      "+vL",     "+w:2",    "+w:0",
    "+s",     "+m",        "+us:0,1",    "+ud:0,1",   "+ud:5,127", "+us:3",   "+r",      "d:38,0,128", "+s",
};
constexpr size_t kFormatCount = sizeof(kFormats) / sizeof(kFormats[0]);
constexpr const char* kIndexFormats[] = {"c", "C", "s", "S", "i", "I", "l", "L"};
constexpr const char* kRunEndFormats[] = {"s", "i", "l"};

void release_schema(ArrowSchema* schema) { schema->release = nullptr; }
void release_array(ArrowArray* array) { array->release = nullptr; }

// Everything one input builds; freed together once the input is done.
struct Arena {
  std::deque<ArrowSchema> schemas;
  std::deque<ArrowArray> arrays;
  std::deque<std::string> texts;
  std::vector<std::unique_ptr<uint8_t[]>> buffers;
  std::vector<std::unique_ptr<const void*[]>> buffer_lists;
  std::vector<std::unique_ptr<ArrowSchema*[]>> schema_lists;
  std::vector<std::unique_ptr<ArrowArray*[]>> array_lists;
  int schema_nodes = 0;
  int array_nodes = 0;

  uint8_t* buffer(size_t size) {
    buffers.emplace_back(new uint8_t[size]);
    return buffers.back().get();
  }
  const char* text(std::string value) {
    texts.push_back(std::move(value));
    return texts.back().c_str();
  }
};

// The producer gives up on inputs whose layout would need more memory than it is willing to allocate.
struct TooLarge {};

// ---- schemas ----------------------------------------------------------------------------------------------

// The metadata encoding, exactly as long as the counts and lengths it states (a negative one ends it).
const char* build_metadata(FuzzInput& in, Arena& arena) {
  std::string encoded;
  auto put = [&](int32_t value) { encoded.append(reinterpret_cast<const char*>(&value), 4); };
  // Exactly `n` bytes, the input's then zeros: the buffer holds what its lengths claim, and nothing more.
  auto append_exact = [&](int32_t n) {
    const size_t mark = encoded.size();
    encoded.append(in.bytes(static_cast<size_t>(n)));
    encoded.resize(mark + static_cast<size_t>(n), '\0');
  };
  const int32_t count = static_cast<int8_t>(in.u8()) % 4;
  put(count);
  for (int32_t entry = 0; entry < count; ++entry) {
    const int32_t key_length = static_cast<int8_t>(in.u8()) % 8;
    put(key_length);
    if (key_length < 0) break;
    append_exact(key_length);
    const int32_t value_length = static_cast<int8_t>(in.u8()) % 8;
    put(value_length);
    if (value_length < 0) break;
    append_exact(value_length);
  }
  uint8_t* bytes = arena.buffer(encoded.size());
  std::memcpy(bytes, encoded.data(), encoded.size());
  return reinterpret_cast<const char*>(bytes);
}

ArrowSchema* build_schema(FuzzInput& in, Arena& arena, int depth);

// Up to 7 bytes of the input. The import refuses a name that is not UTF-8, so most names are kept to ASCII (those
// whose first byte is even) so that trees of several named fields still import; the others reach the refusal.
std::string field_name(FuzzInput& in) {
  std::string name(in.bytes(in.u8() % 8));
  if (!name.empty() && (name[0] & 1) == 0) {
    for (char& c : name) c = static_cast<char>(c & 0x7F);
  }
  return name;
}

ArrowSchema** build_children(FuzzInput& in, Arena& arena, int64_t count, int depth) {
  if (count == 0) return nullptr;
  arena.schema_lists.emplace_back(new ArrowSchema*[static_cast<size_t>(count)]);
  ArrowSchema** list = arena.schema_lists.back().get();
  for (int64_t k = 0; k < count; ++k) list[k] = build_schema(in, arena, depth + 1);
  return list;
}

ArrowSchema* build_schema_with(FuzzInput& in, Arena& arena, int depth, std::string format) {
  arena.schemas.emplace_back();
  ArrowSchema& schema = arena.schemas.back();
  ++arena.schema_nodes;
  const uint8_t shape = in.u8();
  schema.format = arena.text(format);
  schema.name = (shape & 1) != 0 ? arena.text(field_name(in)) : "f";
  schema.flags = (shape >> 1) & 7;
  schema.metadata = (shape & 0x10) != 0 ? build_metadata(in, arena) : nullptr;
  schema.release = release_schema;
  schema.private_data = nullptr;
  schema.dictionary = nullptr;

  // The child count the format implies, unless the input asks for another one.
  int64_t children = 0;
  if (format == "+l" || format == "+L" || format == "+vl" || format == "+vL" || format.starts_with("+w:") ||
      format == "+m") {
    children = 1;
  } else if (format == "+r") {
    children = 2;
  } else if (format == "+s") {
    children = in.u8() % 4;
  } else if (format.starts_with("+u")) {
    children = 1 + static_cast<int64_t>(std::count(format.begin(), format.end(), ','));
  }
  if ((shape & 0x20) != 0) children = in.u8() % 4;
  const bool too_deep = arena.schema_nodes > kMaxSchemaNodes;
  if (too_deep) children = 0;
  schema.n_children = children;
  if (children > 0 && format == "+m" && (shape & 0x20) == 0) {
    // Map entries: a struct of a key and a value, so that valid maps are reached.
    arena.schema_lists.emplace_back(new ArrowSchema*[1]);
    schema.children = arena.schema_lists.back().get();
    ArrowSchema* entries = build_schema_with(in, arena, depth + 1, "+s");
    entries->n_children = 2;
    entries->children = build_children(in, arena, 2, depth + 1);
    schema.children[0] = entries;
  } else if (children > 0 && format == "+r" && (shape & 0x20) == 0) {
    arena.schema_lists.emplace_back(new ArrowSchema*[2]);
    schema.children = arena.schema_lists.back().get();
    schema.children[0] = build_schema_with(in, arena, depth + 1, kRunEndFormats[in.u8() % 3]);
    schema.children[0]->n_children = 0;
    schema.children[1] = build_schema(in, arena, depth + 1);
  } else {
    schema.children = build_children(in, arena, children, depth);
  }
  if ((shape & 0x40) != 0 && !too_deep) schema.dictionary = build_schema(in, arena, depth + 1);
  if ((shape & 0x80) != 0) schema.release = nullptr;  // a released structure in the tree
  return &schema;
}

ArrowSchema* build_schema(FuzzInput& in, Arena& arena, int depth) {
  const uint8_t pick = in.u8();
  std::string format;
  if (pick == 0xFF) {
    format = std::string(in.bytes(in.u8() % 24));
    format.erase(std::find(format.begin(), format.end(), '\0'), format.end());
  } else if (pick >= 0xF0) {
    format = kIndexFormats[pick % 8];  // a dictionary's index type, usually
  } else {
    format = kFormats[pick % kFormatCount];
  }
  // A long chain of single-child lists reaches the nesting limit; everything else stays small.
  if (arena.schema_nodes > kMaxSchemaNodes && format.starts_with("+")) format = "n";
  return build_schema_with(in, arena, depth, format);
}

// ---- arrays -----------------------------------------------------------------------------------------------

int64_t fixed_width(const DataType& type) {
  switch (type.id) {
    case TypeId::Int8: case TypeId::UInt8: return 1;
    case TypeId::Int16: case TypeId::UInt16: case TypeId::Float16: return 2;
    case TypeId::Int32: case TypeId::UInt32: case TypeId::Float32: case TypeId::Date32: case TypeId::Time32:
    case TypeId::Decimal32:
      return 4;
    case TypeId::Int64: case TypeId::UInt64: case TypeId::Float64: case TypeId::Date64: case TypeId::Time64:
    case TypeId::Timestamp: case TypeId::Duration: case TypeId::Decimal64:
      return 8;
    case TypeId::Decimal128: return 16;
    case TypeId::Decimal256: return 32;
    case TypeId::Interval:
      return type.interval_unit == IntervalUnit::YearMonth ? 4 : type.interval_unit == IntervalUnit::DayTime ? 8 : 16;
    case TypeId::FixedSizeBinary: return type.width;
    default: return 0;
  }
}

int64_t index_width(TypeId id) {
  switch (id) {
    case TypeId::Int8: case TypeId::UInt8: return 1;
    case TypeId::Int16: case TypeId::UInt16: return 2;
    case TypeId::Int32: case TypeId::UInt32: return 4;
    default: return 8;
  }
}

class ArrayBuilder {
 public:
  ArrayBuilder(FuzzInput& in, Arena& arena) : in_(in), arena_(arena) {}

  ArrowArray* root(const Schema& schema) {
    ArrowArray& a = new_array();
    const uint8_t shape = in_.u8();
    a.length = in_.u8() % 33;
    a.offset = (shape & 1) != 0 ? in_.u8() % 9 : 0;
    a.null_count = (shape & 2) != 0 ? static_cast<int8_t>(in_.u8()) : 0;
    const int64_t end = a.offset + a.length;
    a.n_buffers = (shape & 4) != 0 ? 0 : 1;
    if (a.n_buffers == 1) {
      const void** list = buffer_list(1);
      list[0] = (shape & 8) != 0 ? bitmap(end) : nullptr;
      a.buffers = list;
    }
    a.n_children = static_cast<int64_t>(schema.fields.size());
    if ((shape & 0x10) != 0) a.n_children = in_.u8() % 4;
    a.children = child_list(a.n_children);
    for (int64_t k = 0; k < a.n_children; ++k) {
      const DataType& type = k < static_cast<int64_t>(schema.fields.size()) ? schema.fields[k].type : null_type_;
      a.children[k] = build(type, end);
    }
    return &a;
  }

 private:
  ArrowArray& new_array() {
    arena_.arrays.emplace_back();
    ArrowArray& a = arena_.arrays.back();
    std::memset(&a, 0, sizeof a);
    a.release = release_array;
    ++arena_.array_nodes;
    return a;
  }
  const void** buffer_list(int64_t count) {
    arena_.buffer_lists.emplace_back(new const void*[static_cast<size_t>(std::max<int64_t>(count, 1))]);
    return arena_.buffer_lists.back().get();
  }
  ArrowArray** child_list(int64_t count) {
    if (count == 0) return nullptr;
    arena_.array_lists.emplace_back(new ArrowArray*[static_cast<size_t>(count)]);
    return arena_.array_lists.back().get();
  }

  // A buffer of exactly `size` bytes from the input.
  uint8_t* raw(int64_t size) {
    if (size < 0 || size > kMaxDataBytes * 4) throw TooLarge{};
    uint8_t* bytes = arena_.buffer(static_cast<size_t>(size));
    in_.fill(bytes, static_cast<size_t>(size));
    return bytes;
  }
  const uint8_t* bitmap(int64_t slots) { return raw((slots + 7) / 8); }

  // `count` integers of type T: raw bits, small values, or non-decreasing from a small start.
  template <class T>
  T* integers(int64_t count, int64_t* largest = nullptr) {
    if (count < 0 || count > kMaxSlots + 1) throw TooLarge{};
    auto* out = reinterpret_cast<T*>(arena_.buffer(static_cast<size_t>(count) * sizeof(T)));
    const uint8_t mode = in_.u8() % 4;
    int64_t running = in_.u8() % 4;
    int64_t high = 0;
    for (int64_t k = 0; k < count; ++k) {
      T value;
      if (mode == 0) {
        in_.fill(&value, sizeof value);
      } else if (mode == 1) {
        value = static_cast<T>(in_.u8() % 16);
      } else {
        running += in_.u8() % (mode == 2 ? 4 : 16);
        value = static_cast<T>(running);
      }
      std::memcpy(out + k, &value, sizeof value);
      high = std::max<int64_t>(high, static_cast<int64_t>(value));
    }
    if (largest != nullptr) *largest = high;
    return out;
  }

  // The hint is often a value the input wrote (a list's largest offset), so it may be anything up to the
  // largest int64: the arithmetic saturates and the size check below refuses what is too long.
  int64_t pick_length(uint8_t shape, int64_t hint) {
    int64_t length;
    switch (shape & 3) {
      case 0: length = hint; break;
      case 1: length = qv::fuzz::saturating_add(hint, in_.u8() % 3); break;
      case 2: length = hint > 0 ? hint - 1 : 0; break;
      default: length = in_.u8() % 17; break;
    }
    if (length > kMaxSlots) throw TooLarge{};
    return length;
  }

  ArrowArray* build(const DataType& type, int64_t hint) {
    ArrowArray& a = new_array();
    if (arena_.array_nodes > kMaxArrayNodes) throw TooLarge{};
    const uint8_t shape = in_.u8();
    a.length = pick_length(shape, hint);
    a.offset = (shape & 4) != 0 ? in_.u8() % 9 : 0;
    a.null_count = (shape & 8) != 0 ? static_cast<int8_t>(in_.u8()) : -1;
    const bool absent_validity = (shape & 0x10) != 0;
    const bool wrong_buffers = (shape & 0x20) != 0 && (in_.u8() & 7) == 0;
    const int64_t end = a.offset + a.length;
    if (end > kMaxSlots) throw TooLarge{};

    std::vector<const void*> buffers;
    std::vector<ArrowArray*> children;
    const void* validity = absent_validity ? nullptr : bitmap(end);
    switch (type.id) {
      case TypeId::Null:
        if ((shape & 0x40) != 0) buffers = {nullptr};
        break;
      case TypeId::Boolean:
        buffers = {validity, bitmap(end)};
        break;
      case TypeId::Binary: case TypeId::Utf8:
        buffers = variable<int32_t>(validity, end);
        break;
      case TypeId::LargeBinary: case TypeId::LargeUtf8:
        buffers = variable<int64_t>(validity, end);
        break;
      case TypeId::BinaryView: case TypeId::Utf8View:
        buffers = views(validity, end);
        break;
      case TypeId::List: case TypeId::Map: {
        int64_t largest = 0;
        buffers = {validity, integers<int32_t>(end + 1, &largest)};
        children = {build(type.children[0].type, largest)};
        break;
      }
      case TypeId::LargeList: {
        int64_t largest = 0;
        buffers = {validity, integers<int64_t>(end + 1, &largest)};
        children = {build(type.children[0].type, largest)};
        break;
      }
      case TypeId::ListView: case TypeId::LargeListView: {
        int64_t offsets_high = 0;
        int64_t sizes_high = 0;
        const bool wide = type.id == TypeId::LargeListView;
        const void* offsets = wide ? static_cast<const void*>(integers<int64_t>(end, &offsets_high))
                                   : static_cast<const void*>(integers<int32_t>(end, &offsets_high));
        const void* sizes = wide ? static_cast<const void*>(integers<int64_t>(end, &sizes_high))
                                 : static_cast<const void*>(integers<int32_t>(end, &sizes_high));
        buffers = {validity, offsets, sizes};
        // Both maxima are clamped first: raw offsets and sizes may be anywhere in their type's range.
        const int64_t reach = std::min(offsets_high, kMaxSlots) + std::min(sizes_high, kMaxSlots);
        children = {build(type.children[0].type, std::min(reach, kMaxSlots))};
        break;
      }
      case TypeId::FixedSizeList: {
        const int64_t slots = qv::fuzz::saturating_mul(end, type.width);
        if (type.width > kMaxSlots || slots > kMaxSlots) throw TooLarge{};
        buffers = {validity};
        children = {build(type.children[0].type, slots)};
        break;
      }
      case TypeId::Struct:
        buffers = {validity};
        for (const Field& child : type.children) children.push_back(build(child.type, end));
        break;
      case TypeId::Union: {
        auto* ids = arena_.buffer(static_cast<size_t>(end));
        for (int64_t k = 0; k < end; ++k) {
          const uint8_t choice = in_.u8();
          ids[k] = type.union_type_ids.empty() || choice >= 0xF0
                       ? choice
                       : static_cast<uint8_t>(type.union_type_ids[choice % type.union_type_ids.size()]);
        }
        if (type.union_mode == UnionMode::Dense) {
          buffers = {ids, integers<int32_t>(end)};
          for (const Field& child : type.children) children.push_back(build(child.type, in_.u8() % 9));
        } else {
          buffers = {ids};
          for (const Field& child : type.children) children.push_back(build(child.type, end));
        }
        break;
      }
      case TypeId::Dictionary: {
        DataType index_type;
        index_type.id = type.index_type;
        const int64_t width = index_width(type.index_type);
        const void* indices = width == 1 ? static_cast<const void*>(integers<uint8_t>(end))
                              : width == 2 ? static_cast<const void*>(integers<uint16_t>(end))
                              : width == 4 ? static_cast<const void*>(integers<uint32_t>(end))
                                           : static_cast<const void*>(integers<uint64_t>(end));
        buffers = {validity, indices};
        a.dictionary = build(*type.dictionary, in_.u8() % 17);
        break;
      }
      case TypeId::RunEndEncoded: {
        const int64_t runs = in_.u8() % 9;
        children = {build(type.children[0].type, runs), build(type.children[1].type, runs)};
        break;
      }
      default: {
        const int64_t width = fixed_width(type);
        if (width > kMaxDataBytes || qv::fuzz::saturating_mul(end, width) > kMaxDataBytes * 4) throw TooLarge{};
        buffers = {validity, raw(end * width)};
        break;
      }
    }
    if (wrong_buffers) {
      // A view array's last buffer holds the sizes of the n_buffers - 3 before it, so a producer that states
      // another count gives a sizes buffer of another length; only the counts below 3 stay within the promise.
      const bool views = type.id == TypeId::BinaryView || type.id == TypeId::Utf8View;
      buffers.resize(in_.u8() % (views ? 3 : 5), nullptr);
    }
    a.n_buffers = static_cast<int64_t>(buffers.size());
    if (!buffers.empty()) {
      const void** list = buffer_list(a.n_buffers);
      std::copy(buffers.begin(), buffers.end(), list);
      a.buffers = list;
    }
    a.n_children = static_cast<int64_t>(children.size());
    if ((shape & 0x80) != 0 && (in_.u8() & 7) == 0) a.n_children = std::min<int64_t>(a.n_children, in_.u8() % 3);
    a.children = child_list(static_cast<int64_t>(children.size()));
    std::copy(children.begin(), children.end(), a.children);
    return &a;
  }

  template <class OffsetT>
  std::vector<const void*> variable(const void* validity, int64_t end) {
    int64_t largest = 0;
    const OffsetT* offsets = integers<OffsetT>(end + 1, &largest);
    // The data buffer holds every byte an offset of this array points below.
    int64_t data_bytes = 0;
    for (int64_t k = 0; k <= end; ++k) data_bytes = std::max<int64_t>(data_bytes, static_cast<int64_t>(offsets[k]));
    if (data_bytes > kMaxDataBytes) throw TooLarge{};
    const bool absent_data = data_bytes == 0 && (in_.u8() & 1) != 0;
    return {validity, offsets, absent_data ? nullptr : raw(data_bytes)};
  }

  std::vector<const void*> views(const void* validity, int64_t end) {
    const int64_t variadic = in_.u8() % 3;
    std::vector<int64_t> sizes(static_cast<size_t>(variadic));
    std::vector<const uint8_t*> data(static_cast<size_t>(variadic));
    for (int64_t k = 0; k < variadic; ++k) {
      sizes[k] = static_cast<int8_t>(in_.u8());
      if (sizes[k] < -100) sizes[k] = -1;  // a negative size now and then
      else if (sizes[k] < 0) sizes[k] = -sizes[k];
      data[k] = raw(std::max<int64_t>(sizes[k], 0));
    }
    uint8_t* entries = arena_.buffer(static_cast<size_t>(end) * 16);
    for (int64_t slot = 0; slot < end; ++slot) {
      uint8_t* entry = entries + slot * 16;
      const uint8_t pick = in_.u8();
      int32_t length = pick < 0xF8 ? pick % 32 : static_cast<int32_t>(in_.u32());
      std::memcpy(entry, &length, 4);
      if (length <= 12) {
        in_.fill(entry + 4, 12);
        continue;
      }
      const int32_t buffer_index = static_cast<int32_t>(in_.u8() % (variadic + 1));
      const int32_t offset = in_.u8() % 64;
      std::memcpy(entry + 8, &buffer_index, 4);
      std::memcpy(entry + 12, &offset, 4);
      // The prefix usually matches the data, so that the checks behind it are reached.
      if (buffer_index < variadic && offset + 4 <= sizes[buffer_index] && (pick & 1) == 0) {
        std::memcpy(entry + 4, data[buffer_index] + offset, 4);
      } else {
        in_.fill(entry + 4, 4);
      }
    }
    auto* size_buffer = reinterpret_cast<int64_t*>(arena_.buffer(static_cast<size_t>(variadic) * 8));
    std::copy(sizes.begin(), sizes.end(), size_buffer);
    std::vector<const void*> out = {validity, entries};
    for (const uint8_t* bytes : data) out.push_back(bytes);
    out.push_back(size_buffer);
    return out;
  }

  FuzzInput& in_;
  Arena& arena_;
  DataType null_type_;
};

// Null slots counted straight from the bitmap.
int64_t bitmap_nulls(const uint8_t* bits, int64_t offset, int64_t length) {
  int64_t nulls = 0;
  for (int64_t k = 0; k < length; ++k) nulls += ((bits[(offset + k) / 8] >> ((offset + k) % 8)) & 1) == 0;
  return nulls;
}

void read_whole_batch(const RecordBatch& batch) {
  for (int64_t column = 0; column < batch.num_columns(); ++column) {
    const ArrayView view = batch.column(column);
    if (view.type().id != TypeId::Null && view.validity() != nullptr &&
        view.null_count() != bitmap_nulls(view.validity(), view.offset(), view.length())) {
      qv::fuzz::property_failed("a null count that is not the bitmap's");
    }
    std::optional<ValueDisplay> display;
    try {
      display.emplace(view.type());
    } catch (const qv::EngineError&) {
    }
    std::string text;
    for (int64_t row = 0; row < view.length(); ++row) {
      try {
        (void)qv::encode_cell(view, row);
      } catch (const qv::EngineError&) {
      }
      if (!display || !view.is_valid_unchecked(row)) continue;
      try {
        text.clear();
        display->append(text, view, row);
      } catch (const qv::EngineError&) {
      }
    }
  }
  try {
    qv::FingerprintStateV2 state = qv::start_fingerprint_v2(batch.schema());
    qv::fingerprint_batch_v2(state, batch);
    (void)qv::finish_fingerprint_v2(std::move(state));
  } catch (const qv::EngineError&) {
  }
  try {
    qv::Blake3Hasher hasher = qv::start_fingerprint_v1(batch.schema());
    for (int64_t column = 0; column < batch.num_columns(); ++column) {
      const ArrayView view = batch.column(column);
      for (int64_t row = 0; row < view.length(); ++row) qv::hash_cell_v1(hasher, column, view, row);
    }
  } catch (const qv::EngineError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // QV_FUZZ_VERBOSE=1 says what became of each input (for writing seeds).
  static const bool verbose = std::getenv("QV_FUZZ_VERBOSE") != nullptr;
  FuzzInput in(data, size);
  Arena arena;
  ArrowSchema root_schema{};
  root_schema.format = (in.u8() & 0x3F) == 0 ? "+l" : "+s";
  root_schema.name = "";
  root_schema.n_children = in.u8() % 4;
  root_schema.children = build_children(in, arena, root_schema.n_children, 0);
  root_schema.release = release_schema;
  std::shared_ptr<const Schema> schema;
  try {
    schema = std::make_shared<const Schema>(import_schema(root_schema));
  } catch (const qv::EngineError& error) {
    if (verbose) std::fprintf(stderr, "schema refused: %s\n", qv::error_message(error).c_str());
    return 0;
  }
  ArrowArray* root = nullptr;
  try {
    root = ArrayBuilder(in, arena).root(*schema);
  } catch (const TooLarge&) {
    return 0;
  }
  try {
    const RecordBatch batch = RecordBatch::import(schema, root, 0);
    if (verbose) std::fprintf(stderr, "batch of %lld rows imported\n", static_cast<long long>(batch.num_rows()));
    read_whole_batch(batch);
  } catch (const qv::EngineError& error) {
    if (verbose) std::fprintf(stderr, "batch refused: %s\n", qv::error_message(error).c_str());
  }
  return 0;
}
