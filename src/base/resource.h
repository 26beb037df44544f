// Resource accounting: a tree of accounts with memory and temporary-storage limits.
//
// Code that is about to hold a sizeable buffer or write a spill file first reserves the bytes. A reservation
// charges every account on the chain from the root to the reserving account and is refused with a
// ResourceLimit error when any of them would go over its limit. It is released when dropped.
//
// Thread safety: accounts and reservations may be used from several threads. Every reservation in a tree is
// serialised by the root node's mutex, so two reservations never interleave their charges; releases are
// lock-free atomic subtractions and may run at any time. A ChunkedReservation is used by one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/error.h"

namespace qv {

//! The four limits of one call; only the first two are enforced by accounts, the caps are carried along.
struct ResourceLimits {
  uint64_t max_memory_bytes = 536870912;     //!< 512 MiB
  uint64_t max_temp_bytes = 4294967296;      //!< 4 GiB
  uint64_t max_output_records = 100000;
  uint64_t max_samples = 100;
  bool operator==(const ResourceLimits&) const = default;
};

enum class ResourceKind : uint8_t { Memory = 0, TempStorage = 1 };

//! "memory" or "temporary storage".
const char* resource_name(ResourceKind kind);

class MemoryArbiter;

//! One account of the tree. Shared by every handle, child and reservation that refers to it.
struct AccountNode {
  AccountNode(uint64_t memory_limit, uint64_t temp_limit) : limit{memory_limit, temp_limit} {}
  AccountNode(const AccountNode&) = delete;
  AccountNode& operator=(const AccountNode&) = delete;

  uint64_t limit[2];
  std::atomic<uint64_t> used[2] = {0, 0};
  std::atomic<uint64_t> peak[2] = {0, 0};
  std::mutex lock;  //!< taken only on the root node, for the whole of a reservation
  //! On the root node only: the call's memory arbiter (memory_arbiter.h).
  std::shared_ptr<MemoryArbiter> arbiter;

  uint64_t used_of(ResourceKind kind) const { return used[static_cast<int>(kind)].load(std::memory_order_acquire); }
  uint64_t peak_of(ResourceKind kind) const { return peak[static_cast<int>(kind)].load(std::memory_order_acquire); }
  uint64_t limit_of(ResourceKind kind) const { return limit[static_cast<int>(kind)]; }
};

using AccountChain = std::shared_ptr<const std::vector<std::shared_ptr<AccountNode>>>;

//! A handle on an account: its chain from the root (first) to its own node (last), never empty.
class ResourceAccount {
 public:
  const ResourceLimits& limits() const { return limits_; }
  const AccountChain& chain() const { return chain_; }
  AccountNode& node() const { return *chain_->back(); }
  AccountNode& root() const { return *chain_->front(); }
  //! The arbiter of the call, on the root node.
  const std::shared_ptr<MemoryArbiter>& arbiter() const { return root().arbiter; }

  uint64_t memory_used() const { return node().used_of(ResourceKind::Memory); }
  uint64_t memory_peak() const { return node().peak_of(ResourceKind::Memory); }
  uint64_t temp_used() const { return node().used_of(ResourceKind::TempStorage); }
  uint64_t temp_peak() const { return node().peak_of(ResourceKind::TempStorage); }

 private:
  ResourceAccount(AccountChain chain, ResourceLimits limits) : chain_(std::move(chain)), limits_(limits) {}
  AccountChain chain_;
  ResourceLimits limits_;

  friend ResourceAccount root_account(const ResourceLimits& limits);
  friend ResourceAccount child_account(const ResourceAccount& parent, uint64_t memory_limit, uint64_t temp_limit);
};

//! A new root account with the call's memory and temporary-storage limits.
ResourceAccount root_account(const ResourceLimits& limits);
//! A child of `parent` with limits of its own; its charges also count against every ancestor.
ResourceAccount child_account(const ResourceAccount& parent, uint64_t memory_limit, uint64_t temp_limit);

//! Bytes held on every node of a chain until dropped. Move-only: copying would release twice.
class Reservation {
 public:
  Reservation() = default;
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  Reservation(Reservation&& other) noexcept
      : chain_(std::move(other.chain_)), bytes_(other.bytes_), kind_(other.kind_) {
    other.bytes_ = 0;
  }
  Reservation& operator=(Reservation&& other) noexcept;
  ~Reservation() { release(); }

