#pragma once
// How many threads this process has, for tests that check every thread they started
// has ended.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <thread>

namespace qob::testing {

inline std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// The count once it is `expected`, or after five seconds: the kernel lets a joined
// thread's entry go a moment after the join has returned (longer on a loaded machine),
// while a thread still running never goes.
inline std::size_t thread_count_once_settled(std::size_t expected) {
  for (int i = 0; i < 500 && thread_count() != expected; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return thread_count();
}

}  // namespace qob::testing
