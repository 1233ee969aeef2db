/*
 * Tests a slot that admits one collection run at a time. begin_collection_run hands out a guard
 * that holds the slot until the guard is destroyed or assigned over. cancel_collection_run only
 * sets that run's stop flag, so the slot stays busy until the guard goes. A test-access struct
 * reaches a broken lock, and a guard made stale by clearing the slot behind its back. The last
 * test reads the process-wide collection_stop_requested, which follows the most recently begun
 * run, so it relies on earlier tests having ended their runs.
 */
#include "app/collection_slot.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qob::app {

// Reaches the states that no ordinary path produces on purpose.
struct CollectionSlotTestAccess {
  // The exception unwinds through the held lock and is caught at once; the broken-slot test below
  // then expects every begin to report kCollectionStateUnavailable.
  static void break_lock(CollectionSlot& slot) {
    try {
      auto held = slot.state_->active.lock();
      throw std::runtime_error("failure while the slot is held");
    } catch (const std::runtime_error&) {
    }
  }
  // Forgets the active run without its guard, so that guard becomes stale.
  static void forget_run(CollectionSlot& slot) { slot.state_->active.lock()->reset(); }
};

namespace {

// Fifty rounds, because a single pair of threads may not overlap; the barrier releases both begins
// together.
TEST(CollectionSlot, OneOfTwoRacingBeginsGetsTheSlot) {
  for (int round = 0; round < 50; ++round) {
    CollectionSlot slot;
    std::barrier start(2);
    std::optional<Result<CollectionRunGuard>> results[2];
    auto race = [&](int i) {
      start.arrive_and_wait();
      // Each result, guard included, stays in the array until the round ends, so the winner still
      // holds the slot whenever the loser's begin runs.
      results[i].emplace(begin_collection_run(slot));
    };
    std::thread a(race, 0), b(race, 1);
    a.join();
    b.join();
    int winners = 0;
    for (auto& r : results) {
      if (r->ok()) {
        ++winners;
      } else {
        EXPECT_EQ(r->error(), kCollectionBusy);
      }
    }
    EXPECT_EQ(winners, 1);
  }
}

TEST(CollectionSlot, CancelSetsTheFlagAndTheRunKeepsTheSlotUntilReleased) {
  CollectionSlot slot;
  auto idle_cancel = cancel_collection_run(slot);
  ASSERT_FALSE(idle_cancel.ok());
  EXPECT_EQ(idle_cancel.error(), kNoActiveCollection);

  std::optional<CollectionRunGuard> run;
  {
    auto begun = begin_collection_run(slot);
    ASSERT_TRUE(begun.ok());
    // The guard is moved into an optional so the test can end the run at a chosen point with
    // reset.
    run.emplace(std::move(*begun));
  }
  EXPECT_FALSE(run->flag().is_set());
  EXPECT_TRUE(cancel_collection_run(slot).ok());
  EXPECT_TRUE(cancel_collection_run(slot).ok());  // twice is fine
  EXPECT_TRUE(run->flag().is_set());

  // Cancelling does not free the slot; only the end of the guard does.
  auto while_cancelling = begin_collection_run(slot);
  ASSERT_FALSE(while_cancelling.ok());
  EXPECT_EQ(while_cancelling.error(), kCollectionBusy);

  // A copy of the old run's flag, kept to show that the next run gets a different flag object and
  // not the old one cleared.
  const CollectionStopFlag old_flag = run->flag();
  run.reset();
  EXPECT_FALSE(slot.active());
  auto next = begin_collection_run(slot);
  ASSERT_TRUE(next.ok());
  EXPECT_FALSE(next->flag().is_set());
  EXPECT_FALSE(next->flag().same_flag(old_flag));
}

TEST(CollectionSlot, AGuardFreesTheSlotWhileAFailureUnwindsAndFromAnotherThread) {
  CollectionSlot slot;
  try {
    auto run = begin_collection_run(slot);
    ASSERT_TRUE(run.ok());
    throw std::runtime_error("the run failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(slot.active());

  auto run = begin_collection_run(slot);
  ASSERT_TRUE(run.ok());
  // The lambda owns the guard, so once join returns the thread's callable, and the guard with it,
  // has been destroyed.
  std::thread worker([guard = std::move(*run)] { EXPECT_FALSE(guard.flag().is_set()); });
  worker.join();
  EXPECT_FALSE(slot.active());
  EXPECT_TRUE(begin_collection_run(slot).ok());
}

// forget_run clears the slot without touching the guard, so a second begin succeeds while the
// first guard still exists.
TEST(CollectionSlot, AStaleGuardDoesNotReleaseANewerRun) {
  CollectionSlot slot;
  auto stale = begin_collection_run(slot);
  ASSERT_TRUE(stale.ok());
  CollectionSlotTestAccess::forget_run(slot);
  auto newer = begin_collection_run(slot);
  ASSERT_TRUE(newer.ok());
  { CollectionRunGuard dropped = std::move(*stale); }
  // Dropping the stale guard leaves the newer run in place, and cancel still reaches the newer
  // run's flag.
  EXPECT_TRUE(slot.active());
  ASSERT_TRUE(cancel_collection_run(slot).ok());
  EXPECT_TRUE(newer->flag().is_set());
}

TEST(CollectionSlot, MoveAssignmentReleasesTheRunItHeld) {
  CollectionSlot first, second;
  auto a = begin_collection_run(first);
  auto b = begin_collection_run(second);
  ASSERT_TRUE(a.ok() && b.ok());
  *a = std::move(*b);
  // Assigning over a guard releases the run it held on the first slot; the guard now holds the
  // second slot's run.
  EXPECT_FALSE(first.active());
  EXPECT_TRUE(second.active());
}

TEST(CollectionSlot, ABrokenSlotRefusesEverythingAndReleasesChangeNothing) {
  CollectionSlot slot;
  auto run = begin_collection_run(slot);
  ASSERT_TRUE(run.ok());
  const CollectionStopFlag flag = run->flag();
  // From here the slot's state cannot be read. Begins are refused with
  // kCollectionStateUnavailable, and cancel reports no active run and leaves the old flag unset.
  CollectionSlotTestAccess::break_lock(slot);

  auto begun = begin_collection_run(slot);
  ASSERT_FALSE(begun.ok());
  EXPECT_EQ(begun.error(), kCollectionStateUnavailable);
  auto cancelled = cancel_collection_run(slot);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error(), kNoActiveCollection);
  EXPECT_FALSE(flag.is_set());
  { CollectionRunGuard released = std::move(*run); }
  // Releasing the old guard does not bring the slot back.
  EXPECT_EQ(begin_collection_run(slot).error(), kCollectionStateUnavailable);
}

TEST(CollectionStopRegistry, FollowsTheLatestRunAndForgetsEndedOnes) {
  // No run alive: nothing is requested.
  EXPECT_FALSE(collection_stop_requested());

  CollectionSlot slot;
  {
    auto first = begin_collection_run(slot);
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(cancel_collection_run(slot).ok());
    EXPECT_TRUE(collection_stop_requested());
  }
  EXPECT_FALSE(collection_stop_requested());  // the cancelled run has ended

  auto second = begin_collection_run(slot);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(collection_stop_requested());  // the new run's flag, not the old one

  // A refused begin leaves the registry on the running run.
  ASSERT_FALSE(begin_collection_run(slot).ok());
  ASSERT_TRUE(cancel_collection_run(slot).ok());
  EXPECT_TRUE(collection_stop_requested());

  // A begin on another slot registers that run instead.
  CollectionSlot other;
  auto third = begin_collection_run(other);
  ASSERT_TRUE(third.ok());
  // The registry now follows the third run, whose flag is unset, even though the cancelled second
  // run is still alive.
  EXPECT_FALSE(collection_stop_requested());
}

}  // namespace
}  // namespace qob::app
