#pragma once
// A mutex over one value that remembers a failure escaping while it was held.
//
// C++ mutexes simply unlock when an exception passes, which would let the next
// holder see a value left half-changed. This lock marks itself broken instead, for
// good, and every later holder is told so and takes its own fixed path (a failure
// text, or doing nothing) rather than trusting the value.
#include <exception>
#include <mutex>
#include <utility>

namespace qob {

template <typename T>
class BrokenLock {
 public:
  // The hold on the lock. It marks the lock broken when it is destroyed by an
  // exception that was thrown after it was taken.
  class Guard {
   public:
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_at_lock_) owner_.broken_ = true;
    }

    // Whether an earlier holder let a failure escape; the value is then not to be used.
    bool broken() const { return owner_.broken_; }

    T& operator*() { return owner_.value_; }
    T* operator->() { return &owner_.value_; }

   private:
    friend class BrokenLock;
    explicit Guard(BrokenLock& owner)
        : owner_(owner), hold_(owner.mutex_), exceptions_at_lock_(std::uncaught_exceptions()) {}

    BrokenLock& owner_;
    std::unique_lock<std::mutex> hold_;
    int exceptions_at_lock_;
  };

  BrokenLock() = default;
  explicit BrokenLock(T value) : value_(std::move(value)) {}
  BrokenLock(const BrokenLock&) = delete;
  BrokenLock& operator=(const BrokenLock&) = delete;

  Guard lock() { return Guard(*this); }

  // Whether the lock is broken, taken under the lock.
  bool is_broken() {
    std::lock_guard<std::mutex> hold(mutex_);
    return broken_;
  }

 private:
  std::mutex mutex_;
  bool broken_ = false;  // guarded by mutex_; never cleared
  T value_{};
};

}  // namespace qob
