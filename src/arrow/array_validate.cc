/*
 * Walks an Arrow C data interface array side by side with its DataType and throws an import error
 * at the first mismatch, naming the path, the batch and, where one is known, the row. Each node
 * has its lengths, buffer count and children checked before its buffers are read. It then hands
 * each child the range of child slots it uses, or the whole child where no single range is known.
 * The walk also writes: null_count is replaced by the counted value, and later steps rely on that,
 * so a child is walked before its parent reads the child's null_count. The interface carries no
 * buffer sizes, so a buffer is checked for presence, not for its length.
 */
#include "arrow/array_validate.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <type_traits>
#include <limits>
#include <string_view>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "arrow/bits.h"
#include "arrow/display_text.h"
#include "arrow/import_error.h"
#include "base/checked.h"
#include "base/prefetch.h"
#include "text/utf8.h"

namespace qv::arrow {
namespace {

constexpr std::string_view kOperation = "import array";
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kBlock = 1024;  // slots per block of the branch-free loops

// The index counts elements of T, not bytes. Copying with memcpy lets the base have any alignment,
// which a cast to a T pointer would not.
template <class T>
T load(const void* base, int64_t index) {
  T value;
  std::memcpy(&value, static_cast<const uint8_t*>(base) + index * static_cast<int64_t>(sizeof(T)), sizeof value);
  return value;
}

std::string num(int64_t value) { return std::to_string(value); }

// Whether any of the n + 1 offsets at `offsets` is below the one before it: a cache line (16 int32 or 8 int64
// offsets) at a time, then four at a time for int32.
template <class OffsetT>
bool any_decreasing(const uint8_t* offsets, int64_t n) {
  // k counts the comparisons already made. The loops below take over from one another at k, so
  // each pair of neighbours is compared once whichever of them are compiled in.
  int64_t k = 0;
  bool decreasing = false;
#if defined(__SSE2__)
  if constexpr (sizeof(OffsetT) == 4) {
    __m128i below = _mm_setzero_si128();
    // Compares offsets at to at + 3 with offsets at + 1 to at + 4, the same buffer read one
    // element later. With at + 4 <= n the last element read is offset n, which exists because n
    // comparisons need n + 1 offsets. A lane of below turns to all ones where an offset drops and
    // stays so.
    auto compare4 = [&](int64_t at) {
      const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(offsets + at * 4));
      const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(offsets + at * 4 + 4));
      below = _mm_or_si128(below, _mm_cmplt_epi32(next, here));
    };
    for (; k + 16 <= n; k += 16) {
      // A hint 2 KiB ahead: the hardware prefetcher alone leaves this loop waiting on memory, and stops at
      // every page boundary. The line may lie past the buffer's end: prefetch_line_past forms its address.
      prefetch_line_past(offsets, k * 4 + 2048);
      compare4(k), compare4(k + 4), compare4(k + 8), compare4(k + 12);
    }
    for (; k + 4 <= n; k += 4) compare4(k);
    decreasing = _mm_movemask_epi8(below) != 0;
  }
#endif
  // SSE2 has no 64-bit integer comparison, so int64 offsets are compared one by one, in blocks of
  // eight that carry one prefetch each.
  if constexpr (sizeof(OffsetT) == 8) {
    for (; k + 8 <= n; k += 8) {
      prefetch_line_past(offsets, k * 8 + 2048);
      for (int64_t j = k; j < k + 8; ++j) decreasing |= load<OffsetT>(offsets, j + 1) < load<OffsetT>(offsets, j);
    }
  }
  // Takes what the blocks left over. With n = 23 int32 offsets under SSE2, 16 comparisons go to
  // the first loop, 4 to the second and 3 to this one; without SSE2 all 23 int32 comparisons
  // happen here.
  for (; k < n; ++k) decreasing |= load<OffsetT>(offsets, k + 1) < load<OffsetT>(offsets, k);
  return decreasing;
}

// Keeps only the place that messages name, and changes nothing in the arrays but null_count. A
// failure throws with path_ still extended, so an instance is not meant to be used again after
// one.
class Validator {
 public:
  Validator(std::string path, int64_t batch) : path_(std::move(path)), batch_(batch) {}

