#pragma once
// A thin RAII layer over libsqlite3.
//
// Failures keep SQLite's extended result code so that callers can tell a refused
// row (constraint) from a lock they waited on too long (busy) from anything else;
// the store maps each of them to its own fixed sentence. Column getters are strict:
// a value of another storage class than the one asked for is an error, never a
// silent conversion.
//
// A connection belongs to the thread that opened it: every call from another
// thread fails. Statements must not outlive their connection; the connection is
// closed with sqlite3_close_v2 so that even a mistake there leaks nothing.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

#include "platform/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace qob::sqlite {

enum class ErrorKind { constraint, busy, other };

struct Error {
  int code = 1;  // SQLite's extended result code (SQLITE_ERROR when we made the error ourselves)
  std::string message;

  ErrorKind kind() const;
  bool is_constraint() const { return kind() == ErrorKind::constraint; }
  bool is_busy() const { return kind() == ErrorKind::busy; }
};

// A value or an Error.
template <typename T>
using SqlResult = Expected<T, Error>;

using SqlStatus = SqlResult<void>;

// One prepared statement. Parameters are numbered from 1, columns from 0.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  SqlStatus bind(int index, std::int64_t value);
  SqlStatus bind(int index, std::string_view text);  // copied by SQLite
  SqlStatus bind(int index, const std::optional<std::string>& text);  // absent binds NULL
  SqlStatus bind_null(int index);
  // Prevents the string_view overload from taking a literal meant as an integer and vice versa.
  SqlStatus bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  SqlStatus bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  SqlStatus bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }

  // True when a row is ready, false when the statement has run to its end.
  SqlResult<bool> step();
  // Steps to the end, ignoring any rows.
  SqlStatus run();
  // Makes the statement ready to run again (bindings are kept).
  void reset();

  int column_count() const;
  bool column_is_null(int index) const;
  SqlResult<std::int64_t> column_i64(int index) const;                      // INTEGER only
  SqlResult<std::optional<std::int64_t>> column_optional_i64(int index) const;  // INTEGER or NULL
  SqlResult<std::string> column_text(int index) const;                      // TEXT only
  // TEXT only, without a copy: valid until the statement steps, resets or ends.
  SqlResult<std::string_view> column_text_view(int index) const;
  SqlResult<std::optional<std::string>> column_optional_text(int index) const;  // TEXT or NULL

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, std::thread::id owner) : stmt_(stmt), owner_(owner) {}
  SqlStatus check_thread() const;
  SqlStatus check_bind(int rc) const;
  Error column_mismatch(int index, const char* expected) const;

  sqlite3_stmt* stmt_ = nullptr;
  std::thread::id owner_;
};

// Binds `values` to parameters 1, 2, ... in order; stops at the first failure.
template <typename... Values>
SqlStatus bind_all(Statement& statement, const Values&... values) {
  SqlStatus status;
  int index = 0;
  ((status = status ? statement.bind(++index, values) : status), ...);
  return status;
}

class Connection {
 public:
  // Read-write, create, URI names, no mutex on the connection.
  static constexpr int kDefaultFlags = 0x00000002 | 0x00000004 | 0x00000040 | 0x00008000;

  static SqlResult<Connection> open(const std::string& path, int flags = kDefaultFlags);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();  // a failure to close is ignored

  // Waits up to `milliseconds` for a lock another connection holds, retrying every
  // millisecond or less. SQLite's own busy handler sleeps up to 100 ms between tries,
  // so under many writers that each hold the lock for a few milliseconds a waiter
  // mostly sleeps through the moments the lock is free.
  SqlStatus set_busy_timeout(int milliseconds);
  SqlResult<Statement> prepare(std::string_view sql);
  // Runs every statement of a batch in order, each to its end; the first failure stops it.
  SqlStatus exec(std::string_view sql);
  // Runs a query of one row and one INTEGER column.
  SqlResult<std::int64_t> query_i64(std::string_view sql);

  std::int64_t last_insert_rowid() const;
  int changes() const;
  bool in_transaction() const;
  sqlite3* handle() const { return db_; }

  // Errors made by this layer itself rather than by SQLite.
  static Error misuse(std::string message);

 private:
  friend class Statement;
  // The state of the busy handler, at an address that moves do not change.
  struct BusyWait {
    std::chrono::milliseconds timeout{0};
    std::chrono::steady_clock::time_point began;
  };
  static int wait_for_lock(void* busy_wait, int attempt);

  explicit Connection(sqlite3* db)
      : db_(db), owner_(std::this_thread::get_id()), busy_wait_(std::make_unique<BusyWait>()) {}
  Error last_error(int rc) const;
  SqlStatus check_thread() const;
  void close();

  sqlite3* db_ = nullptr;
  std::thread::id owner_;
  std::unique_ptr<BusyWait> busy_wait_;
};

enum class TransactionMode { deferred, immediate };

// Holds one transaction open; rolls it back on every exit that did not commit.
class Transaction {
 public:
  static SqlResult<Transaction> begin(Connection& connection, TransactionMode mode);

  Transaction(Transaction&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // After a failed commit the transaction is still held, and is rolled back on exit.
  SqlStatus commit();
  void rollback();

 private:
  explicit Transaction(Connection* connection) : connection_(connection) {}
  Connection* connection_ = nullptr;
};

}  // namespace qob::sqlite
