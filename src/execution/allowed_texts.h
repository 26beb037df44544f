// Membership in a column's allowlist, byte for byte, as the kernels test it for every text value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "plan/column_kernel.h"

namespace qv {

// Membership in an allowlist. A short list is tested without the kernel's hash set, which costs more than the
// test of a few entries; a long one is looked up in that set. A text of up to 16 bytes is compared by its length
// and two overlapping words, with no branch per entry: values drawn at random from a few entries would otherwise
// mispredict at almost every value. Usually the short entries are spread over a table of slots by a multiplier
// chosen when the list is read, one entry a slot, so that a text is compared with the one entry of its slot;
// when no multiplier tried spreads them so, the text is compared with every entry.
class AllowedTexts {
 public:
  //! `allowed` may be null (no allowlist); it must outlive this object.
  static constexpr size_t kScanLimit = 16;
  static constexpr size_t kKeyBytes = 16;

  explicit AllowedTexts(const Allowlist* allowed) : set_(allowed) {
    if (allowed == nullptr || allowed->size() > kScanLimit) return;
    for (const std::string& text : *allowed) {
      entries_[count_] = text;
      sizes_[count_] = text.size();
      if (text.size() <= kKeyBytes) {
        keys_[count_] = key_of(text);
      } else {
        long_entries_ = true;
      }
      ++count_;
    }
    scan_ = true;
    spread_entries();
  }
  bool present() const { return set_ != nullptr; }
  bool contains(std::string_view text) const {
    if (!scan_) return set_->find(text) != set_->end();
    if (text.size() > kKeyBytes) return long_entries_ && contains_long(text);
    const Key key = key_of(text);
    if (spread_) {
      const Slot& slot = slots_[slot_of(key, text.size(), multiplier_)];
      return (slot.size == text.size()) & (slot.key.head == key.head) & (slot.key.tail == key.tail);
    }
    // An entry longer than kKeyBytes never has the size of a text this short, so its empty key is never taken.
    bool hit = false;
    for (size_t k = 0; k < count_; ++k) {
      hit |= (sizes_[k] == text.size()) & (keys_[k].head == key.head) & (keys_[k].tail == key.tail);
    }
    return hit;
  }

 private:
  // The first and the last word of a text of up to kKeyBytes bytes, each of the widest size (8, 4, 2 or 1
  // bytes) that fits in it: together they cover every byte, so texts of one length with equal keys are equal.
  // Only the text's own bytes are read; an empty text may have no data pointer and is never read.
  struct Key {
    uint64_t head = 0;
    uint64_t tail = 0;
  };
  static Key key_of(std::string_view text) {
    const char* p = text.data();
    const size_t n = text.size();
    if (n >= 8) return {load<uint64_t>(p), load<uint64_t>(p + n - 8)};
    if (n >= 4) return {load<uint32_t>(p), load<uint32_t>(p + n - 4)};
    if (n >= 2) return {load<uint16_t>(p), load<uint16_t>(p + n - 2)};
    if (n == 1) return {load<uint8_t>(p), 0};
    return {};
  }

  // A table of 64 slots holds at most 16 entries, so a multiplier that leaves no two of them in one slot is
  // found within a few tries.
  static constexpr int kSlotBits = 6;
  static constexpr int kMultiplierTries = 64;
  struct Slot {
    Key key;
    size_t size = SIZE_MAX;  //!< SIZE_MAX: empty, never the size of a text that is looked up here
  };
  static size_t slot_of(const Key& key, size_t size, uint64_t multiplier) {
    const uint64_t mixed = (key.head * 0x9e3779b97f4a7c15ULL) ^ (key.tail + size);
    return static_cast<size_t>((mixed * multiplier) >> (64 - kSlotBits));
  }

  void spread_entries() {
    uint64_t multiplier = 0x2545f4914f6cdd1dULL;
    for (int attempt = 0; attempt < kMultiplierTries; ++attempt, multiplier += 0x9e3779b97f4a7c16ULL) {
      for (Slot& slot : slots_) slot = Slot{};
      bool spread = true;
      for (size_t k = 0; k < count_ && spread; ++k) {
        if (sizes_[k] > kKeyBytes) continue;
        Slot& slot = slots_[slot_of(keys_[k], sizes_[k], multiplier)];
        spread = slot.size == SIZE_MAX;
        slot = Slot{keys_[k], sizes_[k]};
      }
      if (spread) {
        multiplier_ = multiplier;
        spread_ = true;
        return;
      }
    }
  }

  bool contains_long(std::string_view text) const {
    for (size_t k = 0; k < count_; ++k) {
      if (sizes_[k] == text.size() && std::memcmp(entries_[k].data(), text.data(), text.size()) == 0) return true;
    }
    return false;
  }

  template <class T>
  static T load(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }

  const Allowlist* set_;
  std::string_view entries_[kScanLimit];
  size_t sizes_[kScanLimit] = {};
  Key keys_[kScanLimit];
  size_t count_ = 0;
  Slot slots_[size_t{1} << kSlotBits];
  uint64_t multiplier_ = 0;
  bool scan_ = false;
  bool spread_ = false;
  bool long_entries_ = false;
};

}  // namespace qv