  // The root is a struct whose fields are the columns, but it may not hold nulls. Its offset
  // applies to the columns on top of their own: with a root offset of 2, a length of 3 and a
  // column offset of 5, the rows are column slots 2 to 4, which lie at positions 7 to 9 of the
  // column's buffers.
  void batch_root(const Schema& schema, ArrowArray& a) {
    basic_shape(a);
    // Producers export the root struct with one (absent) validity buffer; none is tolerated too.
    if (a.n_buffers != 0 && a.n_buffers != 1) fail("0 or 1 buffers for a record batch", num(a.n_buffers));
    if (a.n_buffers > 0 && a.buffers == nullptr) fail("a buffer list", "NULL");
    expect_children(a, static_cast<int64_t>(schema.fields.size()));
    if (a.dictionary != nullptr) fail("a record batch without a dictionary", "a dictionary");
    const int64_t end = a.offset + a.length;
    // A bitmap, when there is one, decides by itself and the claimed null_count is not compared
    // with it. Without one only a positive claim is refused, so -1, meaning not computed, passes.
    if (a.n_buffers == 1 && a.buffers[0] != nullptr && a.length > 0) {
      const int64_t nulls = a.length - count_set_bits(static_cast<const uint8_t*>(a.buffers[0]), a.offset, a.length);
      if (nulls != 0) fail("a record batch without top-level nulls", num(nulls) + " null rows");
    } else if (a.null_count > 0) {
      fail("a record batch without top-level nulls", "a null count of " + num(a.null_count));
    }
    // Replaces a possible -1, so that readers find a computed count.
    a.null_count = 0;
    for (size_t field_idx = 0; field_idx < schema.fields.size(); ++field_idx) {
      const Field& field = schema.fields[field_idx];
      // Each column starts a fresh path, so messages about the root above this loop see the path
      // as the caller gave it.
      path_.clear();
      append_path_step(path_, field.name);
      ArrowArray& child = *a.children[field_idx];
      basic_shape(child);
      // A column may be longer than the batch needs, but it must reach the root's offset plus
      // length, since node takes the range it is given as lying inside the column.
      if (child.length < end) {
        fail("a column of at least " + num(end) + " rows", num(child.length) + " rows");
      }
      node(field.type, child, a.offset, a.length);
    }
  }

  //! The whole of `a`, its length checked first.
  void whole(const DataType& type, ArrowArray& a) {
    basic_shape(a);
    node(type, a, 0, a.length);
  }

  // Slots [begin, begin + count) of `a` (0 <= begin <= begin + count <= a.length, basic_shape done): the
  // structure, buffer presence and null count of the whole array, then offsets, text, views, indices and
  // type ids over those slots only, then each child over the child slots they use. Producers export a
  // sliced batch with its nested children whole, so checking the children whole would cost every batch the
  // whole column; readers touch a child only through its parent's slots, which is what is checked here.
  void node(const DataType& type, ArrowArray& a, int64_t begin, int64_t count) {
    // Positions are counted from the start of the buffers, so the presence checks below ask for
    // what the whole array needs even when only a few of its slots are in the range.
    const int64_t end = a.offset + a.length;
    // Must come before validity and the switch, which index a.buffers without looking at n_buffers
    // again.
    buffer_count(type, a);
    expect_children(a, type.id == TypeId::Dictionary ? 0 : static_cast<int64_t>(type.children.size()));
    if ((type.id == TypeId::Dictionary) != (a.dictionary != nullptr)) {
      fail(type.id == TypeId::Dictionary ? "a dictionary array" : "no dictionary array",
           a.dictionary != nullptr ? "one" : "none");
    }
    if (a.dictionary != nullptr && a.dictionary->release == nullptr) fail("a live dictionary", "a released one");

    // The checks below rely on the children's lengths; indices may point anywhere in a dictionary.
    for (size_t child_idx = 0; child_idx < type.children.size(); ++child_idx) {
      // The path is extended for the child and cut back to this mark afterwards, so each sibling
      // starts from the parent's path.
      const size_t mark = path_.size();
      append_path_step(path_, type.children[child_idx].name);
      basic_shape(*a.children[child_idx]);
      path_.resize(mark);
    }
    if (type.id == TypeId::Dictionary) {
      const size_t mark = path_.size();
      path_ += ".<dictionary>";
      // The dictionary is checked in full, whatever the range of index slots, before
      // dictionary_indices compares the indices with its length.
      whole(*type.dictionary, *a.dictionary);
      path_.resize(mark);
    }

    // Settles null_count before the switch, because bitmap_nulls answers from it when the range is
    // the whole array.
    validity(type, a);

    switch (type.id) {
      case TypeId::Null:
        return;
      case TypeId::Boolean:
        require_buffer(a, 1, (end + 7) / 8);
        return;
      case TypeId::Binary:
      case TypeId::Utf8:
        binary<int32_t>(a, type.id == TypeId::Utf8, begin, count);
        return;
      case TypeId::LargeBinary:
      case TypeId::LargeUtf8:
        binary<int64_t>(a, type.id == TypeId::LargeUtf8, begin, count);
        return;
      case TypeId::BinaryView:
      case TypeId::Utf8View:
        views(a, type.id == TypeId::Utf8View, begin, count);
        return;
      case TypeId::List: {
        // Only the child slots between the first and the last offset are walked. With offsets 3,
        // 5, 5, 9, begin 1 and count 2, first is 5 and last is 9, so child slots 5 to 8 are
        // checked.
        const auto [first, last] = list<int32_t>(a, begin, count);
        child(type, a, 0, first, last - first);
        return;
      }
      case TypeId::LargeList: {
        const auto [first, last] = list<int64_t>(a, begin, count);
        child(type, a, 0, first, last - first);
        return;
      }
      case TypeId::Map: {
        const auto [first, last] = list<int32_t>(a, begin, count);
        // The entries are walked before map_entries, which reads their null counts and reaches
        // into their own children, both of which this call checks.
        child(type, a, 0, first, last - first);
        map_entries(type, a, first, last);
        return;
      }
      case TypeId::ListView:
        // The offsets of a list view may come in any order and overlap, so there is no one range
        // of used child slots to pass down.
        children_whole(type, a);
        list_view<int32_t>(a, begin, count);
        return;
      case TypeId::LargeListView:
        children_whole(type, a);
        list_view<int64_t>(a, begin, count);
        return;
      case TypeId::FixedSizeList: {
        // Proves that the products passed to child below fit in 64 bits, as begin + count is at
        // most a.length. With width 3, an offset of 1, begin 2 and count 4, the child range is
        // slots 9 to 20.
        const int64_t needed = checked_mul(end, type.width, "child slots");
        if (a.children[0]->length < needed) {
          fail_child(0, "a child of at least " + num(needed) + " slots", num(a.children[0]->length) + " slots");
        }
        child(type, a, 0, (a.offset + begin) * type.width, count * type.width);
        return;
      }
      case TypeId::Struct:
        // Must precede the loop, which passes ranges down without comparing them with the child's
        // length. The parent's offset is part of the range because struct children are not shifted
        // by it themselves.
        children_cover(a, end);
        for (int64_t child_idx = 0; child_idx < a.n_children; ++child_idx) {
          child(type, a, child_idx, a.offset + begin, count);
        }
        return;
      case TypeId::Union:
        // For a sparse union this also checks that the children are long enough for the loop
        // below. Dense children are walked whole, since their slots are reached through offsets
        // rather than by the parent's position.
        union_ids(type, a, begin, count);
        if (type.union_mode == UnionMode::Dense) {
          children_whole(type, a);
        } else {
          for (int64_t child_idx = 0; child_idx < a.n_children; ++child_idx) {
            child(type, a, child_idx, a.offset + begin, count);
          }
        }
        return;
      case TypeId::Dictionary:
        dictionary_indices(type, a, begin, count);
        return;
      case TypeId::RunEndEncoded:
        // run_ends reads the first child's data buffer and null count, so both children are
        // validated first, and in full because slots map to runs only through the run ends.
        children_whole(type, a);
        run_ends(type, a);
        return;
      default:
        require_buffer(a, 1, checked_mul(end, fixed_byte_width(type), "data bytes"));
        return;
    }
  }

