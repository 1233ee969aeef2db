#pragma once
// An event sink that keeps every event it is given, for tests that check what a
// run reported and in which order. Runs emit from their worker threads.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/event_sink.hpp"

namespace qob::testing {

class CapturedEvents final : public EventSink {
 public:
  void emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), std::move(payload));
    changed_.notify_all();
  }
  std::vector<std::pair<std::string, std::string>> all() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  bool wait_for_count(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, std::string>> events_;
};

}  // namespace qob::testing
