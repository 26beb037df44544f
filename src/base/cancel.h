// CancelFlag: the shared "stop now" signal of one call.
//
// The call that starts a piece of work creates one unset flag and hands copies to every store, cursor and scan
// it starts; all copies share one atomic boolean. Long loops read it at fixed intervals and end their operation
// with the Cancelled error once it is set. Nothing in the engine sets it: only the owner of the call does (for
// example on an interrupt). Copies may be read and set from any thread.
#pragma once

#include <atomic>
#include <memory>

#include "base/error.h"

namespace qv {

class CancelFlag {
 public:
  //! A new, unset flag of its own.
  CancelFlag() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

  bool is_set() const { return flag_->load(std::memory_order_relaxed); }
  void set() const { flag_->store(true, std::memory_order_relaxed); }
  //! Throws EngineError Cancelled when the flag is set.
  void throw_if_set() const {
    if (is_set()) throw EngineError::cancelled();
  }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace qv
