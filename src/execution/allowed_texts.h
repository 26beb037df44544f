// Membership in a column's allowlist, byte for byte, as the kernels test it for every text value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "plan/column_kernel.h"

namespace qv {

// Membership in an allowlist. A short list is scanned, which beats hashing every value; a long one is looked up
// in the kernel's hash set. A text of up to 16 bytes is compared with every entry at once by its length and two
// overlapping words, with no branch per entry: values drawn at random from a few entries would otherwise
// mispredict the scan at almost every value.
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
  }
  bool present() const { return set_ != nullptr; }
  bool contains(std::string_view text) const {
    if (!scan_) return set_->find(text) != set_->end();
    if (text.size() > kKeyBytes) return long_entries_ && contains_long(text);
    const Key key = key_of(text);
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
  bool scan_ = false;
  bool long_entries_ = false;
};

}  // namespace qv