 private:
  // The caller must have shown that begin + count lies within the child's length; node does not
  // test it. Lists do so through their last offset, fixed-size lists through the slots needed, and
  // structs and sparse unions through children_cover.
  void child(const DataType& type, ArrowArray& a, int64_t child_idx, int64_t begin, int64_t count) {
    const size_t mark = path_.size();
    append_path_step(path_, type.children[static_cast<size_t>(child_idx)].name);
    node(type.children[static_cast<size_t>(child_idx)].type, *a.children[child_idx], begin, count);
    path_.resize(mark);
  }
  void children_whole(const DataType& type, ArrowArray& a) {
    for (int64_t child_idx = 0; child_idx < a.n_children; ++child_idx) {
      child(type, a, child_idx, 0, a.children[child_idx]->length);
    }
  }
  // Struct and sparse union children hold a slot for every slot of the parent.
  void children_cover(const ArrowArray& a, int64_t end) const {
    for (int64_t child_idx = 0; child_idx < a.n_children; ++child_idx) {
      if (a.children[child_idx]->length < end) {
        fail_child(child_idx, "a child of at least " + num(end) + " slots",
                   num(a.children[child_idx]->length) + " slots");
      }
    }
  }

  // A row is counted from the array's own offset, not from the start of its buffers. A negative
  // row or batch number is left out of the text.
  std::string place(int64_t row = -1) const {
    std::string out;
    if (row >= 0) out = "row " + num(row) + " of ";
    out += path_.empty() ? std::string("the batch root") : path_;
    if (batch_ >= 0) out += " in batch " + num(batch_);
    return out;
  }
  [[noreturn]] void fail(std::string_view expected, std::string_view found) const {
    throw_import_error(kOperation, expected, found, place());
  }
  [[noreturn]] void fail_row(std::string_view expected, std::string_view found, int64_t row) const {
    throw_import_error(kOperation, expected, found, place(row));
  }
  // Names the child by number, because path_ still points at the parent when this is called.
  [[noreturn]] void fail_child(int64_t child_idx, std::string_view expected, std::string_view found) const {
    throw_import_error(kOperation, expected, std::string(found) + " in child " + num(child_idx), place());
  }

