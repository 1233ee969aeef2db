/*
 * Tests of the SQLite wrapper, covering how a Connection prepares and runs SQL, how a Statement
 * binds and reads its values, how Transaction guards end, how failures are classified, how busy
 * timeouts behave and which thread may use a connection. Each test opens a fresh database file
 * inside its own Folder, which is removed when the test ends. open_or_die and exec_or_die turn a
 * failed result into an exception, which gtest reports as a failure of the running test. The tests
 * on lock contention hold a lock from a second connection on the same file, from a helper thread
 * or through a HeldLock.
 */
#include "platform/sqlite.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include "support/held_lock.hpp"

namespace qob::sqlite {
namespace {

using namespace std::chrono_literals;

// Holds a unique temporary directory for one test and removes it, with everything in it, when the
// Folder goes out of scope.
class Folder {
 public:
  Folder() {
    // mkdtemp replaces the trailing XXXXXX inside the string's own buffer, so afterwards pattern
    // holds the name that was actually created.
    std::string pattern = (std::filesystem::temp_directory_path() / "qob-sqlite-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~Folder() {
    std::error_code ec;
    // The error_code overload is used so that a failed removal cannot throw from a destructor.
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const char* name = "test.sqlite3") const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// An exception thrown here inside a TEST body ends that test as a failure instead of letting it go
// on with no connection.
Connection open_or_die(const std::string& path) {
  auto opened = Connection::open(path);
  if (!opened) throw std::runtime_error(opened.error().message);
  return std::move(*opened);
}

void exec_or_die(Connection& db, std::string_view sql) {
  auto ran = db.exec(sql);
  if (!ran) throw std::runtime_error(ran.error().message);
}

TEST(SqliteColumns, GettersRefuseEveryOtherStorageClass) {
  Folder folder;
  auto db = open_or_die(folder.file());
  // One row of six columns: an integer, a text, a blob, a NULL, a real and an empty text, at
  // indices 0 to 5.
  auto query = db.prepare("SELECT 42, 'text', X'00ff', NULL, 1.5, ''");
  ASSERT_TRUE(query);
  ASSERT_TRUE(*query->step());

  // The enumerators double as column indices, from integer = 0 to empty_text = 5.
  enum Column { integer, text, blob, null, real, empty_text };
  struct Case {
    Column column;
    bool as_i64, as_optional_i64, as_text, as_optional_text;
  };
  // NULL is accepted only by the optional getters, blob and real are refused by every getter, and
  // an empty text still counts as text rather than NULL.
  const Case cases[] = {
      {integer, true, true, false, false},   {text, false, false, true, true},
      {blob, false, false, false, false},    {null, false, true, false, true},
      {real, false, false, false, false},    {empty_text, false, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    EXPECT_EQ(query->column_i64(c.column).ok(), c.as_i64);
    EXPECT_EQ(query->column_optional_i64(c.column).ok(), c.as_optional_i64);
    EXPECT_EQ(query->column_text(c.column).ok(), c.as_text);
    EXPECT_EQ(query->column_optional_text(c.column).ok(), c.as_optional_text);
    EXPECT_EQ(query->column_text_view(c.column).ok(), c.as_text);
  }
  EXPECT_EQ(*query->column_i64(integer), 42);
  EXPECT_EQ(*query->column_text(text), "text");
  EXPECT_EQ(*query->column_optional_text(null), std::nullopt);
  EXPECT_EQ(*query->column_text(empty_text), "");
  EXPECT_EQ(*query->column_text_view(text), "text");
  EXPECT_EQ(*query->column_text_view(empty_text), "");
  EXPECT_EQ(query->column_text(blob).error().message, "column 2: expected text, found blob");
  // An index past the sixth column is refused rather than read.
  EXPECT_FALSE(query->column_text(17));
  // The query yields a single row, so the second step answers false.
  EXPECT_FALSE(*query->step());
}

TEST(SqliteStatements, BindNumberedParametersAndKeepEveryByte) {
  Folder folder;
  auto db = open_or_die(folder.file());
  exec_or_die(db, "CREATE TABLE t(a, b, c)");
  // The placeholders are numbered against the column order, so ?1 fills a and ?3 fills c; values
  // go in by number, not by position.
  auto insert = db.prepare("INSERT INTO t(c, b, a) VALUES (?3, ?2, ?1)");
  ASSERT_TRUE(insert);
  // Six bytes, including an embedded NUL and non-ASCII bytes; the explicit length is needed
  // because the literal alone would stop at the NUL.
  const std::string with_nul("x\0y\xE8\x81\xB7", 6);
  ASSERT_TRUE(insert->bind(1, with_nul));
  // An empty optional binds NULL, which typeof(b) reports as "null" below.
  ASSERT_TRUE(insert->bind(2, std::optional<std::string>()));
  ASSERT_TRUE(insert->bind(3, std::int64_t{-9'000'000'000}));
  ASSERT_TRUE(insert->run());
  EXPECT_FALSE(insert->bind(4, 1)) << "there is no fourth parameter";
  // reset rewinds the statement so it can run again; bind_all then binds its arguments to ?1, ?2
  // and ?3 in order.
  insert->reset();
  ASSERT_TRUE(bind_all(*insert, "second", std::int64_t{7}, 8));
  ASSERT_TRUE(insert->run());
  insert->reset();
  auto too_many = bind_all(*insert, 1, 2, 3, 4);
  ASSERT_FALSE(too_many) << "there is no fourth parameter";
  EXPECT_EQ(too_many.error().code, 25) << "SQLITE_RANGE";

  auto query = db.prepare("SELECT a, b, c, typeof(b) FROM t ORDER BY rowid");
  ASSERT_TRUE(query && *query->step());
  EXPECT_EQ(*query->column_text(0), with_nul);
  EXPECT_TRUE(query->column_is_null(1));
  EXPECT_EQ(*query->column_i64(2), -9'000'000'000);
  EXPECT_EQ(*query->column_text(3), "null");
  ASSERT_TRUE(*query->step());
  EXPECT_EQ(*query->column_text(0), "second");
  EXPECT_EQ(*query->column_i64(1), 7);
  EXPECT_EQ(*query->column_i64(2), 8);
}

TEST(SqliteStatements, PrepareTakesOneStatementAndExecStopsAtTheFirstFailure) {
  Folder folder;
  auto db = open_or_die(folder.file());
  // prepare takes exactly one statement: a second statement is refused, a trailing comment is
  // allowed, and blank text is refused.
  EXPECT_FALSE(db.prepare("SELECT 1; SELECT 2"));
  EXPECT_TRUE(db.prepare("SELECT 1; -- trailing comment\n"));
  EXPECT_FALSE(db.prepare("   "));

  // exec runs the statements in order and stops at the insert into the missing table. The table
  // and the first row stay, and the insert of 3 never runs, so count and sum are both 1.
  auto ran = db.exec("CREATE TABLE t(a); INSERT INTO t VALUES (1); INSERT INTO nowhere VALUES (2); "
                     "INSERT INTO t VALUES (3);");
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().kind(), ErrorKind::other);
  auto all = db.prepare("SELECT count(*), sum(a) FROM t");
  ASSERT_TRUE(all && *all->step());
  EXPECT_EQ(*all->column_i64(0), 1);
  EXPECT_EQ(*all->column_i64(1), 1);
}

TEST(SqliteErrors, AreClassifiedAsConstraintBusyOrOther) {
  Folder folder;
  auto db = open_or_die(folder.file());
  exec_or_die(db, "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT NOT NULL UNIQUE)");
  exec_or_die(db, "INSERT INTO t VALUES (1, 'x')");

  // A UNIQUE violation and a NOT NULL violation both classify as constraint.
  auto duplicate = db.exec("INSERT INTO t VALUES (2, 'x')");
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().kind(), ErrorKind::constraint);
  auto missing = db.exec("INSERT INTO t VALUES (3, NULL)");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_constraint());

  auto syntax = db.exec("INSERT INTO");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().kind(), ErrorKind::other);

  // A second connection holds the write lock. With a timeout of 0, db's insert fails at once as
  // busy instead of waiting. The ROLLBACK then frees the lock.
  auto other = open_or_die(folder.file());
  exec_or_die(other, "BEGIN IMMEDIATE");
  ASSERT_TRUE(db.set_busy_timeout(0));
  auto locked = db.exec("INSERT INTO t VALUES (4, 'y')");
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().kind(), ErrorKind::busy);
  exec_or_die(other, "ROLLBACK");
}

TEST(SqliteTransactions, RollBackOnEveryExitThatDidNotCommit) {
  Folder folder;
  auto db = open_or_die(folder.file());
  exec_or_die(db, "CREATE TABLE t(a)");
  {
    // The guard leaves scope without a commit, so the insert is rolled back: in_transaction turns
    // false and the count stays 0.
    auto transaction = Transaction::begin(db, TransactionMode::deferred);
    ASSERT_TRUE(transaction);
    exec_or_die(db, "INSERT INTO t VALUES (1)");
    EXPECT_TRUE(db.in_transaction());
  }
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(*db.query_i64("SELECT count(*) FROM t"), 0);
  {
    auto transaction = Transaction::begin(db, TransactionMode::immediate);
    ASSERT_TRUE(transaction);
    exec_or_die(db, "INSERT INTO t VALUES (2)");
    ASSERT_TRUE(transaction->commit());
    EXPECT_FALSE(transaction->commit()) << "a second commit is refused";
  }
  EXPECT_EQ(*db.query_i64("SELECT count(*) FROM t"), 1);
}

TEST(SqliteTransactions, FailedCommitKeepsTheTransactionUntilTheGuardRollsItBack) {
  Folder folder;
  auto db = open_or_die(folder.file());
  exec_or_die(db, "CREATE TABLE t(a); INSERT INTO t VALUES (0)");
  auto reader = open_or_die(folder.file());
  auto reading = reader.prepare("SELECT a FROM t");
  // Stopping after the first step leaves the reader's statement open and its lock held; the reset
  // further down releases it.
  ASSERT_TRUE(reading && *reading->step());  // a read lock that blocks the commit
  ASSERT_TRUE(db.set_busy_timeout(0));
  {
    auto transaction = Transaction::begin(db, TransactionMode::immediate);
    ASSERT_TRUE(transaction);
    exec_or_die(db, "INSERT INTO t VALUES (1)");
    auto committed = transaction->commit();
    ASSERT_FALSE(committed);
    EXPECT_TRUE(committed.error().is_busy());
    // After the failed commit the transaction is still open. The guard's rollback at scope exit
    // drops row 1, so only the original row 0 is counted.
    EXPECT_TRUE(db.in_transaction());
  }
  EXPECT_FALSE(db.in_transaction());
  reading->reset();
  EXPECT_EQ(*db.query_i64("SELECT count(*) FROM t"), 1);
}

// Why writing transactions begin IMMEDIATE: a deferred one that has read and then
// needs the write lock is refused at once, busy timeout or not, while an immediate
// one waits for the lock.
TEST(SqliteTransactions, ImmediateWaitsForTheWriteLockWhereDeferredUpgradeIsRefused) {
  Folder folder;
  {
    auto setup = open_or_die(folder.file());
    exec_or_die(setup, "CREATE TABLE t(a)");
  }
  // The helper thread takes the write lock, signals that it has it, holds it for 300 ms and then
  // commits.
  auto hold_write_lock = [&](std::promise<void>& taken) {
    auto other = open_or_die(folder.file());
    (void)other.set_busy_timeout(5000);
    exec_or_die(other, "BEGIN IMMEDIATE; INSERT INTO t VALUES (0)");
    taken.set_value();
    std::this_thread::sleep_for(300ms);
    exec_or_die(other, "COMMIT");
  };

  // Deferred mode reads first and then needs the write lock for the insert, which is refused as
  // busy despite the 5000 ms timeout. In immediate mode, begin itself waits for the helper's
  // commit and everything after it succeeds.
  for (auto mode : {TransactionMode::deferred, TransactionMode::immediate}) {
    SCOPED_TRACE(mode == TransactionMode::deferred ? "deferred" : "immediate");
    std::promise<void> taken;
    auto taken_future = taken.get_future();
    std::thread holder(hold_write_lock, std::ref(taken));
    // Waiting for the signal makes sure the lock is held before db begins, so the outcome does not
    // depend on thread scheduling.
    taken_future.wait();

    auto db = open_or_die(folder.file());
    ASSERT_TRUE(db.set_busy_timeout(5000));
    SqlStatus outcome;
    {
      auto transaction = Transaction::begin(db, mode);
      ASSERT_TRUE(transaction);
      auto read = db.query_i64("SELECT count(*) FROM t");
      // A failed read is turned into a SqlStatus so that outcome has a single type, and commit is
      // tried only when the read and the insert both succeeded.
      outcome = read ? db.exec("INSERT INTO t VALUES (1)") : SqlStatus(read.error());
      if (outcome) outcome = transaction->commit();
    }
    // The join comes before the checks so that the helper's commit has finished whichever mode
    // ran.
    holder.join();
    if (mode == TransactionMode::deferred) {
      ASSERT_FALSE(outcome);
      EXPECT_TRUE(outcome.error().is_busy());
    } else {
      EXPECT_TRUE(outcome) << outcome.error().message;
    }
  }
}

// Each wait for a lock is timed on its own, from its first refusal; the timeout
// stays with a connection that is moved.
TEST(SqliteConnections, BusyTimeoutWaitsForEachLockUntilItIsFreeOrTheTimeoutHasPassed) {
  Folder folder;
  {
    auto setup = open_or_die(folder.file());
    exec_or_die(setup, "CREATE TABLE t(a)");
  }
  // The connection is moved out of a heap object that is then freed, so the timeout can only have
  // travelled with the move.
  auto first = std::make_unique<Connection>(open_or_die(folder.file()));
  ASSERT_TRUE(first->set_busy_timeout(1000));
  Connection db = std::move(*first);
  first.reset();

  // Two waits of 600 ms: together longer than the timeout, each well within it.
  for (int i = 0; i < 2; ++i) {
    qob::testing::HeldLock lock(folder.file(), "BEGIN IMMEDIATE", 600ms);
    lock.take();
    EXPECT_TRUE(db.exec("INSERT INTO t VALUES (1)")) << "wait " << i;
  }

  // With no duration given, the lock is held until release, so the insert waits the full 1000 ms
  // and is refused. Only the two earlier rows are then counted.
  qob::testing::HeldLock lock(folder.file(), "BEGIN IMMEDIATE");
  lock.take();
  const auto began = std::chrono::steady_clock::now();
  auto refused = db.exec("INSERT INTO t VALUES (2)");
  const auto waited = std::chrono::steady_clock::now() - began;
  lock.release();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_busy());
  EXPECT_GE(waited, 1000ms) << "refused before the timeout";
  EXPECT_EQ(*db.query_i64("SELECT count(*) FROM t"), 2);
}

TEST(SqliteConnections, BelongToTheThreadThatOpenedThem) {
  Folder folder;
  auto db = open_or_die(folder.file());
  auto statement = db.prepare("SELECT 1");
  ASSERT_TRUE(statement);
  // Calling get blocks until the lambda has finished, so it never outlives db. A failed ASSERT
  // inside the lambda returns only from the lambda.
  std::async(std::launch::async, [&] {
    auto prepared = db.prepare("SELECT 1");
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().kind(), ErrorKind::other);
    EXPECT_FALSE(db.exec("SELECT 1"));
    EXPECT_FALSE(statement->step());
  }).get();
  // Back on the thread that opened it, the statement refused from the other thread still steps.
  EXPECT_TRUE(*statement->step());
}

TEST(SqliteConnections, OpenFailsForAFolderAndCloseToleratesALeftoverStatement) {
  Folder folder;
  std::filesystem::create_directories(folder.file("dir"));
  // A path that names a directory cannot be opened as a database.
  EXPECT_FALSE(Connection::open(folder.file("dir")));

  // A statement that outlives its connection must neither leak nor crash.
  std::optional<Statement> leftover;
  {
    auto db = open_or_die(folder.file());
    auto statement = db.prepare("SELECT 1");
    ASSERT_TRUE(statement);
    // Moving the statement into an outer optional lets its connection be destroyed first; the
    // reset below then destroys the statement after its connection.
    leftover.emplace(std::move(*statement));
  }
  leftover.reset();
}

}  // namespace
}  // namespace qob::sqlite
