// Membership in a column's allowlist, byte for byte, as the kernels test it for every text value.
#pragma once

#include <cstddef>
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
      // An empty value may have no data pointer at all, which memcmp must not see.
      if (short_[k].size() == text.size() &&
          (text.empty() || std::memcmp(short_[k].data(), text.data(), text.size()) == 0)) {
        return true;
      }
    }
    return false;
  }

 private:
  const Allowlist* set_;
  std::string_view short_[kScanLimit];
  size_t count_ = 0;
  bool scan_ = false;
};

}  // namespace qv
