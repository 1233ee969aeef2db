#include "shell/desktop/main_queue.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace qob::desktop {
namespace {

// A private main context stands in for the event loop.
class MainQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { context_ = g_main_context_new(); }
  void TearDown() override { g_main_context_unref(context_); }
  // Runs the loop until `done` or a bound on turns is reached.
  template <typename Done>
  void run_until(Done done) {
    for (int turn = 0; turn < 100000 && !done(); ++turn) g_main_context_iteration(context_, FALSE);
  }
  GMainContext* context_ = nullptr;
};

TEST_F(MainQueueTest, WorkFromEachThreadRunsOnTheLoopInPostingOrder) {
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  MainQueue queue(context_);
  std::vector<std::pair<int, int>> ran;  // touched only by the loop thread
  const std::thread::id loop_thread = std::this_thread::get_id();
  bool off_loop = false;

  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        queue.post([&, t, i] {
          if (std::this_thread::get_id() != loop_thread) off_loop = true;
          ran.emplace_back(t, i);
        });
      }
    });
  }
  // The loop drains while the workers are still posting.
  run_until([&] { return ran.size() == kThreads * kEach; });
  for (auto& worker : workers) worker.join();
  run_until([&] { return ran.size() == kThreads * kEach; });

  ASSERT_EQ(ran.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_FALSE(off_loop);
  std::vector<int> next(kThreads, 0);
  for (auto [t, i] : ran) {
    ASSERT_EQ(i, next[t]) << "thread " << t << " out of order";
    ++next[t];
  }
}

TEST_F(MainQueueTest, WorkPostedWhileDrainingRunsAfterWhatWasAlreadyQueued) {
  MainQueue queue(context_);
  std::vector<int> ran;
  queue.post([&] {
    ran.push_back(1);
    queue.post([&] { ran.push_back(3); });
  });
  queue.post([&] { ran.push_back(2); });
  run_until([&] { return ran.size() == 3; });
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));

  // A failing piece of work does not stop the ones behind it, and the queue is
  // usable again once it was empty.
  queue.post([] { throw 1; });
  queue.post([&] { ran.push_back(4); });
  run_until([&] { return ran.size() == 4; });
  EXPECT_EQ(ran.back(), 4);
}

}  // namespace
}  // namespace qob::desktop
