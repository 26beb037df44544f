/*
 * Gets a refused memory reservation through by making other holders give memory back.
 * reserve_memory_asking tries the reservation in a loop, and after each refusal release_largest
 * picks one holder not yet in the loop's `asked` list, so the loop ends at the latest when no
 * holder qualifies. Holders are registered by address under lock_, which moves of a MemoryHolder
 * keep up to date.
 */
#include "base/memory_arbiter.h"

#include <algorithm>

namespace qv {

bool MemoryArbiter::release_largest(uint64_t than, const MemoryHolder* except,
                                    std::vector<const MemoryHolder*>& asked, uint64_t wanted) {
  MemoryHolder* largest = nullptr;
  {
    // releasable_bytes() runs under this lock, so it must not join, leave or count holders: the
    // mutex is not recursive.
    std::lock_guard<std::mutex> guard(lock_);
    uint64_t most = than;
    asking_ = except;
    for (MemoryHolder* holder : holders_) {
      if (holder == except || std::find(asked.begin(), asked.end(), holder) != asked.end()) continue;
      const uint64_t bytes = holder->releasable_bytes();
      // Strictly more, starting from `than`: with `than` 100 and holders of 100, 300 and 300
      // bytes, the second is chosen.
      if (bytes > most) {
        most = bytes;
        largest = holder;
      }
    }
    asking_ = nullptr;
  }
  if (largest == nullptr) return false;
  asked.push_back(largest);
  // Outside the lock: the holder reserves and releases as it gives memory back, and may leave.
  largest->release_memory(wanted);
  return true;
}

size_t MemoryArbiter::holder_count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return holders_.size();
}

void MemoryArbiter::join(MemoryHolder* holder) {
  std::lock_guard<std::mutex> guard(lock_);
  holders_.push_back(holder);
}

void MemoryArbiter::leave(MemoryHolder* holder) noexcept {
  std::lock_guard<std::mutex> guard(lock_);
  holders_.erase(std::remove(holders_.begin(), holders_.end(), holder), holders_.end());
}

void MemoryArbiter::replace(MemoryHolder* old_holder, MemoryHolder* new_holder) noexcept {
  std::lock_guard<std::mutex> guard(lock_);
  // Keeps the holder's place in the list, and with it the order that settles ties.
  std::replace(holders_.begin(), holders_.end(), old_holder, new_holder);
}

MemoryHolder::MemoryHolder(MemoryHolder&& other) noexcept : arbiter_(std::move(other.arbiter_)) {
  if (arbiter_) arbiter_->replace(&other, this);
}

MemoryHolder& MemoryHolder::operator=(MemoryHolder&& other) noexcept {
  if (this == &other) return *this;
  // Must come before arbiter_ is overwritten, or this address would stay listed in the arbiter it
  // had.
  leave_arbiter();
  arbiter_ = std::move(other.arbiter_);
  if (arbiter_) arbiter_->replace(&other, this);
  return *this;
}

void MemoryHolder::join_arbiter(const ResourceAccount& account) {
  leave_arbiter();
  arbiter_ = account.arbiter();
  arbiter_->join(this);
}

void MemoryHolder::leave_arbiter() noexcept {
  if (!arbiter_) return;
  arbiter_->leave(this);
  arbiter_.reset();
}

Reservation MemoryHolder::reserve_asking_others(const ResourceAccount& account, uint64_t bytes, uint64_t than) {
  return reserve_memory_asking(account, bytes, this, than);
}

Reservation reserve_memory_asking(const ResourceAccount& account, uint64_t bytes, const MemoryHolder* except,
                                  uint64_t than) {
  std::vector<const MemoryHolder*> asked;
  for (;;) {
    try {
      return reserve_bytes_as_is(account, bytes, ResourceKind::Memory);
    } catch (const EngineError&) {
      // With 100 bytes asked for and 30 available this is 70; the min keeps it from wrapping if
      // more than `bytes` is available by now.
      const uint64_t lacking = bytes - std::min(bytes, available_bytes(account, ResourceKind::Memory));
      if (!account.arbiter()->release_largest(than, except, asked, lacking)) throw;
    }
  }
}

}  // namespace qv
