#include "distinct/buffer.h"

#include <bit>

#include "base/copy_bytes.h"
#include "sort/entry_sort.h"

namespace qv {
namespace {

//! Whether two byte strings of length `len` are equal; the first 8 bytes, where unequal values usually differ,
//! are compared inline, and so are values of at most 64 bytes whole, in overlapping words.
[[gnu::always_inline]] inline bool same_bytes(const uint8_t* a, const uint8_t* b, uint64_t len) {
  auto same_word = [a, b](uint64_t at) {
    uint64_t wa, wb;
    std::memcpy(&wa, a + at, 8);
    std::memcpy(&wb, b + at, 8);
    return wa == wb;
  };
  if (len < 4) return len == 0 || (a[0] == b[0] && a[len / 2] == b[len / 2] && a[len - 1] == b[len - 1]);
  if (len < 8) {
    uint32_t ha, hb, ta, tb;
    std::memcpy(&ha, a, 4);
    std::memcpy(&hb, b, 4);
    std::memcpy(&ta, a + len - 4, 4);
    std::memcpy(&tb, b + len - 4, 4);
    return ha == hb && ta == tb;
  }
  if (!same_word(0)) return false;
  if (len > 64) return a == b || std::memcmp(a, b, len) == 0;
  for (uint64_t at = 8; at + 8 < len; at += 8) {
    if (!same_word(at)) return false;
  }
  return same_word(len - 8);
}

}  // namespace

uint64_t ExactBuffer::held_bytes() const {
  uint64_t bytes = 0;
  for (const Reservation& reservation : reservations_) bytes += reservation.bytes();
  return bytes;
}

void ExactBuffer::allocate(Reservation reservation, uint64_t entries, uint64_t arena) {
  if (bytes()) {
    byte_entries_.reserve(entries);
    arena_.reserve(arena);
  } else {
    numeric_.reserve(entries);
  }
  entry_limit_ = entries;
  arena_limit_ = arena;
  reservations_.push_back(std::move(reservation));
}

void ExactBuffer::grow(Reservation reservation, uint64_t more_entries, uint64_t more_arena) {
  if (bytes()) {
    byte_entries_.reserve(entry_limit_ + more_entries);
    arena_.reserve(arena_limit_ + more_arena);
  } else {
    numeric_.reserve(entry_limit_ + more_entries);
  }
  entry_limit_ += more_entries;
  arena_limit_ += more_arena;
  reservations_.push_back(std::move(reservation));
}

void ExactBuffer::add_sort_room(Reservation reservation, uint64_t bytes) {
  arena_.reserve(arena_.capacity() + bytes);
  reservations_.push_back(std::move(reservation));
}

void ExactBuffer::append_bytes(const uint8_t* data, uint64_t len, uint64_t row) {
  // A value equal to the one appended just before it shares that one's bytes. The arena still counts it as
  // copied, so the buffer fills exactly when it otherwise would; only the copy and the fresh pages it would
  // touch are saved.
  uint64_t offset = arena_.size();
  if (byte_entries_.size() != 0) {
    const ByteEntry& last = byte_entries_[byte_entries_.size() - 1];
    if (last.length() == len && same_bytes(arena_.data() + last.offset(), data, len)) offset = last.offset();
  }
  if (offset == arena_.size()) arena_.append(data, len);
  arena_used_ += len;
  byte_entries_.push_back({offset | (len << 32), row});
}

bool ExactBuffer::append_block(const uint64_t* values, uint64_t valid, uint64_t first_row) {
  const auto count = static_cast<uint64_t>(std::popcount(valid));
  if (bytes() || !allocated() || sorted_ || count > entry_limit_ - numeric_.size()) return false;
  NumericEntry* out = numeric_.extend_within_capacity(count);
  if (valid == ~uint64_t{0}) {
    for (int k = 0; k < 64; ++k) out[k] = {values[k], first_row + static_cast<uint64_t>(k)};
    return true;
  }
  for (uint64_t rest = valid; rest != 0; rest &= rest - 1) {
    const int k = std::countr_zero(rest);
    *out++ = {values[k], first_row + static_cast<uint64_t>(k)};
  }
  return true;
}

bool ExactBuffer::append_byte_block(const std::string_view* values, uint64_t valid, uint64_t first_row) {
  const auto count = static_cast<uint64_t>(std::popcount(valid));
  if (!bytes() || !allocated() || sorted_ || count > entry_limit_ - byte_entries_.size()) return false;
  // The block fits when its bytes do all together: each value fits after the ones before it exactly then.
  uint64_t total = 0;
  for (uint64_t rest = valid; rest != 0; rest &= rest - 1) total += values[std::countr_zero(rest)].size();
  if (total > arena_limit_ - arena_used_) return false;

  // As append_bytes: a value equal to the one before it shares that one's bytes (and still counts them).
  uint8_t* const arena = arena_.data();
  uint64_t end = arena_.size();
  const uint8_t* previous = nullptr;
  uint64_t previous_len = UINT64_MAX, previous_offset = 0;
  if (byte_entries_.size() != 0) {
    const ByteEntry& last = byte_entries_[byte_entries_.size() - 1];
    previous = arena + last.offset();
    previous_len = last.length();
    previous_offset = last.offset();
  }
  ByteEntry* out = byte_entries_.extend_within_capacity(count);
  for (uint64_t rest = valid; rest != 0; rest &= rest - 1) {
    const int k = std::countr_zero(rest);
    const auto* data = reinterpret_cast<const uint8_t*>(values[k].data());
    const uint64_t len = values[k].size();
    uint64_t offset = previous_offset;
    if (len != previous_len || !same_bytes(previous, data, len)) {
      copy_value_bytes(arena + end, data, len);
      offset = end;
      end += len;
    }
    *out++ = {offset | (len << 32), first_row + static_cast<uint64_t>(k)};
    previous = data;
    previous_len = len;
    previous_offset = offset;
  }
  arena_.extend_within_capacity(end - arena_.size());
  arena_used_ += total;
  return true;
}

uint64_t ExactBuffer::sort(bool for_walk) {
  // Sorted packed entries no longer address the arena, so a sorted buffer is never sorted again.
  if (sorted_) return sorted_longest_;
  sorted_ = true;
  if (bytes()) {
    sorted_longest_ = sort_bytes(for_walk);
  } else if (kind_ == ExactValueKind::Signed) {
    // Flipping the sign bit maps signed order onto unsigned order.
    entry_sort::sort_keyed_entries(numeric_.data(), numeric_.size(),
                                   [](const NumericEntry& e) { return e.value ^ (uint64_t(1) << 63); });
  } else {
    entry_sort::sort_keyed_entries(numeric_.data(), numeric_.size(), [](const NumericEntry& e) { return e.value; });
  }
  return sorted_longest_;
}

size_t ExactBuffer::arena_spare_words(uint64_t** spare) const {
  *spare = nullptr;
  if (arena_.capacity() == 0) return 0;
  const uintptr_t used_end = reinterpret_cast<uintptr_t>(arena_.data() + arena_.size());
  const uintptr_t aligned = (used_end + 7) & ~uintptr_t{7};
  const uintptr_t capacity_end = reinterpret_cast<uintptr_t>(arena_.data() + arena_.capacity());
  if (aligned >= capacity_end) return 0;
  *spare = reinterpret_cast<uint64_t*>(aligned);
  return (capacity_end - aligned) / 8;
}

uint64_t ExactBuffer::sort_bytes(bool for_walk) {
  // Short values move to the front and carry their bytes in the entry, so sorting them reads no arena; the rest
  // keep addressing the arena. The two sorted parts are merged as they are read (visit_sorted_bytes). The arena's
  // capacity past its values is reserved already: the sort may keep 8 bytes per entry there, and leave the chunks
  // of sorted values there for a walk.
  uint64_t* spare = nullptr;
  const size_t words = arena_spare_words(&spare);
  uint64_t longest = 0;
  sorted_chunks_ = sort_byte_range(0, byte_entries_.size(), spare, words, for_walk, &packed_entries_, &longest);
  return longest;
}

entry_sort::SortedChunks ExactBuffer::sort_byte_range(size_t begin, size_t end, uint64_t* spare, size_t words,
                                                     bool for_walk, size_t* packed, uint64_t* longest) {
  const uint8_t* arena = arena_.data();
  auto pack = [arena](const ByteEntry& e) { return pack_short_bytes(arena + e.offset(), e.length(), arena); };
  entry_sort::ShortFirst<decltype(pack)> shorts{kPackedByteMax, pack};
  const entry_sort::SortedChunks sorted = entry_sort::sort_short_first(byte_entries_.data() + begin, end - begin,
                                                                       arena, shorts, spare, words, for_walk);
  *packed = shorts.count;
  *longest = shorts.longest;
  return sorted;
}

std::vector<size_t> ExactBuffer::spill_parts() const {
  std::vector<size_t> ends{byte_entries_.size()};
  if (!bytes()) return ends;
  uint64_t* spare;
  if (arena_spare_words(&spare) >= byte_entries_.size()) return ends;
  // The second part's sort wants a word per entry, a word per 32 of them for its kept ranges, and one: the first
  // part's entries give two words each. So the first part is about a third of the buffer.
  if (byte_entries_.size() >= kPartedSpillEntries) ends.insert(ends.begin(), (33 * ends.front() + 64 + 96) / 97);
  return ends;
}

uint64_t ExactBuffer::part_payload(size_t begin, size_t end) const {
  uint64_t payload = 0;
  for (size_t i = begin; i < end; ++i) payload += kByteRecordOverhead + byte_entries_[i].length();
  return payload;
}

entry_sort::SortedChunks ExactBuffer::sort_part(size_t begin, size_t end, size_t* packed, uint64_t* longest) {
  sorted_ = true;
  // The entries before `begin` are written already: their 16 bytes each are the spare words. The first part has
  // the arena's room past its values, which may suffice for it.
  uint64_t* spare = nullptr;
  const size_t words = begin == 0 ? arena_spare_words(&spare) : begin * 2;
  if (begin != 0) spare = reinterpret_cast<uint64_t*>(byte_entries_.data());
  return sort_byte_range(begin, end, spare, words, true, packed, longest);
}

void ExactBuffer::start_walk(BufferWalk& walk) const {
  walk = BufferWalk{};
  walk.view.kind = kind_;
  if (bytes()) {
    walk.next_wide = packed_entries_;
    read_wide_ahead(walk);
  }
}

void ExactBuffer::read_wide_ahead(BufferWalk& walk) const {
  walk.wide_live = walk.next_wide < byte_entries_.size();
  if (!walk.wide_live) return;
  const ByteEntry* const wide_begin = byte_entries_.data() + packed_entries_;
  const ByteEntry& entry = byte_entries_[walk.next_wide];
  const uint64_t at = walk.next_wide - packed_entries_;
  const uint8_t* arena = arena_.data();
  const entry_sort::SortedChunks& sorted = sorted_chunks_;
  if (walk.range < sorted.range_count && at >= sorted.ranges[walk.range].begin) {
    const entry_sort::ChunkedRange& range = sorted.ranges[walk.range++];
    walk.covered_end = range.end;
    walk.covered_depth = range.depth;
    std::memcpy(walk.value, arena + wide_begin[range.begin].offset(), range.depth);
  }
  ExactRecordView& view = walk.wide;
  view.kind = ExactValueKind::Bytes;
  view.bits = 0;
  view.len = entry.length();
  view.row = entry.row;
  if (at < walk.covered_end && view.len <= walk.covered_depth + 8) {
    const uint64_t chunk = byte_swap64(sorted.chunks[at]);
    std::memcpy(walk.value + walk.covered_depth, &chunk, 8);
    view.data = walk.value;
    view.key = exact_bytes_key_wide(view.data, view.len);
  } else {
    // Values read from the arena lie anywhere in it: their bytes are asked for ahead, as visit_sorted_bytes does.
    constexpr size_t kAhead = 8;
    if (walk.next_wide + kAhead < byte_entries_.size()) {
      const ByteEntry& ahead = byte_entries_[walk.next_wide + kAhead];
      if (!(at + kAhead < walk.covered_end && ahead.length() <= walk.covered_depth + 8)) {
        prefetch_line(arena + ahead.offset());
      }
    }
    view.data = arena + entry.offset();
    view.key = exact_bytes_key(view.data, view.len);
  }
  uint64_t head;
  std::memcpy(&head, view.data, 8);  // a longer value has at least 8 bytes
  walk.wide_head = byte_swap64(head);
}

bool ExactBuffer::step_walk(BufferWalk& walk) const {
  ExactRecordView& view = walk.view;
  if (!bytes()) {
    walk.live = walk.next < numeric_.size();
    if (!walk.live) return false;
    const NumericEntry& entry = numeric_[walk.next++];
    view.key = exact_numeric_key(kind_, entry.value);
    view.bits = entry.value;
    view.row = entry.row;
    return true;
  }
  // The longer value viewed last is passed only now, so that the view of it stayed valid until this step.
  if (walk.wide_taken) {
    walk.wide_taken = false;
    ++walk.next_wide;
    read_wide_ahead(walk);
  }
  // The short values, packed, and the longer ones are sorted apart and never equal: the two are merged here.
  const bool has_packed = walk.next < packed_entries_;
  walk.live = has_packed || walk.wide_live;
  if (!walk.live) return false;
  if (has_packed && (!walk.wide_live || packed_precedes_head(byte_entries_[walk.next].word, walk.wide_head))) {
    const ByteEntry& entry = byte_entries_[walk.next++];
    const uint64_t packed_bytes = byte_swap64(entry.word & ~uint64_t{0xff});
    std::memcpy(walk.packed, &packed_bytes, 8);
    view.kind = ExactValueKind::Bytes;
    view.bits = 0;
    view.len = static_cast<uint32_t>(entry.word & 0xff);
    view.data = walk.packed;
    view.key = exact_bytes_key_wide(walk.packed, view.len);
    view.row = entry.row;
    return true;
  }
  view = walk.wide;
  walk.wide_taken = true;
  return true;
}

void ExactBuffer::empty() noexcept {
  numeric_.clear();
  byte_entries_.clear();
  arena_.clear();
  arena_used_ = 0;
  packed_entries_ = 0;
  sorted_chunks_ = {};
  sorted_ = false;
  sorted_longest_ = 0;
}

void ExactBuffer::shrink_to(uint64_t keep) noexcept {
  const uint64_t held = held_bytes();
  const uint64_t used = buffered_bytes();
  if (keep == 0 || keep >= held || keep < used) return;
  // Each kind of room keeps the share f = (keep - used) / (held - used) of what it has past what is used, so the
  // entries' room and the arena's limit together stay within `keep` and the arena's capacity takes the rest.
  auto room_kept = [&](uint64_t limit, uint64_t in_use) {
    const unsigned __int128 room = limit - in_use;
    return in_use + static_cast<uint64_t>(room * (keep - used) / (held - used));
  };
  entry_limit_ = room_kept(entry_limit_, entries());
  if (bytes()) {
    arena_limit_ = room_kept(arena_limit_, arena_used_);
    byte_entries_.shrink_capacity(entry_limit_);
    arena_.shrink_capacity(keep - entry_limit_ * 16);
  } else {
    numeric_.shrink_capacity(entry_limit_);
  }
  uint64_t kept = held;
  while (kept - reservations_.back().bytes() >= keep) {
    kept -= reservations_.back().bytes();
    reservations_.pop_back();
  }
  reservations_.back().release_part(kept - keep);
}

void ExactBuffer::release() noexcept {
  empty();
  numeric_.release();
  byte_entries_.release();
  arena_.release();
  reservations_.clear();
  entry_limit_ = 0;
  arena_limit_ = 0;
}

}  // namespace qv