  // Stops sizes that would wrap round to a small or negative number and slip past later
  // comparisons. The message shows the two factors, as there is no usable product.
  int64_t checked_mul(int64_t count, int64_t width, const char* what) const {
    int64_t product;
    if (mul_overflows(count, width, &product)) {
      fail(std::string("a number of ") + what + " within 64 bits", num(count) + " x " + num(width));
    }
    return product;
  }

  // Length, offset and null count, with offset + length checked before anything uses it.
  void basic_shape(const ArrowArray& a) const {
    // The release test comes first because the interface marks an array as released by a null
    // callback, after which its other members mean nothing.
    if (a.release == nullptr) fail("a live array", "a released one");
    if (a.length < 0) fail("a non-negative length", num(a.length));
    if (a.offset < 0) fail("a non-negative offset", num(a.offset));
    // Written as a subtraction so that the test itself cannot overflow; the offset is already
    // known not to be negative. From here on a.offset + a.length can be formed freely.
    if (a.length > kMax - a.offset) fail("offset + length within 64 bits", num(a.offset) + " + " + num(a.length));
    // A count of -1 is the interface's way to say that the nulls were not counted; validity fills
    // it in.
    if (a.null_count < -1 || a.null_count > a.length) {
      fail("a null count from -1 to the length " + num(a.length), num(a.null_count));
    }
  }

  // The count is compared before any pointer is followed. An array that expects no children may
  // have a null child list.
  void expect_children(const ArrowArray& a, int64_t expected) const {
    if (a.n_children != expected) fail(num(expected) + " children", num(a.n_children));
    if (expected > 0 && a.children == nullptr) fail("a child list", "NULL");
    for (int64_t child_idx = 0; child_idx < expected; ++child_idx) {
      if (a.children[child_idx] == nullptr) fail("child " + num(child_idx), "NULL");
      if (a.children[child_idx]->release == nullptr) fail("a live child " + num(child_idx), "a released one");
    }
  }

  // Compares the count with what the type's layout needs, and asks for a buffer list only when
  // there is something in it. A run-end array, for one, may leave a.buffers null, so code that
  // handles such a type must not index it.
  void buffer_count(const DataType& type, const ArrowArray& a) const {
    int64_t expected;
    switch (type.id) {
      case TypeId::Null:
        // Null arrays have no buffers; some producers still pass an (unused) validity slot.
        if (a.n_buffers == 0 || a.n_buffers == 1) return;
        expected = 0;
        break;
      case TypeId::RunEndEncoded: expected = 0; break;
      case TypeId::FixedSizeList:
      case TypeId::Struct: expected = 1; break;
      // Unions have no validity bitmap: the type ids are buffer 0, and a dense union adds its
      // offsets as buffer 1.
      case TypeId::Union: expected = type.union_mode == UnionMode::Sparse ? 1 : 2; break;
      case TypeId::Binary:
      case TypeId::Utf8:
      case TypeId::LargeBinary:
      case TypeId::LargeUtf8:
      case TypeId::ListView:
      case TypeId::LargeListView: expected = 3; break;
      case TypeId::BinaryView:
      // The exact number is the producer's choice here, so only the minimum is fixed.
      case TypeId::Utf8View:
        // Validity, views, the variadic data buffers, then their int64 sizes.
        if (a.n_buffers < 3) fail("at least 3 buffers for " + display_text(type), num(a.n_buffers));
        if (a.buffers == nullptr) fail("a buffer list", "NULL");
        return;
      default: expected = 2; break;
    }
    if (a.n_buffers != expected) fail(num(expected) + " buffers for " + display_text(type), num(a.n_buffers));
    if (expected > 0 && a.buffers == nullptr) fail("a buffer list", "NULL");
  }

  // A null pointer is accepted when no bytes are needed. The byte count otherwise serves only for
  // the message.
  void require_buffer(const ArrowArray& a, int64_t index, int64_t bytes) const {
    if (bytes > 0 && a.buffers[index] == nullptr) {
      fail("buffer " + num(index) + " of at least " + num(bytes) + " bytes", "NULL");
    }
  }

  // Leaves null_count equal to what the bitmap shows for the whole array, or throws. Types without
  // a bitmap get a fixed value: the length for a Null array and 0 for the others.
  void validity(const DataType& type, ArrowArray& a) const {
    if (!has_validity_buffer(type.id)) {
      a.null_count = type.id == TypeId::Null ? a.length : 0;
      return;
    }
    const auto* bits = static_cast<const uint8_t*>(a.buffers[0]);
    // The bitmap of an empty array is not read. With no bitmap every slot is valid, so a claim of
    // nulls contradicts it and -1 becomes 0.
    if (bits == nullptr || a.length == 0) {
      if (a.null_count > 0) fail("a validity bitmap for " + num(a.null_count) + " nulls", "none");
      a.null_count = 0;
      return;
    }
    const int64_t nulls = a.length - count_set_bits(bits, a.offset, a.length);
    if (a.null_count == -1) {
      a.null_count = nulls;
    } else if (a.null_count != nulls) {
      fail("a null count of " + num(nulls) + " as the validity bitmap shows", num(a.null_count));
    }
  }