  uint64_t bytes() const { return bytes_; }
  ResourceKind kind() const { return kind_; }
  //! Releases the bytes now; the reservation is then empty.
  void release() noexcept;
  //! Releases `bytes` of them now (at most what it holds) and keeps the rest.
  void release_part(uint64_t bytes) noexcept;

 private:
  Reservation(AccountChain chain, uint64_t bytes, ResourceKind kind)
      : chain_(std::move(chain)), bytes_(bytes), kind_(kind) {}
  AccountChain chain_;
  uint64_t bytes_ = 0;
  ResourceKind kind_ = ResourceKind::Memory;

  friend Reservation reserve_bytes_as_is(const ResourceAccount& account, uint64_t bytes, ResourceKind kind);
};

//! Grants `bytes` of `kind` on every node of the account's chain, or throws ResourceLimit with the figures of
//! the first node (from the root down) that cannot take them. A refusal leaves every counter unchanged. Memory
//! refused is asked of the call's MemoryHolders, largest first, before the refusal is thrown (memory_arbiter.h),
//! so what the exact stores and value sets hold to go faster never starves the rest of a call.
Reservation reserve_bytes(const ResourceAccount& account, uint64_t bytes, ResourceKind kind);
//! reserve_bytes that asks no holder: for the holders' own memory, which choose whom they ask.
Reservation reserve_bytes_as_is(const ResourceAccount& account, uint64_t bytes, ResourceKind kind);
//! The most bytes of `kind` a reservation on `account` could be granted now: the least room left on any node of
//! its chain. Only a snapshot when other threads reserve on the tree.
uint64_t available_bytes(const ResourceAccount& account, ResourceKind kind);

//! A growing byte budget of one kind, reserved on its account in chunks of about 1 MiB. It only grows.
class ChunkedReservation {
 public:
  static constexpr uint64_t kChunkBytes = 1048576;  //!< 1 MiB

  ChunkedReservation(ResourceAccount account, ResourceKind kind) : account_(std::move(account)), kind_(kind) {}

  uint64_t reserved() const { return reserved_; }
  uint64_t used() const { return used_; }
  size_t reservation_count() const { return reservations_.size(); }
  const ResourceAccount& account() const { return account_; }

  //! Charges `n` more bytes under the budget limit `limit`, named `resource_name` in refusals of the budget
  //! itself. NOTE: `used` stays raised when a later step fails; the caller ends its operation then.
  void charge(uint64_t n, uint64_t limit, const char* resource_name) {
    if (!charge_reserved(n)) charge_beyond_reserved(n, limit, resource_name);
  }

 private:
  //! Charges `n` bytes when the chunks already reserved hold them, else charges nothing and returns false. Most
  //! charges (an output's event lines, a spill file's blocks) take this path without a call: when the diff still
  //! charged each of its records here, at 10 M rows a side, the out-of-line charge was 1.9 % of its samples.
  bool charge_reserved(uint64_t n) {
    if (used_ > reserved_ || n > reserved_ - used_) return false;
    used_ += n;
    return true;
  }
  void charge_beyond_reserved(uint64_t n, uint64_t limit, const char* resource_name);

  ResourceAccount account_;
  ResourceKind kind_;
  std::vector<Reservation> reservations_;
  uint64_t reserved_ = 0;
  uint64_t used_ = 0;
};

//! Temporary-storage budget charge, limited by the account's max_temp_bytes.
inline void charge_temp_storage(ChunkedReservation& budget, uint64_t n) {
  budget.charge(n, budget.account().limits().max_temp_bytes, "temporary storage");
}

}  // namespace qv
