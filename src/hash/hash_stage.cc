#include "hash/hash_stage.h"

#include <cstring>

namespace qv {

void HashStage::forward(size_t size) {
  if (forward_ == nullptr) return;
  if (handover_ == Handover::Through) {
    forward_->write_through(buffer_.data(), size);
  } else {
    forward_->write(buffer_.data(), size);
  }
}

void HashStage::hand_over() {
  hasher_.update(buffer_.data(), buffer_.size());
  forward(buffer_.size());
  used_ = 0;
}

void HashStage::write(const void* data, size_t size) {
  if (size == 0) return;  // an empty value may come without an address, which memcpy may not be given
  const auto* bytes = static_cast<const uint8_t*>(data);
  // The stage is handed over only when full: every handover is whole chunks, which go to the wide backend.
  while (size > buffer_.size() - used_) {
    const size_t take = buffer_.size() - used_;
    std::memcpy(buffer_.data() + used_, bytes, take);
    bytes += take;
    size -= take;
    used_ = buffer_.size();
    hand_over();
  }
  std::memcpy(buffer_.data() + used_, bytes, size);
  used_ += size;
}

Digest32 HashStage::finish() {
  hasher_.update(buffer_.data(), used_);
  forward(used_);
  used_ = 0;
  return hasher_.finalize();
}

}  // namespace qv
