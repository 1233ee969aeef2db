#pragma once
// A lock on an SQLite file held by another connection, for tests of what waits for it.
#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/sqlite.hpp"

namespace qob::testing {

// A lock on a database file, held from its own thread and connection from `take()`
// until `hold` has passed or `release()` is called. `sql` takes it: "BEGIN IMMEDIATE"
// for the write lock, "BEGIN; SELECT ..." for a read lock. A test that must outlast
// a busy timeout holds until it has its answer, never for a fixed time that a
// slow machine can use up before the waiting side gives up.
class HeldLock {
 public:
  static constexpr std::chrono::minutes kUntilReleased{1};

  HeldLock(std::filesystem::path file, std::string sql, std::chrono::milliseconds hold = kUntilReleased)
      : file_(std::move(file)), sql_(std::move(sql)), hold_(hold) {}
  ~HeldLock() { release(); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

  // Returns once the lock is held.
  void take() {
    std::promise<void> taken;
    auto held = taken.get_future();
    thread_ = std::thread([this, &taken] {
      auto db = sqlite::Connection::open(file_.string());
      if (auto ran = db ? db->exec(sql_) : sqlite::SqlStatus(db.error()); !ran) {
        taken.set_exception(std::make_exception_ptr(std::runtime_error(ran.error().message + " in: " + sql_)));
        return;
      }
      taken.set_value();
      std::unique_lock lock(mutex_);
      released_cv_.wait_for(lock, hold_, [this] { return released_; });
      lock.unlock();
      (void)db->exec("ROLLBACK");
    });
    held.get();
  }

  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    released_cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::filesystem::path file_;
  std::string sql_;
  std::chrono::milliseconds hold_;
  std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::thread thread_;
};

}  // namespace qob::testing