  // The row is relative to the array's offset. Use it only for types that have a validity buffer,
  // since in others buffer 0 is something else or absent.
  bool slot_valid(const ArrowArray& a, int64_t row) const {
    const auto* bits = static_cast<const uint8_t*>(a.buffers[0]);
    return bits == nullptr || get_bit(bits, a.offset + row);
  }

  //! Nulls among slots [begin, begin + count) of an array whose type has a validity buffer.
  int64_t bitmap_nulls(const ArrowArray& a, int64_t begin, int64_t count) const {
    const auto* bits = static_cast<const uint8_t*>(a.buffers[0]);
    if (bits == nullptr || count == 0) return 0;
    // Saves a second count over the bitmap; it holds only once validity has replaced a -1.
    if (begin == 0 && count == a.length) return a.null_count;
    return count - count_set_bits(bits, a.offset + begin, count);
  }
  //! The same for any type, counted the way `validity` counts: a Null array is all nulls, and a union or
  //! run-end array has no validity buffer (its buffer list may even be absent).
  int64_t range_nulls(const DataType& type, const ArrowArray& a, int64_t begin, int64_t count) const {
    if (!has_validity_buffer(type.id)) return type.id == TypeId::Null ? count : 0;
    return bitmap_nulls(a, begin, count);
  }

  // Offsets [begin, begin + count] of buffer 1 (relative to the array's offset): non-negative and
  // non-decreasing. Returns {first, last}.
  template <class OffsetT>
  std::pair<int64_t, int64_t> offsets(const ArrowArray& a, int64_t begin, int64_t count) const {
    // An empty array may come without an offsets buffer, so nothing is read, and the zero range
    // tells callers that no data or child slots are used.
    if (a.length == 0) return {0, 0};
    const int64_t end = a.offset + a.length;
    // There is one more offset than there are slots. At the largest possible end the addition is
    // left out so as not to overflow, and the multiplication then refuses the size anyway.
    require_buffer(a, 1, checked_mul(end + (end < kMax ? 1 : 0), sizeof(OffsetT), "offset bytes"));
    if (count == 0) return {0, 0};
    const void* buffer = a.buffers[1];
    const int64_t first = load<OffsetT>(buffer, a.offset + begin);
    // Testing the first offset is enough: the loop shows that the later ones never drop below it.
    if (first < 0) fail_row("a non-negative first offset", num(first), begin);
    // Blocks without an early exit, then a failing block searched for its first bad row.
    for (int64_t row = begin; row < begin + count; row += kBlock) {
      // Comparing n pairs reads n + 1 offsets, so neighbouring blocks share one and no pair falls
      // between them. For 2500 slots the blocks are 1024, 1024 and 452.
      const int64_t n = std::min(kBlock, begin + count - row);
      if (!any_decreasing<OffsetT>(static_cast<const uint8_t*>(buffer) + (a.offset + row) * int64_t{sizeof(OffsetT)}, n)) {
        continue;
      }
      for (int64_t k = 0; k < n; ++k) {
        const int64_t at = load<OffsetT>(buffer, a.offset + row + k);
        const int64_t next = load<OffsetT>(buffer, a.offset + row + k + 1);
        if (next < at) fail_row("non-decreasing offsets", num(next) + " after " + num(at), row + k);
      }
    }
    return {first, static_cast<int64_t>(load<OffsetT>(buffer, a.offset + begin + count))};
  }

  void utf8_failure(int64_t row, int64_t byte) const {
    fail_row("UTF-8 text", "an invalid sequence at byte " + num(byte), row);
  }

  void check_utf8(const uint8_t* bytes, int64_t size, int64_t row) const {
    const size_t valid = utf8_valid_prefix(bytes, static_cast<size_t>(size));
    if (valid != static_cast<size_t>(size)) utf8_failure(row, static_cast<int64_t>(valid));
  }

