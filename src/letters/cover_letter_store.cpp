/*
 * Keeps cover-letter operation records and finished letters in the SQLite store. A pending row in
 * cover_letter_operations is inserted with its request before a letter exists. Completion copies
 * that row's job and candidate hash into cover_letters with the serialised result and marks the
 * row complete, all in one immediate transaction. A terminal scan error marks the row failed
 * instead, and both endings clear the stored request. Listing reads a job's letters by descending
 * id and decodes each saved result.
 */
#include "letters/cover_letter_store.hpp"

#include "scan/terminal_codes.hpp"
#include "store/didaviz_store.hpp"

namespace qob::letters {

namespace {

// EXISTS yields exactly one row, 1 or 0, so a missing row is treated as misuse.
constexpr std::string_view kOperationExists =
    "SELECT EXISTS(SELECT 1 FROM cover_letter_operations WHERE operation_key=?1)";

// Binds the key to ?1 and runs, returning the first failure of prepare, bind or run.
sqlite::SqlStatus run_keyed(sqlite::Connection& connection, std::string_view sql, std::string_view operation_key) {
  auto statement = connection.prepare(sql);
  if (!statement) return statement.error();
  if (auto bound = statement->bind(1, operation_key); !bound) return bound;
  return statement->run();
}

}  // namespace

sqlite::SqlResult<int> insert_pending_cover_letter_operation(sqlite::Connection& connection,
                                                             std::string_view operation_key, std::int64_t job_id,
                                                             std::string_view candidate_hash,
                                                             std::string_view request) {
  auto statement = connection.prepare(
      "INSERT INTO cover_letter_operations(operation_key,job_id,candidate_hash,request,status,created_at) "
      "VALUES(?1,?2,?3,?4,'pending',unixepoch())");
  if (!statement) return statement.error();
  if (auto bound = sqlite::bind_all(*statement, operation_key, job_id, candidate_hash, request); !bound) {
    return bound.error();
  }
  if (auto ran = statement->run(); !ran) return ran.error();
  // changes() counts the rows this insert changed, so a successful insert gives 1.
  return connection.changes();
}

sqlite::SqlResult<std::optional<std::string>> find_pending_cover_letter_operation(sqlite::Connection& connection,
                                                                                  std::int64_t job_id) {
  auto statement =
      connection.prepare("SELECT operation_key FROM cover_letter_operations WHERE job_id=?1 AND status='pending'");
  if (!statement) return statement.error();
  if (auto bound = statement->bind(1, job_id); !bound) return bound.error();
  auto row = statement->step();
  if (!row) return row.error();
  // No pending row gives an empty optional; with several, only the first one stepped is returned.
  if (!*row) return std::optional<std::string>();
  auto key = statement->column_text(0);
  if (!key) return key.error();
  return std::optional<std::string>(std::move(*key));
}

// The caller prepares the statement from kOperationExists; only ?1 is bound here.
sqlite::SqlResult<bool> cover_letter_operation_exists(sqlite::Statement& statement, std::string_view operation_key) {
  if (auto bound = statement.bind(1, operation_key); !bound) return bound.error();
  auto row = statement.step();
  if (!row) return row.error();
  if (!*row) return sqlite::Connection::misuse("EXISTS gave no row");
  auto exists = statement.column_i64(0);
  if (!exists) return exists.error();
  return *exists != 0;
}

Result<void> complete_cover_letter_operation(const std::filesystem::path& data_dir, std::string_view operation_key,
                                             const scan::CoverLetterResult& result) {
  // An invalid result is refused before the store is even opened.
  if (scan::find_cover_letter_result_error(result)) return fail(std::string(kInvalidCoverLetterResult));
  auto connection = store::open_store(data_dir);
  if (!connection) return connection.failure();
  return complete_cover_letter_operation(*connection, operation_key, result);
}

Result<void> complete_cover_letter_operation(sqlite::Connection& connection, std::string_view operation_key,
                                             const scan::CoverLetterResult& result) {
  // IMMEDIATE, not DEFERRED: a read transaction that upgrades at the INSERT while
  // another connection writes fails at once instead of waiting out the busy timeout,
  // and this letter has already been paid for.
  auto transaction = sqlite::Transaction::begin(connection, sqlite::TransactionMode::immediate);
  if (!transaction) return cover_letter_store_error();
  {
    auto exists_query = connection.prepare(kOperationExists);
    if (!exists_query) return cover_letter_store_error();
    auto exists = cover_letter_operation_exists(*exists_query, operation_key);
    if (!exists) return cover_letter_store_error();
    // An unknown key stops here, before anything is written.
    if (!*exists) return fail(std::string(kPendingLetterIdentityMissing));
  }
  auto text = scan::serialize_cover_letter_result(result);
  if (!text) return fail(std::string(kInvalidLetterResult));
  {
    // The job and candidate hash come from the operation row, not from the caller. Under INSERT OR
    // IGNORE, a row that breaks a uniqueness constraint is skipped rather than failing, and the
    // operation is still marked complete. The existence check above ignores status, so any
    // recorded key reaches this point.
    auto insert = connection.prepare(
        "INSERT OR IGNORE INTO cover_letters(job_id,candidate_hash,operation_key,result) "
        "SELECT job_id,candidate_hash,operation_key,?2 FROM cover_letter_operations WHERE operation_key=?1");
    // Short-circuit order: binding happens only on a prepared statement, and running only after
    // binding succeeds.
    if (!insert || !sqlite::bind_all(*insert, operation_key, *text) || !insert->run()) {
      return cover_letter_store_error();
    }
  }
  if (!run_keyed(connection, "UPDATE cover_letter_operations SET status='complete',request=NULL WHERE operation_key=?1",
                 operation_key)) {
    return cover_letter_store_error();
  }
  // A failed commit returns a store error, and nothing of this completion is reported as saved.
  if (!transaction->commit()) return cover_letter_store_error();
  return {};
}

bool is_terminal_cover_letter_error(const scan::ScanError& error) {
  return scan::is_terminal_under(scan::kCoverLetterTerminalCodes, error);
}

Result<void> fail_cover_letter_operation(const std::filesystem::path& data_dir, std::string_view operation_key,
                                         const scan::ScanError& error) {
  // A non-terminal error leaves the row pending, where find_pending_cover_letter_operation still
  // finds it, and reports success.
  if (!is_terminal_cover_letter_error(error)) return {};
  return mark_cover_letter_operation_failed(data_dir, operation_key);
}

Result<void> mark_cover_letter_operation_failed(const std::filesystem::path& data_dir,
                                                std::string_view operation_key) {
  auto connection = store::open_store(data_dir);
  if (!connection) return connection.failure();
  // The key is not checked first: an unknown key updates no row and still succeeds.
  if (!run_keyed(*connection, "UPDATE cover_letter_operations SET status='failed',request=NULL WHERE operation_key=?1",
                 operation_key)) {
    return cover_letter_store_error();
  }
  return {};
}

// Reads columns in the order list_cover_letters selects them: id, candidate_hash, result.
sqlite::SqlResult<CoverLetterRow> map_cover_letter_row(const sqlite::Statement& row) {
  auto id = row.column_i64(0);
  if (!id) return id.error();
  auto candidate_hash = row.column_text(1);
  if (!candidate_hash) return candidate_hash.error();
  auto result = row.column_text(2);
  if (!result) return result.error();
  return CoverLetterRow{*id, std::move(*candidate_hash), std::move(*result)};
}

// The job id comes from the caller, because the row read holds no job column.
Result<scan::SavedCoverLetter> decode_saved_cover_letter(CoverLetterRow row, std::int64_t job_id) {
  auto result = scan::deserialize_cover_letter_result(row.result);
  if (!result) return fail(std::string(kSavedCoverLetterInvalid));
  return scan::SavedCoverLetter{row.id, job_id, std::move(row.candidate_hash), std::move(*result)};
}

Result<std::vector<scan::SavedCoverLetter>> list_cover_letters(const std::filesystem::path& data_dir,
                                                               std::int64_t job_id) {
  std::vector<CoverLetterRow> rows;
  {
    auto connection = store::open_store(data_dir);
    if (!connection) return connection.failure();
    auto query =
        connection->prepare("SELECT id,candidate_hash,result FROM cover_letters WHERE job_id=?1 ORDER BY id DESC");
    if (!query || !query->bind(1, job_id)) return cover_letter_store_error();
    for (;;) {
      auto stepped = query->step();
      if (!stepped) return cover_letter_store_error();
      if (!*stepped) break;
      auto row = map_cover_letter_row(*query);
      if (!row) return cover_letter_store_error();
      rows.push_back(std::move(*row));
    }
  }
  std::vector<scan::SavedCoverLetter> letters;
  letters.reserve(rows.size());
  for (auto& row : rows) {
    auto letter = decode_saved_cover_letter(std::move(row), job_id);
    // One undecodable saved letter fails the whole list, not just that entry.
    if (!letter) return letter.failure();
    letters.push_back(std::move(*letter));
  }
  return letters;
}

}  // namespace qob::letters
