/*
 * Wraps libsqlite3 handles in owning types that report failures as `Error` values carrying
 * SQLite's extended result code and message. `Connection` records the thread that opened it and
 * hands that id to each `Statement` it prepares. Binding and stepping a statement, and every
 * connection call that checks it, fail with a misuse error on any other thread. `Transaction`
 * issues BEGIN, COMMIT and ROLLBACK through its connection's `exec`. The busy handler's state sits
 * on the heap, owned by the connection, so the pointer registered with SQLite stays valid across
 * moves until `close` detaches it.
 */
#include "platform/sqlite.hpp"

#include <sqlite3.h>

#include <algorithm>

namespace qob::sqlite {

// The header forward-declares `sqlite3` and spells these flags as numbers, so this ties them to
// SQLite's named flags and any mismatch fails the build.
static_assert(Connection::kDefaultFlags ==
              (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));

namespace {

const char* const kWrongThread = "connection used from a thread that did not open it";

// `db` is null when an open failed before SQLite handed out a handle; only the generic text for
// the code is available then.
Error error_of(sqlite3* db, int rc) {
  Error error;
  error.code = rc;
  // sqlite3_errmsg describes the latest call on the connection, which is the one that failed.
  error.message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return error;
}

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "integer";
    case SQLITE_FLOAT:
      return "real";
    case SQLITE_TEXT:
      return "text";
    case SQLITE_BLOB:
      return "blob";
    default:
      return "null";
  }
}

}  // namespace

// Extended codes keep the primary code in the low byte: SQLITE_CONSTRAINT_UNIQUE is 2067, and 2067
// & 0xff is 19, SQLITE_CONSTRAINT, so it is a constraint.
ErrorKind Error::kind() const {
  switch (code & 0xff) {
    case SQLITE_CONSTRAINT:
      return ErrorKind::constraint;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ErrorKind::busy;
    default:
      return ErrorKind::other;
  }
}

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), owner_(other.owner_) {}

// The statement held so far is finalized before the other's is taken; finalizing a null statement
// does nothing.
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    owner_ = other.owner_;
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

SqlStatus Statement::check_thread() const {
  if (std::this_thread::get_id() != owner_) return Connection::misuse(kWrongThread);
  return {};
}

SqlStatus Statement::check_bind(int rc) const {
  if (rc == SQLITE_OK) return {};
  return error_of(sqlite3_db_handle(stmt_), rc);
}

SqlStatus Statement::bind(int index, std::int64_t value) {
  if (auto t = check_thread(); !t) return t;
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

SqlStatus Statement::bind(int index, std::string_view text) {
  if (auto t = check_thread(); !t) return t;
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so `text` need not outlive this call; the 64-bit
  // length avoids narrowing the size to int.
  return check_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

// The thread check is left to `bind_null` or the string_view overload.
SqlStatus Statement::bind(int index, const std::optional<std::string>& text) {
  if (!text) return bind_null(index);
  return bind(index, std::string_view(*text));
}

SqlStatus Statement::bind_null(int index) {
  if (auto t = check_thread(); !t) return t;
  return check_bind(sqlite3_bind_null(stmt_, index));
}

// Any other code, SQLITE_BUSY included, becomes an `Error`; the statement is not reset here.
SqlResult<bool> Statement::step() {
  if (auto t = check_thread(); !t) return t.error();
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return error_of(sqlite3_db_handle(stmt_), rc);
}

SqlStatus Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return row.error();
    if (!*row) return {};
  }
}