  // Tries the cheapest proof first: an ASCII scan, then one UTF-8 pass over the joined text, and
  // slot by slot only where nulls are present.
  template <class OffsetT>
  void binary(const ArrowArray& a, bool utf8, int64_t begin, int64_t count) const {
    const auto [first, last] = offsets<OffsetT>(a, begin, count);
    // Offsets count from the start of the data buffer, so it must reach last rather than last -
    // first. When the slots use no bytes the buffer may be null.
    require_buffer(a, 2, last - first > 0 ? last : 0);
    if (!utf8 || last == first) return;
    const auto* data = static_cast<const uint8_t*>(a.buffers[2]);
    // Text without a top bit set is UTF-8, and no slot can start inside a sequence.
    if (ascii_prefix(data + first, static_cast<size_t>(last - first)) == static_cast<size_t>(last - first)) return;
    const void* offsets_buffer = a.buffers[1];
    const int64_t stop_row = begin + count;
    // Joined text can be checked at once only without nulls, because the bytes under a null slot
    // may be anything and must not cause a refusal.
    if (bitmap_nulls(a, begin, count) == 0) {
      // One pass over all the text, then no slot may start inside a sequence.
      const size_t valid = utf8_valid_prefix(data + first, static_cast<size_t>(last - first));
      if (valid != static_cast<size_t>(last - first)) {
        const int64_t bad = first + static_cast<int64_t>(valid);
        // The first row that ends past the bad byte holds it, as the offsets do not decrease. With
        // offsets 0, 4, 9 and a bad byte at 6, row 0 ends at 4 and is passed over, and row 1 is
        // reported with byte 6 - 4 = 2.
        for (int64_t row = begin; row < stop_row; ++row) {
          const int64_t stop = load<OffsetT>(offsets_buffer, a.offset + row + 1);
          if (bad < stop) utf8_failure(row, bad - load<OffsetT>(offsets_buffer, a.offset + row));
        }
      }
      // Branch-free over blocks, as above; a slot starting at `last` is empty and its byte is not read.
      for (int64_t row = begin; row < stop_row; row += kBlock) {
        const int64_t n = std::min(kBlock, stop_row - row);
        // Joined text can be valid while its slots are not: the two bytes C3 A9 form one
        // character, but offsets 0, 1, 2 split it, and the second slot starts with A9. Such
        // continuation bytes have 10 as their top bits, which is what the mask tests.
        bool inside = false;
        for (int64_t k = 0; k < n; ++k) {
          const int64_t start = load<OffsetT>(offsets_buffer, a.offset + row + k);
          // The single & evaluates both sides, so the index is held at last - 1 to keep the read
          // inside the text even when start equals last.
          inside |= (start < last) & ((data[std::min(start, last - 1)] & 0xC0) == 0x80);
        }
        if (!inside) continue;
        for (int64_t k = 0; k < n; ++k) {
          const int64_t start = load<OffsetT>(offsets_buffer, a.offset + row + k);
          if (start < last && (data[start] & 0xC0) == 0x80) utf8_failure(row + k, 0);
        }
      }
      return;
    }
    // Each valid slot is checked by itself, so a character split between two slots fails without a
    // separate test.
    for (int64_t row = begin; row < stop_row; ++row) {
      if (!slot_valid(a, row)) continue;
      const int64_t start = load<OffsetT>(offsets_buffer, a.offset + row);
      const int64_t stop = load<OffsetT>(offsets_buffer, a.offset + row + 1);
      check_utf8(data + start, stop - start, row);
    }
  }

  void views(const ArrowArray& a, bool utf8, int64_t begin, int64_t count) const {
    // buffer_count has made sure of at least 3 buffers. With 5, the variadic ones are buffers 2
    // and 3 and their sizes are in buffer 4.
    const int64_t variadic = a.n_buffers - 3;
    const void* sizes = a.buffers[a.n_buffers - 1];
    if (variadic > 0 && sizes == nullptr) fail("buffer " + num(a.n_buffers - 1) + " of variadic sizes", "NULL");
    for (int64_t k = 0; k < variadic; ++k) {
      // These sizes are the bounds that the views are held to below, so they are checked first,
      // and even for an array without slots.
      const int64_t size = load<int64_t>(sizes, k);
      if (size < 0) fail("a non-negative size of variadic buffer " + num(k), num(size));
      require_buffer(a, 2 + k, size);
    }
    if (a.length == 0) return;
    const int64_t end = a.offset + a.length;
    require_buffer(a, 1, checked_mul(end, 16, "view bytes"));
    const auto* entries = static_cast<const uint8_t*>(a.buffers[1]);
    // Length, buffer index and bounds are checked for null slots too; only the text of a null slot
    // is passed over.
    for (int64_t row = begin; row < begin + count; ++row) {
      const uint8_t* entry = entries + (a.offset + row) * 16;
      int32_t size;
      std::memcpy(&size, entry, 4);
      if (size < 0) fail_row("a non-negative view length", num(size), row);
      const uint8_t* bytes = entry + 4;
      // A view of up to 12 bytes holds its text inline after the length. A longer one holds a
      // 4-byte prefix there, then the buffer index at byte 8 and the offset at byte 12.
      if (size > 12) {
        int32_t buffer_index;
        int32_t offset;
        std::memcpy(&buffer_index, entry + 8, 4);
        std::memcpy(&offset, entry + 12, 4);
        if (buffer_index < 0 || buffer_index >= variadic) {
          fail_row("a variadic buffer index below " + num(variadic), num(buffer_index), row);
        }
        const int64_t buffer_size = load<int64_t>(sizes, buffer_index);
        // The sum is formed in 64 bits, as two large int32 values could overflow in 32.
        if (offset < 0 || int64_t{offset} + size > buffer_size) {
          fail_row("a view within the " + num(buffer_size) + " bytes of variadic buffer " + num(buffer_index),
                   "offset " + num(offset) + " and length " + num(size), row);
        }
        bytes = static_cast<const uint8_t*>(a.buffers[2 + buffer_index]) + offset;
        // Readers may compare views by their prefix alone, so one that differs from the data would
        // give wrong answers. Four bytes are there to read, since the view is longer than 12 and
        // within its buffer.
        if (std::memcmp(bytes, entry + 4, 4) != 0) fail_row("a view prefix equal to its data", "another", row);
      }
      if (utf8 && slot_valid(a, row)) check_utf8(bytes, size, row);
    }
  }

