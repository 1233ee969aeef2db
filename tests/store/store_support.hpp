#pragma once
// Helpers for store tests: a temporary data folder and plain-SQL access to a
// database file that bypasses the code under test.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/sqlite.hpp"
#include "store/didaviz_store.hpp"

namespace qob::store::testing {

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qob-store-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path database() const { return path_ / "qob.sqlite3"; }

 private:
  std::filesystem::path path_;
};

// A connection with SQLite's defaults (no foreign keys, no busy timeout).
inline sqlite::Connection raw_connection(const std::filesystem::path& file) {
  auto connection = sqlite::Connection::open(file.string());
  if (!connection) throw std::runtime_error(connection.error().message);
  return std::move(*connection);
}

// The store as the program opens it (schema, pragmas); a test cannot go on without it.
inline sqlite::Connection open_store_or_throw(const std::filesystem::path& folder) {
  auto connection = open_store(folder);
  if (!connection) throw std::runtime_error(connection.error());
  return std::move(*connection);
}

inline void exec_or_throw(sqlite::Connection& connection, std::string_view sql) {
  auto ran = connection.exec(sql);
  if (!ran) throw std::runtime_error(ran.error().message + " in: " + std::string(sql));
}

// A lock on a database file, held from its own thread and connection from `take()`
// until `hold` has passed or `release()` is called. `sql` takes it: "BEGIN IMMEDIATE"
// for the write lock, "BEGIN; SELECT ..." for a read lock. A test that must outlast
// the 5 s busy timeout holds until it has its answer, never for a fixed time that a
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
      std::optional<sqlite::Connection> db;
      try {
        db = raw_connection(file_);
        exec_or_throw(*db, sql_);
      } catch (...) {
        taken.set_exception(std::current_exception());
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

// Every row of a query, each value rendered as text ("NULL" for null, X'..' never expected).
inline std::vector<std::vector<std::string>> rows(sqlite::Connection& connection, std::string_view sql) {
  std::vector<std::vector<std::string>> out;
  auto statement = connection.prepare(sql);
  if (!statement) throw std::runtime_error(statement.error().message + " in: " + std::string(sql));
  for (;;) {
    auto row = statement->step();
    if (!row) throw std::runtime_error(row.error().message);
    if (!*row) break;
    std::vector<std::string> values;
    for (int i = 0; i < statement->column_count(); ++i) {
      if (statement->column_is_null(i)) {
        values.emplace_back("NULL");
      } else if (auto text = statement->column_text(i)) {
        values.push_back(*text);
      } else if (auto number = statement->column_i64(i)) {
        values.push_back(std::to_string(*number));
      } else {
        values.emplace_back("?");
      }
    }
    out.push_back(std::move(values));
  }
  return out;
}

inline std::vector<std::string> column(sqlite::Connection& connection, std::string_view sql) {
  std::vector<std::string> out;
  for (auto& row : rows(connection, sql)) out.push_back(row.at(0));
  return out;
}

}  // namespace qob::store::testing
