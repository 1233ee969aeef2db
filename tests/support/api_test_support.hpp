#pragma once
// Connections to a FakeHttpServer for the scan-service tests: no proxies, short time
// limits, and a clock that moves only when the code under test sleeps.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clock.hpp"
#include "scan/api_client.hpp"
#include "support/fake_http_server.hpp"

namespace qob::testing {

class FakeClock final : public Clock {
 public:
  // Wall time starts at 2024-05-01 12:00:00 UTC and a half second, so that HTTP dates
  // (whole seconds) can lie a fraction of a second ahead.
  FakeClock()
      : wall_(std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + std::chrono::hours(12) +
              std::chrono::milliseconds(500)) {}
  Instant now() const override { return now_; }
  WallTime wall_now() const override { return wall_; }
  void sleep_for(std::chrono::milliseconds duration) const override {
    sleeps_.push_back(duration);
    now_ += duration;
    wall_ += duration;
    if (on_sleep) on_sleep(elapsed());
  }

  // Virtual time slept so far.
  std::chrono::milliseconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now_ - Instant{});
  }
  const std::vector<std::chrono::milliseconds>& sleeps() const { return sleeps_; }

  // Called after every sleep with the virtual time slept so far.
  std::function<void(std::chrono::milliseconds)> on_sleep;

 private:
  mutable Instant now_{};
  mutable WallTime wall_;
  mutable std::vector<std::chrono::milliseconds> sleeps_;
};

// The short limit is long enough that a busy machine never runs into it by accident,
// short enough that a test of a silent server stays quick.
inline constexpr std::chrono::milliseconds kShortLimit{1'000};

inline scan::ConnectionSettings quick_settings(const Clock* clock = &system_clock()) {
  scan::ConnectionSettings settings;
  settings.client.total_timeout = std::chrono::milliseconds(10'000);
  settings.request_timeout = kShortLimit;
  settings.clock = clock;
  return settings;
}

inline scan::ApiConnection connect(const std::string& base_url, const Clock* clock = &system_clock()) {
  auto connection = scan::build_api_connection(base_url, quick_settings(clock));
  if (!connection) ADD_FAILURE() << connection.error();
  return std::move(*connection);
}

inline scan::ApiConnection connect(const FakeHttpServer& server, const Clock* clock = &system_clock()) {
  return connect(server.url(), clock);
}

// Sets (or with no value, unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace qob::testing
