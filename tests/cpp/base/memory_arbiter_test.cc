#include "base/memory_arbiter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace qv {
namespace {

ResourceLimits memory_limit(uint64_t bytes) {
  ResourceLimits limits;
  limits.max_memory_bytes = bytes;
  limits.max_temp_bytes = bytes;
  return limits;
}

//! A holder of one reservation, which it drops when asked; it writes its name into `log` then.
class TestHolder : public MemoryHolder {
 public:
  TestHolder(std::string name, const ResourceAccount& account, uint64_t bytes, std::vector<std::string>& log)
      : name_(std::move(name)),
        held_(reserve_bytes(account, bytes, ResourceKind::Memory)),
        log_(&log),
        arbiter_of_call_(account.arbiter()) {
    join_arbiter(account);
  }
  TestHolder(TestHolder&&) noexcept = default;

  uint64_t releasable_bytes() const override {
    seen_asking_ = arbiter_of_call_->asking();
    return keeps_claiming_ ? 1 : held_.bytes();
  }
  void release_memory(uint64_t) noexcept override {
    log_->push_back(name_);
    held_.release();
  }
  //! Breaks the contract: claims a byte to give back even after giving everything back.
  void keep_claiming() { keeps_claiming_ = true; }
  Reservation reserve_for_self(const ResourceAccount& account, uint64_t bytes, uint64_t than) {
    return reserve_asking_others(account, bytes, than);
  }
  //! Who was asking when the arbiter last weighed this holder.
  const MemoryHolder* seen_asking() const { return seen_asking_; }
  const MemoryHolder* as_holder() const { return this; }

 private:
  std::string name_;
  Reservation held_;
  std::vector<std::string>* log_;
  bool keeps_claiming_ = false;
  std::shared_ptr<MemoryArbiter> arbiter_of_call_;
  mutable const MemoryHolder* seen_asking_ = nullptr;
};

// A refused reservation asks the largest holder, then the next, until it is granted; the rest are not asked.
// Holders on child accounts join the root's arbiter, whichever account refuses.
TEST(MemoryArbiter, AsksLargestFirstUntilGranted) {
  const ResourceAccount root = root_account(memory_limit(1000));
  const ResourceAccount child = child_account(root, 1000, 0);
  std::vector<std::string> log;
  TestHolder a("a", root, 300, log);
  TestHolder b("b", child, 500, log);
  TestHolder c("c", root, 100, log);
  EXPECT_EQ(root.arbiter()->holder_count(), 3u);
  const Reservation granted = reserve_bytes(child, 700, ResourceKind::Memory);
  EXPECT_EQ(log, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(root.memory_used(), 800u);
  // Nothing was refused: no one asked.
  const Reservation small = reserve_bytes(root, 200, ResourceKind::Memory);
  EXPECT_EQ(log.size(), 2u);
}

// When the holders cannot free enough, each is asked once and the refusal is thrown with the figures it had after
// the last one gave memory back; temporary storage never asks.
TEST(MemoryArbiter, EachHolderAskedOnceThenRefused) {
  const ResourceAccount root = root_account(memory_limit(1000));
  std::vector<std::string> log;
  TestHolder a("a", root, 300, log);
  TestHolder b("b", root, 200, log);
  b.keep_claiming();
  const Reservation other = reserve_bytes(root, 500, ResourceKind::Memory);
  try {
    reserve_bytes(root, 900, ResourceKind::Memory);
    FAIL() << "expected a refusal";
  } catch (const EngineError& error) {
    EXPECT_EQ(error.resource(), "memory");
    EXPECT_EQ(error.used(), 500u);
  }
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b"}));
  EXPECT_THROW(reserve_bytes(root, 2000, ResourceKind::TempStorage), EngineError);
  EXPECT_EQ(log.size(), 2u);
}

// A holder asking for itself passes over itself and every holder that could give back no more than `than`.
TEST(MemoryArbiter, AskingForItselfSkipsItselfAndSmallerHolders) {
  const ResourceAccount root = root_account(memory_limit(1000));
  std::vector<std::string> log;
  TestHolder self("self", root, 400, log);
  TestHolder three("three", root, 300, log);
  TestHolder one("one", root, 100, log);
  EXPECT_THROW(self.reserve_for_self(root, 400, 300), EngineError);
  EXPECT_TRUE(log.empty());
  const Reservation granted = self.reserve_for_self(root, 400, 150);
  EXPECT_EQ(log, (std::vector<std::string>{"three"}));
}

// The holders weighed for a request see whose it is: the holder asking for itself, or none for a plain
// reservation; outside a request, none.
TEST(MemoryArbiter, HoldersSeeWhoIsAsking) {
  const ResourceAccount root = root_account(memory_limit(1000));
  std::vector<std::string> log;
  TestHolder self("self", root, 400, log);
  TestHolder other("other", root, 500, log);
  const Reservation for_self = self.reserve_for_self(root, 400, 0);
  EXPECT_EQ(other.seen_asking(), self.as_holder());
  const Reservation plain = reserve_bytes(root, 500, ResourceKind::Memory);
  EXPECT_EQ(self.seen_asking(), nullptr);
  EXPECT_EQ(log, (std::vector<std::string>{"other", "self"}));
  EXPECT_EQ(root.arbiter()->asking(), nullptr);
}

// A moved holder takes the old one's place; a dropped one leaves.
TEST(MemoryArbiter, MovedHolderTakesThePlaceAndDroppedOneLeaves) {
  const ResourceAccount root = root_account(memory_limit(1000));
  std::vector<std::string> log;
  std::vector<TestHolder> holders;
  holders.reserve(1);
  {
    TestHolder first("first", root, 600, log);
    holders.push_back(std::move(first));
  }
  EXPECT_EQ(root.arbiter()->holder_count(), 1u);
  const Reservation granted = reserve_bytes(root, 500, ResourceKind::Memory);
  EXPECT_EQ(log, (std::vector<std::string>{"first"}));
  holders.clear();
  EXPECT_EQ(root.arbiter()->holder_count(), 0u);
}

}  // namespace
}  // namespace qv
