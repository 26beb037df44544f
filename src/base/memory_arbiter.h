// The memory arbiter: the one place where the holders of a call's memory are asked to give some back.
//
// Some of what a call holds in memory it holds only to go faster, and could give back on request: an exact
// store's buffer (by writing it out as a run), a scan's value sets (by moving their values into a store), a
// diff's in-memory partition (by writing it out). Each such holder is a MemoryHolder and joins the arbiter of its
// call, which lives on the root of the call's account tree (one per root_account). When a memory reservation is
// refused (reserve_bytes), the arbiter asks the holder that could give back the most to do so and the reservation
// is tried again; then the next largest, and so on, until it is granted or no holder is left to ask. Each holder
// is asked at most once per refused reservation. So a consumer that started late or grows slowly is not starved
// while another keeps the budget, and what each gives back depends only on the input and the limits.
//
// A holder's part: releasable_bytes() is what release_memory() would give back now; 0 while the holder is inside
// an operation of its own (it is never re-entered) or holds nothing it can give. release_memory(wanted) gives it
// back, or, for a holder that can go on with less, at least the `wanted` bytes the refused reservation lacks, and
// keeps the rest. It never throws: a failure is kept by the holder and becomes the error of its next use. It may
// reserve memory and temporary storage of its own meanwhile (without asking others: reserve_bytes_as_is) and may
// leave the arbiter, but must not make another holder join or leave.
//
// Thread safety: joining and leaving take the arbiter's lock and may come from any thread. A holder is asked on
// the thread whose reservation was refused, so a call whose holders are in use on several threads at once must
// not let them join (the partitioned runs that use threads hold none).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/resource.h"

namespace qv {

class MemoryHolder;

class MemoryArbiter {
 public:
  MemoryArbiter() = default;
  MemoryArbiter(const MemoryArbiter&) = delete;
  MemoryArbiter& operator=(const MemoryArbiter&) = delete;

  //! Asks the holder that could give back the most, if that is more than `than` bytes, to give back at least
  //! `wanted` bytes of it (see MemoryHolder::release_memory); holders in `asked` and `except` are passed over, and
  //! the one asked is added to `asked`. Among equals the first to join is asked. Whether one was asked.
  bool release_largest(uint64_t than, const MemoryHolder* except, std::vector<const MemoryHolder*>& asked,
                       uint64_t wanted = UINT64_MAX);
  //! Holders that joined and have not left.
  size_t holder_count() const;
  //! For a holder's releasable_bytes while release_largest weighs it: the holder whose request is served (its
  //! `except`), or nullptr for a reservation of no holder's. So a holder may keep what would cost it more to give
  //! back than the asker loses without it.
  const MemoryHolder* asking() const { return asking_; }

 private:
  friend class MemoryHolder;
  void join(MemoryHolder* holder);
  void leave(MemoryHolder* holder) noexcept;
  void replace(MemoryHolder* old_holder, MemoryHolder* new_holder) noexcept;

  mutable std::mutex lock_;
  std::vector<MemoryHolder*> holders_;  //!< in the order they joined
  const MemoryHolder* asking_ = nullptr;  //!< while release_largest weighs the holders, under the lock
};

//! What holds memory it can give back on request (see the top of this file). Not copyable: the arbiter knows a
//! holder by its address, so a move puts the new object in the old one's place.
class MemoryHolder {
 public:
  //! Memory release_memory() would give back now; 0 while busy with an operation of its own.
  virtual uint64_t releasable_bytes() const = 0;
  //! Gives that memory back, or at least `wanted` bytes of it where the holder can keep the rest to go on with;
  //! afterwards releasable_bytes() is what it kept, 0 when it kept nothing, until it takes memory again.
  virtual void release_memory(uint64_t wanted) noexcept = 0;

 protected:
  MemoryHolder() = default;
  MemoryHolder(const MemoryHolder&) = delete;
  MemoryHolder& operator=(const MemoryHolder&) = delete;
  MemoryHolder(MemoryHolder&& other) noexcept;
  MemoryHolder& operator=(MemoryHolder&& other) noexcept;
  ~MemoryHolder() { leave_arbiter(); }

  //! Joins the arbiter of the account's call (after leaving any other).
  void join_arbiter(const ResourceAccount& account);
  void leave_arbiter() noexcept;
  //! Reserves memory on `account`; while that is refused, asks the other holders that could give back more than
  //! `than` bytes, largest first and each once, and tries again. The last refusal is thrown.
  Reservation reserve_asking_others(const ResourceAccount& account, uint64_t bytes, uint64_t than);

 private:
  std::shared_ptr<MemoryArbiter> arbiter_;
};

//! reserve_bytes of memory, asking the holders of the account's arbiter other than `except` that could give back
//! more than `than` bytes (largest first, each once) while it is refused. The last refusal is thrown.
Reservation reserve_memory_asking(const ResourceAccount& account, uint64_t bytes, const MemoryHolder* except,
                                  uint64_t than);

}  // namespace qv
