/*
 * Grants byte reservations by raising shared counters on each node from the root to an account,
 * and gives them back by subtracting. A grant runs under the root's mutex and returns a
 * Reservation holding the chain, so dropping it lowers the same nodes it raised. Memory requests
 * go through reserve_memory_asking, other kinds straight to reserve_bytes_as_is.
 * ChunkedReservation sits on top, covering many small charges with few reservations.
 */
#include "base/resource.h"

#include <algorithm>

#include "base/memory_arbiter.h"

namespace qv {

const char* resource_name(ResourceKind kind) {
  return kind == ResourceKind::Memory ? "memory" : "temporary storage";
}

ResourceAccount root_account(const ResourceLimits& limits) {
  auto chain = std::make_shared<std::vector<std::shared_ptr<AccountNode>>>();
  chain->push_back(std::make_shared<AccountNode>(limits.max_memory_bytes, limits.max_temp_bytes));
  chain->front()->arbiter = std::make_shared<MemoryArbiter>();
  return ResourceAccount(std::move(chain), limits);
}

ResourceAccount child_account(const ResourceAccount& parent, uint64_t memory_limit, uint64_t temp_limit) {
  // Copies the pointers, not the nodes: parent and child share the ancestors' counters, and the
  // parent's chain stays unchanged.
  auto chain = std::make_shared<std::vector<std::shared_ptr<AccountNode>>>(*parent.chain());
  chain->push_back(std::make_shared<AccountNode>(memory_limit, temp_limit));
  return ResourceAccount(std::move(chain), parent.limits());
}

Reservation& Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    release();
    chain_ = std::move(other.chain_);
    bytes_ = other.bytes_;
    kind_ = other.kind_;
    other.bytes_ = 0;
  }
  return *this;
}

void Reservation::release() noexcept {
  if (chain_ && bytes_ > 0) {
    int k = static_cast<int>(kind_);
    for (const auto& node : *chain_) node->used[k].fetch_sub(bytes_, std::memory_order_acq_rel);
  }
  chain_.reset();
  bytes_ = 0;
}

void Reservation::release_part(uint64_t bytes) noexcept {
  // Also catches an empty reservation, whose bytes_ is 0, so chain_ is not null in the loop below.
  if (bytes >= bytes_) return release();
  if (bytes == 0) return;
  const int k = static_cast<int>(kind_);
  for (const auto& node : *chain_) node->used[k].fetch_sub(bytes, std::memory_order_acq_rel);
  bytes_ -= bytes;
}

Reservation reserve_bytes(const ResourceAccount& account, uint64_t bytes, ResourceKind kind) {
  if (kind != ResourceKind::Memory) return reserve_bytes_as_is(account, bytes, kind);
  return reserve_memory_asking(account, bytes, nullptr, 0);
}

Reservation reserve_bytes_as_is(const ResourceAccount& account, uint64_t bytes, ResourceKind kind) {
  const auto& nodes = *account.chain();
  const int k = static_cast<int>(kind);
  std::lock_guard<std::mutex> guard(nodes.front()->lock);

  // Remember what this reservation wrote into each used counter, to raise the peaks once all are charged.
  uint64_t written_small[8];
  std::vector<uint64_t> written_large;
  uint64_t* written = written_small;
  if (nodes.size() > 8) {
    written_large.resize(nodes.size());
    written = written_large.data();
  }

  for (size_t i = 0; i < nodes.size(); ++i) {
    AccountNode& node = *nodes[i];
    uint64_t current = node.used[k].load(std::memory_order_acquire);
    for (;;) {
      uint64_t sum = current + bytes;
      // The first test catches wrap-around. With a limit of 100 and 70 used, asking for 40 gives
      // 110 and is refused.
      if (sum < current || sum > node.limit[k]) {
        // Undo the nodes this attempt already charged; releases may have lowered them meanwhile, which a
        // subtraction handles correctly.
        for (size_t j = 0; j < i; ++j) nodes[j]->used[k].fetch_sub(bytes, std::memory_order_acq_rel);
        throw EngineError::resource_limit(resource_name(kind), bytes, current, node.limit[k]);
      }
      // A concurrent release may lower the counter between the read and the exchange: then re-test.
      if (node.used[k].compare_exchange_weak(current, sum, std::memory_order_acq_rel)) {
        written[i] = sum;
        break;
      }
    }
  }
  for (size_t i = 0; i < nodes.size(); ++i) {
    std::atomic<uint64_t>& peak = nodes[i]->peak[k];
    uint64_t seen = peak.load(std::memory_order_acquire);
    // Compares the value written at the charge, since a release may have lowered used by now. A
    // failed exchange reloads seen.
    while (seen < written[i] && !peak.compare_exchange_weak(seen, written[i], std::memory_order_acq_rel)) {
    }
  }
  return Reservation(account.chain(), bytes, kind);
}

uint64_t available_bytes(const ResourceAccount& account, ResourceKind kind) {
  uint64_t room = UINT64_MAX;
  for (const auto& node : *account.chain()) {
    const uint64_t used = node->used_of(kind), limit = node->limit_of(kind);
    // Testing used >= limit first keeps the subtraction from wrapping. With 30 bytes left on the
    // root and 40 on the child, room ends at 30.
    room = std::min(room, used >= limit ? 0 : limit - used);
  }
  return room;
}

void ChunkedReservation::charge_beyond_reserved(uint64_t n, uint64_t limit, const char* budget_name) {
  uint64_t total = used_ + n;
  if (total < used_) throw EngineError::resource_limit(budget_name, n, used_, limit);
  // Raised before anything is reserved: if the loop throws, used_ exceeds reserved_ and
  // charge_reserved sends later charges back here.
  used_ = total;
  while (reserved_ < used_) {
    uint64_t headroom = reserved_ >= limit ? 0 : limit - reserved_;
    uint64_t shortfall = used_ - reserved_;
    uint64_t chunk;
    // With 10 MiB of headroom, a shortfall of 100 bytes takes 1 MiB and one of 3 MiB takes 3 MiB.
    // With 0.5 MiB left, the chunk is that 0.5 MiB; if still short, the next pass finds no
    // headroom and throws.
    if (headroom < kChunkBytes) {
      chunk = headroom;
    } else if (shortfall < kChunkBytes) {
      chunk = kChunkBytes;
    } else {
      chunk = headroom < shortfall ? headroom : shortfall;
    }
    if (chunk == 0) throw EngineError::resource_limit(budget_name, n, reserved_, limit);
    reservations_.push_back(reserve_bytes(account_, chunk, kind_));
    reserved_ += chunk;
  }
}

}  // namespace qv