void Statement::reset() { sqlite3_reset(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

bool Statement::column_is_null(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }

// SQLITE_MISMATCH makes `kind()` answer `other`, so a type mismatch is never taken for a
// constraint or lock failure.
Error Statement::column_mismatch(int index, const char* expected) const {
  Error error;
  error.code = SQLITE_MISMATCH;
  error.message = "column " + std::to_string(index) + ": expected " + expected + ", found " +
                  storage_class_name(sqlite3_column_type(stmt_, index));
  return error;
}

SqlResult<std::int64_t> Statement::column_i64(int index) const {
  // The range check comes first, so a bad index is a misuse rather than a reported type mismatch.
  if (index < 0 || index >= column_count()) return Connection::misuse("no column " + std::to_string(index));
  if (sqlite3_column_type(stmt_, index) != SQLITE_INTEGER) return column_mismatch(index, "integer");
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

SqlResult<std::optional<std::int64_t>> Statement::column_optional_i64(int index) const {
  // The NULL test applies only to an index in range; any other index falls through so `column_i64`
  // reports the misuse.
  if (index >= 0 && index < column_count() && column_is_null(index)) return std::optional<std::int64_t>();
  auto value = column_i64(index);
  if (!value) return value.error();
  return std::optional<std::int64_t>(*value);
}

SqlResult<std::string_view> Statement::column_text_view(int index) const {
  if (index < 0 || index >= column_count()) return Connection::misuse("no column " + std::to_string(index));
  if (sqlite3_column_type(stmt_, index) != SQLITE_TEXT) return column_mismatch(index, "text");
  // The pointer first, then the byte count, as SQLite asks.
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  int size = sqlite3_column_bytes(stmt_, index);
  // A TEXT column whose pointer is null could not be converted for lack of memory.
  if (bytes == nullptr) return error_of(sqlite3_db_handle(stmt_), SQLITE_NOMEM);
  return std::string_view(bytes, static_cast<std::size_t>(size));
}

SqlResult<std::string> Statement::column_text(int index) const {
  auto view = column_text_view(index);
  if (!view) return view.error();
  return std::string(*view);
}

SqlResult<std::optional<std::string>> Statement::column_optional_text(int index) const {
  if (index >= 0 && index < column_count() && column_is_null(index)) return std::optional<std::string>();
  auto value = column_text(index);
  if (!value) return value.error();
  return std::optional<std::string>(std::move(*value));
}

// ---- Connection ----

SqlResult<Connection> Connection::open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error error = error_of(db, rc);
    // Without this the partly opened handle would leak; closing a null handle does nothing.
    sqlite3_close_v2(db);  // SQLite hands out a handle even when the open fails
    return error;
  }
  // Extended codes are switched on so that `Error::code` keeps them and `kind()` reduces them to
  // their primary code.
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

// The busy state moves as a pointer, so the address SQLite holds for the handler still points at
// it.
Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), owner_(other.owner_), busy_wait_(std::move(other.busy_wait_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    owner_ = other.owner_;
    busy_wait_ = std::move(other.busy_wait_);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  if (db_ == nullptr) return;
  // A statement left open keeps the connection alive past this close, so the busy
  // handler, whose state goes with this object, is taken off first.
  (void)sqlite3_busy_handler(db_, nullptr, nullptr);
  // A transaction still open here is rolled back by SQLite itself; a failed close is ignored.
  (void)sqlite3_close_v2(db_);
  db_ = nullptr;
}

Error Connection::misuse(std::string message) {
  Error error;
  error.code = SQLITE_MISUSE;
  error.message = std::move(message);
  return error;
}

Error Connection::last_error(int rc) const { return error_of(db_, rc); }

SqlStatus Connection::check_thread() const {
  // A moved-from or closed connection has a null handle and is reported as closed before the
  // thread is compared.
  if (db_ == nullptr) return misuse("connection is closed");
  if (std::this_thread::get_id() != owner_) return misuse(kWrongThread);
  return {};
}

// Each wait for one lock is timed from its first refusal. The first tries come
// quickly, as the lock is usually free within a commit's few milliseconds.
int Connection::wait_for_lock(void* busy_wait, int attempt) {
  // `attempt` counts SQLite's earlier calls for this lock, so 0 restarts the clock. With a 5 ms
  // timeout, attempts 0 to 3 sleep 250 µs each, later ones 1 ms, and the last sleep is cut to what
  // is left. Returning 0 makes the waiting call fail with SQLITE_BUSY.
  auto& wait = *static_cast<BusyWait*>(busy_wait);
  const auto now = std::chrono::steady_clock::now();
  if (attempt == 0) wait.began = now;
  const auto left = wait.began + wait.timeout - now;
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  const std::chrono::steady_clock::duration step = attempt < 4 ? std::chrono::microseconds(250)
                                                                : std::chrono::microseconds(1000);
  std::this_thread::sleep_for(std::min(step, left));
  return 1;
}

SqlStatus Connection::set_busy_timeout(int milliseconds) {
  if (auto t = check_thread(); !t) return t;
  // As with SQLite's own: a timeout of 0 or less refuses at once.
  busy_wait_->timeout = std::chrono::milliseconds(std::max(0, milliseconds));
  // This replaces any handler set before, so calling again only changes the timeout.
  int rc = sqlite3_busy_handler(db_, &Connection::wait_for_lock, busy_wait_.get());
  if (rc != SQLITE_OK) return last_error(rc);
  return {};
}

SqlResult<Statement> Connection::prepare(std::string_view sql) {
  if (auto t = check_thread(); !t) return t.error();
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return last_error(rc);
  }
  // Text holding only white space or comments prepares to no statement.
  if (stmt == nullptr) return misuse("no statement in the SQL text");
  Statement statement(stmt, owner_);
  // One statement only: text after it (other than white space and comments) would be silently ignored.
  std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
  // The cheap scan skips plain separators; anything else, such as a trailing comment, is prepared
  // once more as a probe and finalized at once.
  if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
    sqlite3_stmt* next = nullptr;
    const char* ignored = nullptr;
    int more = sqlite3_prepare_v2(db_, rest.data(), static_cast<int>(rest.size()), &next, &ignored);
    sqlite3_finalize(next);
    // A failed probe also counts, so trailing text that does not parse is refused rather than
    // ignored.
    if (more != SQLITE_OK || next != nullptr) return misuse("more than one statement in the SQL text");
  }
  return statement;
}

