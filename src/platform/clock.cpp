/*
 * Supplies the process's real clock and a sliced wait that works on any Clock. SystemClock reads
 * steady time for intervals and system time for wall stamps. wait_unless_stopped checks its stop
 * test between sleeps of at most 100 ms, so a stop is noticed within one slice.
 */
#include "platform/clock.hpp"

#include <algorithm>
#include <thread>

namespace qob {

namespace {
class SystemClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  void sleep_for(std::chrono::milliseconds duration) const override { std::this_thread::sleep_for(duration); }
};
}  // namespace

void Clock::wait_until_ready(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                             std::chrono::milliseconds longest, const std::function<bool()>& ready) const {
  changed.wait_for(lock, longest, ready);
}

const Clock& system_clock() {
  // A function-local static, built once on the first call; every caller shares it.
  static const SystemClock clock;
  return clock;
}

bool wait_unless_stopped(const Clock& clock, std::chrono::milliseconds total, const std::function<bool()>& stopped) {
  constexpr std::chrono::milliseconds kSlice{100};
  const auto deadline = clock.now() + total;
  while (true) {
    if (stopped()) return true;
    // Rounding up keeps a leftover 0.4 ms as 1 ms of sleep; a 250 ms wait sleeps 100, 100, then
    // 50.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock.now());
    if (left <= std::chrono::milliseconds::zero()) return false;
    clock.sleep_for(std::min(left, kSlice));
  }
}

bool wait_unless_stopped(const Clock& clock, std::chrono::milliseconds total, const std::atomic<bool>& stopped) {
  return wait_unless_stopped(clock, total, [&] { return stopped.load(); });
}

}  // namespace qob