  // The offsets of slots [begin, begin + count), within the child. Returns the child slots they use.
  template <class OffsetT>
  std::pair<int64_t, int64_t> list(const ArrowArray& a, int64_t begin, int64_t count) const {
    const auto [first, last] = offsets<OffsetT>(a, begin, count);
    const int64_t child_length = a.children[0]->length;
    // Comparing the last offset is enough, because offsets has shown that the earlier ones are not
    // above it.
    if (last > child_length) {
      fail("offsets within the child's " + num(child_length) + " slots", "a last offset of " + num(last));
    }
    return {first, last};
  }

  // Entries [first, last) and their keys, which are aligned with the entries.
  void map_entries(const DataType& type, const ArrowArray& a, int64_t first, int64_t last) const {
    const DataType& entries_type = type.children[0].type;
    const ArrowArray& entries = *a.children[0];
    const int64_t null_entries = range_nulls(entries_type, entries, first, last - first);
    if (null_entries != 0) fail("map entries without nulls", num(null_entries) + " null entries");
    const ArrowArray& keys = *entries.children[0];
    // The keys are children of the entries struct, so the struct's offset is added to reach them.
    // With an entries offset of 2, entries 3 to 5 have their keys in slots 5 to 7.
    const int64_t null_keys =
        range_nulls(entries_type.children[0].type, keys, entries.offset + first, last - first);
    if (null_keys != 0) fail("map keys without nulls", num(null_keys) + " null keys");
  }

  template <class OffsetT>
  void list_view(const ArrowArray& a, int64_t begin, int64_t count) const {
    if (a.length == 0) return;
    const int64_t end = a.offset + a.length;
    const int64_t bytes = checked_mul(end, sizeof(OffsetT), "offset bytes");
    require_buffer(a, 1, bytes);
    require_buffer(a, 2, bytes);
    const int64_t child_length = a.children[0]->length;
    for (int64_t row = begin; row < begin + count; ++row) {
      // The offset and size of a null slot are not checked, so they must not be used to reach the
      // child.
      if (!slot_valid(a, row)) continue;
      const int64_t offset = load<OffsetT>(a.buffers[1], a.offset + row);
      const int64_t size = load<OffsetT>(a.buffers[2], a.offset + row);
      // Subtracting the size avoids an overflow that offset + size could have with int64 values.
      // For a child of 10 slots, offset 8 with size 3 fails as 8 > 7, while offset 10 with size 0
      // passes.
      if (offset < 0 || size < 0 || offset > child_length - size) {
        fail_row("a list view within the child's " + num(child_length) + " slots",
                 "offset " + num(offset) + " and size " + num(size), row);
      }
    }
  }

  void union_ids(const DataType& type, const ArrowArray& a, int64_t begin, int64_t count) const {
    const int64_t end = a.offset + a.length;
    // Maps a type id to its child's position, with -1 for ids the union does not declare. For
    // declared ids 5 and 7, id 7 gives child 1 and id 6 gives -1. The type's ids must lie between
    // 0 and 127 to index the table.
    int child_of_id[128];
    std::fill(std::begin(child_of_id), std::end(child_of_id), -1);
    for (size_t child_idx = 0; child_idx < type.union_type_ids.size(); ++child_idx) {
      child_of_id[type.union_type_ids[child_idx]] = static_cast<int>(child_idx);
    }
    const bool dense = type.union_mode == UnionMode::Dense;
    if (!dense) children_cover(a, end);
    if (a.length == 0) return;
    require_buffer(a, 0, end);
    if (dense) require_buffer(a, 1, checked_mul(end, 4, "offset bytes"));
    const auto* ids = static_cast<const int8_t*>(a.buffers[0]);
    for (int64_t row = begin; row < begin + count; ++row) {
      const int8_t id = ids[a.offset + row];
      // The sign is tested before the lookup, since a negative id would index before the table.
      const int child_idx = id < 0 ? -1 : child_of_id[id];
      if (child_idx < 0) fail_row("a type id of the union", num(id), row);
      if (dense) {
        const int32_t offset = load<int32_t>(a.buffers[1], a.offset + row);
        const int64_t child_length = a.children[child_idx]->length;
        if (offset < 0 || offset >= child_length) {
          fail_row("an offset below the " + num(child_length) + " slots of child " + num(child_idx), num(offset),
                   row);
        }
      }
    }
  }

