// Membership in a column's allowlist, byte for byte, as the kernels test it for every text value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "plan/column_kernel.h"

namespace qv {

// Membership in an allowlist. A short list is scanned (length first, then bytes), which beats hashing every
// value; a long one is looked up in the kernel's hash set.
class AllowedTexts {
 public:
  //! `allowed` may be null (no allowlist); it must outlive this object.
  static constexpr size_t kScanLimit = 16;

  explicit AllowedTexts(const Allowlist* allowed) : set_(allowed) {
    if (allowed == nullptr || allowed->size() > kScanLimit) return;
    for (const std::string& text : *allowed) short_[count_++] = text;
    scan_ = true;
  }
  bool present() const { return set_ != nullptr; }
  bool contains(std::string_view text) const {
    if (!scan_) return set_->find(text) != set_->end();
    for (size_t k = 0; k < count_; ++k) {
      if (short_[k].size() == text.size() && same_bytes(short_[k].data(), text.data(), text.size())) return true;
    }
    return false;
  }

  //! Whether the `n` bytes at `a` and `b` are equal. Short texts are compared by two overlapping loads each,
  //! which reads only the `n` bytes and costs no call; an empty text may have no data pointer and is never read.
  static bool same_bytes(const char* a, const char* b, size_t n) {
    if (n >= 8) {
      if (n > 16) return std::memcmp(a, b, n) == 0;
      return load<uint64_t>(a) == load<uint64_t>(b) && load<uint64_t>(a + n - 8) == load<uint64_t>(b + n - 8);
    }
    if (n >= 4) return load<uint32_t>(a) == load<uint32_t>(b) && load<uint32_t>(a + n - 4) == load<uint32_t>(b + n - 4);
    if (n >= 2) return load<uint16_t>(a) == load<uint16_t>(b) && load<uint16_t>(a + n - 2) == load<uint16_t>(b + n - 2);
    return n == 0 || *a == *b;
  }

 private:
  template <class T>
  static T load(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }

  const Allowlist* set_;
  std::string_view short_[kScanLimit];
  size_t count_ = 0;
  bool scan_ = false;
};

}  // namespace qv
