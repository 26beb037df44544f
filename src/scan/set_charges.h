// What the value sets of one scan hold (value_sets.h): each set's reservations on its column's account and on
// the scan's SetBudget, which keeps part of the memory budget for the exact stores.
#pragma once

#include <cstdint>
#include <utility>

#include "base/resource.h"

namespace qv {

//! What the value sets of one scan hold together and may hold at most, in bytes.
struct SetBudget {
  uint64_t limit = 0;
  uint64_t held = 0;
};

namespace value_sets {

//! What one set holds on its account and on the scan's budget. Its reservations ask no other holder: the set's
//! counter does the asking (scan_distinct.h).
class Charges {
 public:
  Charges(ResourceAccount account, SetBudget& budget) : account_(std::move(account)), budget_(&budget) {}
  Charges(Charges&& other) noexcept
      : account_(std::move(other.account_)), budget_(other.budget_), held_(std::exchange(other.held_, 0)) {}
  Charges& operator=(Charges&& other) noexcept {
    account_ = std::move(other.account_);
    budget_ = other.budget_;
    held_ = std::exchange(other.held_, 0);
    return *this;
  }
  //! Reserves `bytes` on the account and the budget into `out`; false (nothing reserved) when either refuses.
  bool charge(uint64_t bytes, Reservation& out);
  //! Releases `reservation` from both.
  void uncharge(Reservation& reservation) noexcept;
  uint64_t held() const { return held_; }

 private:
  ResourceAccount account_;
  SetBudget* budget_;
  uint64_t held_ = 0;
};

}  // namespace value_sets
}  // namespace qv
