#include "platform/broken_lock.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace qob {
namespace {

TEST(BrokenLock, AFailureEscapingWhileHeldBreaksItForGood) {
  BrokenLock<int> lock(1);
  {
    auto held = lock.lock();
    EXPECT_FALSE(held.broken());
    *held = 2;
  }
  EXPECT_FALSE(lock.is_broken());

  EXPECT_THROW(
      {
        auto held = lock.lock();
        *held = 3;
        throw std::runtime_error("half-done");
      },
      std::runtime_error);
  EXPECT_TRUE(lock.is_broken());
  auto again = lock.lock();  // still usable as a mutex, but reports the break
  EXPECT_TRUE(again.broken());
}

TEST(BrokenLock, AFailureCaughtInsideOrAlreadyInFlightDoesNotBreakIt) {
  BrokenLock<int> lock;
  {
    auto held = lock.lock();
    try {
      throw std::runtime_error("handled under the lock");
    } catch (const std::runtime_error&) {
    }
  }
  EXPECT_FALSE(lock.is_broken());

  // A lock taken and released entirely while another failure unwinds (in a
  // destructor) is not broken by that failure.
  struct Cleanup {
    BrokenLock<int>& lock;
    ~Cleanup() {
      auto held = lock.lock();
      *held += 1;
    }
  };
  try {
    Cleanup cleanup{lock};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(lock.is_broken());
}

TEST(BrokenLock, GuardsTheValueAcrossThreads) {
  BrokenLock<long> counter(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10'000; ++i) ++*counter.lock();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(*counter.lock(), 40'000);
}

}  // namespace
}  // namespace qob
