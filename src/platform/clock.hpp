#pragma once
// The clock seam: long waits (job-board pacing, service back-off) go through it so
// tests can run them in milliseconds.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace qob {

class Clock {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  virtual WallTime wall_now() const = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) const = 0;
  // Waits on `changed`, with `lock` held on entry and on return, until `ready` answers
  // true or `longest` has passed on this clock. Real time by default; a test clock may
  // let its time pass at once.
  virtual void wait_until_ready(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                                std::chrono::milliseconds longest, const std::function<bool()>& ready) const;
};

// The real clocks of the process.
const Clock& system_clock();

// Waits `total` in slices of at most 100 ms, checking `stopped` before each slice.
// Returns true when the wait ended because `stopped` answered true.
bool wait_unless_stopped(const Clock& clock, std::chrono::milliseconds total, const std::function<bool()>& stopped);
bool wait_unless_stopped(const Clock& clock, std::chrono::milliseconds total, const std::atomic<bool>& stopped);

}  // namespace qob
