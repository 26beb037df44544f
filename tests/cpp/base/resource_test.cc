/*
 * Checks byte budgets arranged as a tree, where a charge on a child account counts against both
 * the child and its root. reserve_bytes returns a Reservation that gives its bytes back when
 * destroyed, which lowers the used figure but not the peak. ChunkedReservation sits on top for
 * many small charges: it reserves ahead and turns to the account again only when that runs out. A
 * refusal is an EngineError carrying figures, and the tests compare these because they show which
 * level refused.
 */
#include "base/resource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

namespace qv {
namespace {

constexpr uint64_t kMiB = 1048576;

ResourceLimits limits(uint64_t memory, uint64_t temp) {
  ResourceLimits result;
  result.max_memory_bytes = memory;
  result.max_temp_bytes = temp;
  return result;
}

// `used` is the amount held before the refused request, which is not included in it.
void expect_limit_error(const EngineError& error, const char* resource, uint64_t requested, uint64_t used,
                        uint64_t limit) {
  EXPECT_EQ(error.variant(), ErrorVariant::ResourceLimit);
  EXPECT_EQ(error.resource(), resource);
  EXPECT_EQ(error.requested(), requested);
  EXPECT_EQ(error.used(), used);
  EXPECT_EQ(error.limit(), limit);
}

// The limit itself can be reached: 1000 of 1000 is granted and one byte more is refused. The
// refused byte leaves the used figure as it was.
TEST(ResourceAccount, ReserveUpToTheLimitThenRefuse) {
  auto root = root_account(limits(1000, 0));
  Reservation all = reserve_bytes(root, 1000, ResourceKind::Memory);
  EXPECT_EQ(root.memory_used(), 1000u);
  EXPECT_EQ(root.memory_peak(), 1000u);
  try {
    reserve_bytes(root, 1, ResourceKind::Memory);
    FAIL() << "expected a refusal";
  } catch (const EngineError& error) {
    expect_limit_error(error, "memory", 1, 1000, 1000);
  }
  EXPECT_EQ(root.memory_used(), 1000u);
  // Zero bytes are always granted, even on a full account.
  Reservation nothing = reserve_bytes(root, 0, ResourceKind::Memory);
  EXPECT_EQ(nothing.bytes(), 0u);
}

// The 80 bytes fit the child's limit of 100, but 950 + 80 = 1030 passes the root's 1000, so the
// error carries the root's figures. The later 120 would fit the empty root and is refused with the
// child's figures; neither account may keep a part of a refused charge.
TEST(ResourceAccount, RootRefusesBeforeChildAndUndoesPartialCharges) {
  auto root = root_account(limits(1000, 0));
  auto child = child_account(root, 100, 0);
  {
    Reservation other = reserve_bytes(root, 950, ResourceKind::Memory);
    try {
      reserve_bytes(child, 80, ResourceKind::Memory);
      FAIL();
    } catch (const EngineError& error) {
      expect_limit_error(error, "memory", 80, 950, 1000);
    }
    EXPECT_EQ(child.memory_used(), 0u);
  }
  EXPECT_EQ(root.memory_used(), 0u);
  try {
    reserve_bytes(child, 120, ResourceKind::Memory);
    FAIL();
  } catch (const EngineError& error) {
    expect_limit_error(error, "memory", 120, 0, 100);
  }
  EXPECT_EQ(root.memory_used(), 0u);
  // A refused request must not raise the peak either: counting the 80 would have left 1030 here.
  EXPECT_EQ(root.memory_peak(), 950u);
}

// In 64 bits UINT64_MAX - 5 + 10 wraps round to 4, which a plain comparison of the sum with the
// limit would let through.
TEST(ResourceAccount, OverflowingRequestIsRefused) {
  auto root = root_account(limits(UINT64_MAX, UINT64_MAX));
  Reservation big = reserve_bytes(root, UINT64_MAX - 5, ResourceKind::TempStorage);
  try {
    reserve_bytes(root, 10, ResourceKind::TempStorage);
    FAIL();
  } catch (const EngineError& error) {
    expect_limit_error(error, "temporary storage", 10, UINT64_MAX - 5, UINT64_MAX);
  }
}

TEST(ResourceAccount, DroppingLowersUsedButKeepsPeaks) {
  auto root = root_account(limits(1000, 1000));
  auto child = child_account(root, 500, 500);
  {
    Reservation memory = reserve_bytes(child, 300, ResourceKind::Memory);
    Reservation temp = reserve_bytes(child, 200, ResourceKind::TempStorage);
    EXPECT_EQ(root.memory_used(), 300u);
    EXPECT_EQ(root.temp_used(), 200u);
    // The charge moves with the object, so only `moved` gives the 300 bytes back at the end of the
    // scope. If both did, they would be subtracted twice.
    Reservation moved = std::move(memory);
    EXPECT_EQ(memory.bytes(), 0u);
    EXPECT_EQ(child.memory_used(), 300u);
  }
  EXPECT_EQ(root.memory_used(), 0u);
  EXPECT_EQ(child.temp_used(), 0u);
  EXPECT_EQ(root.memory_peak(), 300u);
  EXPECT_EQ(child.temp_peak(), 200u);
  // limits() on a child returns the root's limits, here 1000 and 1000, and not the 500 it was made
  // with.
  EXPECT_EQ(child.limits(), root.limits());
}

// A chunk is at least 1 MiB, or the whole shortfall if that is larger, cut down to what the limit
// still leaves. The first 100 bytes therefore reserve 1 MiB, and the last half MiB reserves just
// that half.
TEST(ChunkedReservation, ChunksFollowTheBudgetRules) {
  auto root = root_account(limits(UINT64_MAX, 10 * kMiB));
  ChunkedReservation budget(root, ResourceKind::TempStorage);
  charge_temp_storage(budget, 100);
  EXPECT_EQ(budget.reserved(), kMiB);
  EXPECT_EQ(budget.reservation_count(), 1u);
  charge_temp_storage(budget, 3 * kMiB);
  EXPECT_EQ(budget.reserved(), 3 * kMiB + 100);  // one chunk of the shortfall: 2 MiB and 100 bytes
  EXPECT_EQ(budget.reservation_count(), 2u);
  charge_temp_storage(budget, 6 * kMiB + kMiB / 2 - 100);  // leaves 0.5 MiB of headroom
  EXPECT_EQ(budget.reserved(), 9 * kMiB + kMiB / 2);
  charge_temp_storage(budget, kMiB / 2);  // takes exactly the headroom
  EXPECT_EQ(budget.reserved(), 10 * kMiB);
  EXPECT_EQ(root.temp_used(), 10 * kMiB);
  try {
    charge_temp_storage(budget, 1);
    FAIL();
  } catch (const EngineError& error) {
    expect_limit_error(error, "temporary storage", 1, 10 * kMiB, 10 * kMiB);
  }
  // The refused byte stays counted in used(), so after a throw the budget stands above what it has
  // reserved and is not back in its earlier state.
  EXPECT_EQ(budget.used(), 10 * kMiB + 1);
}

// A memory charge under a budget of its own name, as the in-memory diff's sides are.
void charge_memory(ChunkedReservation& budget, uint64_t n) {
  // The limit passed here comes from limits(), so under a child it is the root's figure. The name
  // appears in refusals by the budget itself; those by the account say "memory".
  budget.charge(n, budget.account().limits().max_memory_bytes, "diff partition memory");
}

// The 5 MiB pass the budget's own limit of 100 MiB and are refused by the child, hence its name
// and limit in the error. In the second part 10 + UINT64_MAX would wrap to 9, and the budget
// refuses under its own name.
TEST(ChunkedReservation, SmallerChildLimitFailsWithTheAccountsFigures) {
  auto root = root_account(limits(100 * kMiB, 0));
  auto child = child_account(root, 2 * kMiB, 0);
  ChunkedReservation budget(child, ResourceKind::Memory);
  charge_memory(budget, kMiB);
  try {
    charge_memory(budget, 5 * kMiB);
    FAIL();
  } catch (const EngineError& error) {
    EXPECT_EQ(error.resource(), "memory");
    EXPECT_EQ(error.limit(), 2 * kMiB);
  }
  try {
    ChunkedReservation overflowing(root, ResourceKind::Memory);
    charge_memory(overflowing, 10);
    charge_memory(overflowing, UINT64_MAX);
    FAIL();
  } catch (const EngineError& error) {
    expect_limit_error(error, "diff partition memory", UINT64_MAX, 10, 100 * kMiB);
  }
  // Only the first chunk of `budget` is left: `overflowing` gave its chunk back when the exception
  // left its scope.
  EXPECT_EQ(root.memory_used(), kMiB);
}

TEST(ResourceAccount, ConcurrentReservationsNeverExceedLimits) {
  auto root = root_account(limits(10000, 10000));
  std::vector<ResourceAccount> children;
  // Four children of 4000 add up to 16000 against a root limit of 10000, so either level can be
  // the one that refuses. Two threads share each child.
  for (int i = 0; i < 4; ++i) children.push_back(child_account(root, 4000, 4000));
  std::atomic<int> refusals{0};
  std::atomic<bool> over{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      const ResourceAccount& account = children[t % 4];
      // Up to nine held reservations of up to 1500 bytes can exceed a child limit of 4000 on their own, so
      // refusals happen even when the threads happen not to overlap.
      std::vector<Reservation> held;
      for (int step = 0; step < 20000; ++step) {
        if (held.size() > 8 || (rng() & 1)) {
          // Erasing from the middle moves the later reservations down one place, so move
          // assignment is exercised while they hold live charges.
          if (!held.empty()) held.erase(held.begin() + static_cast<long>(rng() % held.size()));
        } else {
          try {
            held.push_back(reserve_bytes(account, rng() % 1500, ResourceKind::Memory));
          } catch (const EngineError&) {
            refusals.fetch_add(1);
          }
        }
        // Read while other threads reserve and release, so a limit passed for a moment and then
        // put right can be caught too; looking only after the join would miss it.
        if (root.memory_used() > 10000 || account.memory_used() > 4000) over = true;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(over.load());
  EXPECT_GT(refusals.load(), 0);
  EXPECT_EQ(root.memory_used(), 0u);
  EXPECT_LE(root.memory_peak(), 10000u);
  for (const auto& child : children) {
    EXPECT_EQ(child.memory_used(), 0u);
    EXPECT_GT(child.memory_peak(), 0u);
    EXPECT_LE(child.memory_peak(), 4000u);
  }
}

}  // namespace
}  // namespace qv