  // Null slots are skipped, as their index may hold any value.
  template <class IndexT>
  void check_indices(const ArrowArray& a, int64_t dictionary_length, int64_t begin, int64_t count) const {
    for (int64_t row = begin; row < begin + count; ++row) {
      if (!slot_valid(a, row)) continue;
      const IndexT index = load<IndexT>(a.buffers[1], a.offset + row);
      bool in_range;
      if constexpr (std::is_signed_v<IndexT>) {
        in_range = index >= 0 && static_cast<int64_t>(index) < dictionary_length;
      } else {
        // Compared as unsigned, because a uint64 index of 2^63 or more would turn negative as an
        // int64 and pass for being below the length.
        in_range = static_cast<uint64_t>(index) < static_cast<uint64_t>(dictionary_length);
      }
      if (!in_range) {
        fail_row("a dictionary index below " + num(dictionary_length),
                 std::is_signed_v<IndexT> ? num(static_cast<int64_t>(index))
                                          : std::to_string(static_cast<uint64_t>(index)),
                 row);
      }
    }
  }

  void dictionary_indices(const DataType& type, const ArrowArray& a, int64_t begin, int64_t count) const {
    DataType index_type;
    // fixed_byte_width takes a whole DataType, so one is built that carries nothing but the index
    // type's id.
    index_type.id = type.index_type;
    const int64_t end = a.offset + a.length;
    require_buffer(a, 1, checked_mul(end, fixed_byte_width(index_type), "index bytes"));
    if (a.length == 0) return;
    const int64_t length = a.dictionary->length;
    switch (type.index_type) {
      case TypeId::Int8: check_indices<int8_t>(a, length, begin, count); break;
      case TypeId::Int16: check_indices<int16_t>(a, length, begin, count); break;
      case TypeId::Int32: check_indices<int32_t>(a, length, begin, count); break;
      case TypeId::Int64: check_indices<int64_t>(a, length, begin, count); break;
      case TypeId::UInt8: check_indices<uint8_t>(a, length, begin, count); break;
      case TypeId::UInt16: check_indices<uint16_t>(a, length, begin, count); break;
      case TypeId::UInt32: check_indices<uint32_t>(a, length, begin, count); break;
      case TypeId::UInt64: check_indices<uint64_t>(a, length, begin, count); break;
      default: break;
    }
  }

  // Each run end is the logical position where its run stops. Starting from 0 makes the first one
  // positive, and strict growth rules out empty runs. Ends 3, 5, 9 cover 9 slots, so a logical end
  // of 9 passes and 10 fails. Ends beyond the logical end are accepted.
  template <class EndT>
  void check_run_ends(const ArrowArray& ends, int64_t logical_end) const {
    int64_t previous = 0;
    for (int64_t run = 0; run < ends.length; ++run) {
      const int64_t value = load<EndT>(ends.buffers[1], ends.offset + run);
      if (value <= previous) {
        fail("strictly increasing positive run ends", num(value) + " after " + num(previous) + " at run " + num(run));
      }
      previous = value;
    }
    if (previous < logical_end) {
      fail("run ends covering " + num(logical_end) + " slots", "a last run end of " + num(previous));
    }
  }

  void run_ends(const DataType& type, const ArrowArray& a) const {
    const ArrowArray& ends = *a.children[0];
    const ArrowArray& values = *a.children[1];
    // Relies on the child's walk having replaced a null_count of -1 with the real count; before
    // that, -1 would be refused here as nulls.
    if (ends.null_count != 0) fail("run ends without nulls", num(ends.null_count) + " nulls");
    if (values.length < ends.length) {
      fail("at least as many values as runs (" + num(ends.length) + ")", num(values.length) + " values");
    }
    // An array without slots needs no runs, so its run ends are not read.
    if (a.length == 0) return;
    if (ends.length == 0) fail("at least one run", "none");
    // The run-ends child was validated as an integer array already, so its data buffer is present.
    const int64_t logical_end = a.offset + a.length;
    switch (type.children[0].type.id) {
      case TypeId::Int16: check_run_ends<int16_t>(ends, logical_end); break;
      case TypeId::Int32: check_run_ends<int32_t>(ends, logical_end); break;
      default: check_run_ends<int64_t>(ends, logical_end); break;
    }
  }

  // The place of the node being checked, extended on the way down and cut back on the way up.
  // Empty stands for the batch root.
  std::string path_;
  int64_t batch_;
};

}  // namespace

// The array is not const because the null counts are filled in throughout the tree.
void validate_record_batch(const Schema& schema, ArrowArray& array, int64_t batch_index) {
  Validator("", batch_index).batch_root(schema, array);
}

// The caller's path becomes the start of each path in the messages, with the steps to nested
// children added after it.
void validate_array(const DataType& type, ArrowArray& array, const std::string& path, int64_t batch_index) {
  Validator(path, batch_index).whole(type, array);
}

}  // namespace qv::arrow