SqlStatus Connection::exec(std::string_view sql) {
  if (auto t = check_thread(); !t) return t;
  const char* cursor = sql.data();
  const char* end = sql.data() + sql.size();
  while (cursor < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, cursor, static_cast<int>(end - cursor), &raw, &tail);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(raw);
      return last_error(rc);
    }
    cursor = tail;
    // `cursor` was already moved past the comment, so this cannot loop forever.
    if (raw == nullptr) continue;  // white space or a comment
    // Wrapping the raw statement finalizes it on every return, a failed run included.
    Statement statement(raw, owner_);
    if (auto ran = statement.run(); !ran) return ran;
  }
  return {};
}

SqlResult<std::int64_t> Connection::query_i64(std::string_view sql) {
  auto statement = prepare(sql);
  if (!statement) return statement.error();
  auto row = statement->step();
  if (!row) return row.error();
  // Only the first row is read; further rows are ignored and the statement is finalized when it
  // goes out of scope.
  if (!*row) return misuse("the query returned no row");
  return statement->column_i64(0);
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

int Connection::changes() const { return sqlite3_changes(db_); }

// SQLite leaves autocommit mode while a transaction is open.
bool Connection::in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

// ---- Transaction ----

SqlResult<Transaction> Transaction::begin(Connection& connection, TransactionMode mode) {
  // Going through `exec` gives BEGIN the same thread check and error reporting as every other
  // statement.
  auto begun = connection.exec(mode == TransactionMode::immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
  if (!begun) return begun.error();
  return Transaction(&connection);
}

SqlStatus Transaction::commit() {
  if (connection_ == nullptr) return Connection::misuse("the transaction has ended");
  auto committed = connection_->exec("COMMIT");
  // `connection_` stays set, so the destructor still rolls the transaction back.
  if (!committed) return committed;
  connection_ = nullptr;
  return {};
}

void Transaction::rollback() {
  if (connection_ == nullptr) return;
  // Some failures end the transaction by themselves; a ROLLBACK then would only fail.
  if (connection_->in_transaction()) (void)connection_->exec("ROLLBACK");
  connection_ = nullptr;
}

Transaction::~Transaction() { rollback(); }

}  // namespace qob::sqlite
