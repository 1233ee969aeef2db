#pragma once
// A bounded channel between one producer thread and one consumer: a send blocks
// while the channel is full and fails once the receiving end is closed (closing
// wakes a blocked sender); a receive blocks while the channel is empty and gives
// nothing once the sending end is closed and everything sent has been taken.
//
// A receiver that waits on more than this channel (finished workers, a timer) sets an
// observer instead of blocking in receive: it is called after every send and when the
// sending end closes, so one wake-up can serve every source.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace qob {

template <typename T>
class BoundedChannel {
 public:
  explicit BoundedChannel(std::size_t capacity, std::function<void()> observer = {})
      : capacity_(capacity == 0 ? 1 : capacity), observer_(std::move(observer)) {}

  // False when the receiving end is closed; the value is then dropped.
  bool send(T value) {
    {
      std::unique_lock lock(mutex_);
      room_.wait(lock, [&] { return receiver_closed_ || items_.size() < capacity_; });
      if (receiver_closed_) return false;
      items_.push_back(std::move(value));
      ready_.notify_one();
    }
    if (observer_) observer_();
    return true;
  }

  // Nothing when the sending end is closed and the channel is empty.
  std::optional<T> receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return sender_closed_ || !items_.empty(); });
    return take(lock);
  }

  // As receive, but gives up after `timeout`; `closed` tells the two empty answers apart.
  std::optional<T> receive_for(std::chrono::milliseconds timeout, bool& closed) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, timeout, [&] { return sender_closed_ || !items_.empty(); });
    closed = sender_closed_ && items_.empty();
    return take(lock);
  }

  void close_sender() {
    {
      std::lock_guard lock(mutex_);
      sender_closed_ = true;
      ready_.notify_all();
    }
    if (observer_) observer_();
  }
  void close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_closed_ = true;
    items_.clear();
    room_.notify_all();
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  // Whether a receive would answer at once (a value, or the closed sending end).
  bool ready() const {
    std::lock_guard lock(mutex_);
    return sender_closed_ || !items_.empty();
  }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    room_.notify_one();
    return value;
  }

  const std::size_t capacity_;
  const std::function<void()> observer_;
  mutable std::mutex mutex_;
  std::condition_variable room_;
  std::condition_variable ready_;
  std::deque<T> items_;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
};

}  // namespace qob
