#include "leakage/identity_overlap.h"

#include <algorithm>
#include <cstring>

#include "hashtable/open_table.h"
#include "leakage/identity_sort.h"

namespace qv {
namespace {

uint64_t word(const Digest32& id, size_t w) {
  uint64_t x;
  std::memcpy(&x, id.data() + 8 * w, 8);
  return x;
}

bool same(const Digest32& a, const Digest32& b) {
  return ((word(a, 0) ^ word(b, 0)) | (word(a, 1) ^ word(b, 1)) | (word(a, 2) ^ word(b, 2)) |
          (word(a, 3) ^ word(b, 3))) == 0;
}

// Bytes from `depth` on that every identity of both ranges shares with the first of them (at least one range
// is not empty).
size_t shared_prefix(const Digest32* left, size_t left_count, const Digest32* right, size_t right_count,
                     size_t depth) {
  const Digest32& first = left_count > 0 ? left[0] : right[0];
  size_t shared = 32;
  auto narrow = [&](const Digest32* ids, size_t count) {
    for (size_t i = 0; i < count && shared > depth; ++i) {
      size_t at = depth;
      while (at < shared && ids[i][at] == first[at]) ++at;
      shared = at;
    }
  };
  narrow(left, left_count);
  narrow(right, right_count);
  return shared;
}

constexpr uint32_t kNone = UINT32_MAX;

class Overlap {
 public:
  // Tables as large as the larger side needs, up to the largest range's.
  Overlap(size_t largest, uint64_t max_samples, std::vector<Digest32>& samples, const CancelFlag& cancel,
          const HashSeed& seed)
      : max_samples_(max_samples),
        samples_(samples),
        cancel_(cancel),
        seed_(seed),
        left_slots_(table_slots(std::min(largest, kOverlapRangeIds))),
        right_slots_(left_slots_.size()) {}

  IdentityOverlap result;

  // Two ranges whose identities all agree on their first `depth` bytes, with each other too.
  void ranges(Digest32* left, size_t left_count, Digest32* right, size_t right_count, size_t depth) {
    while (true) {
      if (left_count == 0 && right_count == 0) return;
      cancel_.throw_if_set();
      if (depth == 32) {
        // One value on each side that has any, the same on both.
        result.left_distinct += left_count > 0;
        result.right_distinct += right_count > 0;
        if (left_count > 0 && right_count > 0) {
          ++result.common;
          if (samples_.size() < max_samples_) samples_.push_back(left[0]);
        }
        return;
      }
      if (left_count <= kOverlapRangeIds && right_count <= kOverlapRangeIds) {
        count_by_tables(left, left_count, right, right_count);
        return;
      }
      size_t left_counts[256], right_counts[256];
      count_identity_bytes(left, left_count, depth, left_counts);
      count_identity_bytes(right, right_count, depth, right_counts);
      const unsigned first = left_count > 0 ? left[0][depth] : right[0][depth];
      if (left_counts[first] == left_count && right_counts[first] == right_count) {
        // Nothing splits here: go on past all the bytes they share.
        depth = shared_prefix(left, left_count, right, right_count, depth + 1);
        continue;
      }
      partition_identities(left, depth, left_counts);
      partition_identities(right, depth, right_counts);
      for (int b = 0; b < 256; ++b) {
        ranges(left, left_counts[b], right, right_counts[b], depth + 1);
        left += left_counts[b];
        right += right_counts[b];
      }
      return;
    }
  }

 private:
  // Every byte takes part: identities of one range share their leading bytes, and the test data's do more. One
  // fold of two secret-keyed halves, the step of hash_bytes: identities are digests, so keys equal in both halves
  // can only be found by a search over 128 bits for each pair, not chosen. With hash_word's two folds the
  // key-mode leakage of bench_leakage.py took 1.27 to 1.29 s of CPU, with one 1.17 to 1.26, with the former
  // unseeded mix 1.19 to 1.23 (least of five runs, processes alternating).
  uint64_t hash(const Digest32& id) const {
    return fold_multiply(word(id, 0) ^ word(id, 2) ^ seed_.words[0], word(id, 1) ^ word(id, 3) ^ seed_.words[1]);
  }

  // The index of the identity in `ids` equal to `id` (whose hash is `h`), or none after putting `index` in its
  // place when `insert`.
  uint32_t find(OpenTable<EntrySlot>& table, const Digest32* ids, const Digest32& id, uint64_t h, uint32_t index,
                bool insert) const {
    const auto probe = table.find(h, [&](const EntrySlot& slot) { return same(ids[slot.entry - 1], id); });
    if (probe.found) return probe.slot->entry - 1;
    if (insert) table.put(probe.slot, EntrySlot{index + 1});
    return kNone;
  }

  // Tables at most half full.
  static uint64_t table_slots(size_t count) {
    size_t slots = 16;
    while (slots < 2 * count) slots *= 2;
    return slots;
  }

  void count_by_tables(const Digest32* left, size_t left_count, const Digest32* right, size_t right_count) {
    OpenTable<EntrySlot> left_table(TableLoad::Half);
    OpenTable<EntrySlot> right_table(TableLoad::Half);
    left_table.lend(left_slots_.data(), table_slots(left_count));
    right_table.lend(right_slots_.data(), table_slots(right_count));
    for (size_t i = 0; i < left_count; ++i) {
      const uint64_t h = hash(left[i]);
      if (find(left_table, left, left[i], h, static_cast<uint32_t>(i), true) == kNone) ++result.left_distinct;
    }
    const bool sampling = samples_.size() < max_samples_;
    common_.clear();
    for (size_t j = 0; j < right_count; ++j) {
      const uint64_t h = hash(right[j]);
      if (find(right_table, right, right[j], h, static_cast<uint32_t>(j), true) != kNone) continue;
      ++result.right_distinct;
      if (left_count == 0 || find(left_table, left, right[j], h, 0, false) == kNone) continue;
      ++result.common;
      if (sampling) common_.push_back(static_cast<uint32_t>(j));
    }
    if (common_.empty()) return;
    const size_t take = static_cast<size_t>(std::min<uint64_t>(common_.size(), max_samples_ - samples_.size()));
    auto less = [right](uint32_t a, uint32_t b) { return right[a] < right[b]; };
    std::partial_sort(common_.begin(), common_.begin() + static_cast<ptrdiff_t>(take), common_.end(), less);
    for (size_t k = 0; k < take; ++k) samples_.push_back(right[common_[k]]);
  }

  uint64_t max_samples_;
  std::vector<Digest32>& samples_;
  const CancelFlag& cancel_;
  HashSeed seed_;
  std::vector<EntrySlot> left_slots_;
  std::vector<EntrySlot> right_slots_;
  std::vector<uint32_t> common_;
};

}  // namespace

IdentityOverlap overlap_identities(Digest32* left, size_t left_count, Digest32* right, size_t right_count,
                                   uint64_t max_samples, std::vector<Digest32>& samples, const CancelFlag& cancel) {
  return overlap_identities(left, left_count, right, right_count, max_samples, samples, cancel, HashSeed::random());
}

IdentityOverlap overlap_identities(Digest32* left, size_t left_count, Digest32* right, size_t right_count,
                                   uint64_t max_samples, std::vector<Digest32>& samples, const CancelFlag& cancel,
                                   const HashSeed& seed) {
  Overlap overlap(std::max(left_count, right_count), max_samples, samples, cancel, seed);
  overlap.ranges(left, left_count, right, right_count, 0);
  return overlap.result;
}

}  // namespace qv
