/*
 * Records each Job Scan as a scan_operations row before it is submitted, resumes or refuses a
 * pending row, and turns a service result into the single job_reviews row of its (job, evidence)
 * pair. begin_or_resume_scan reads the oldest pending row of the pair or inserts a new one holding
 * the serialized request. store_completed_scan checks a result, runs write_completed_scan inside
 * an immediate transaction, and reads the Review back after the commit. The remaining helpers list
 * pending rows, match them to a pair, mark a row failed, or look up the back-off recorded under
 * the newest pending key. Between operations of one pair, scan_operations rowid decides which is
 * newer.
 */
#include "scan/scan_operations.hpp"

#include <algorithm>
#include <functional>
#include <set>
#include <unordered_map>
#include <utility>

#include "records/scan_validation.hpp"
#include "scan/operation_key.hpp"
#include "store/content_identity.hpp"

namespace qob::scan {

namespace {

using Pair = std::pair<std::int64_t, std::int64_t>;  // (job id, evidence id)

// The operation's pair and its rowid, which orders operations by age.
struct OperationRow {
  // The job and evidence ids stored on the operation row.
  Pair pair;
  // A larger rowid means the row was inserted later; write_completed_scan compares it to decide
  // whether a newer operation already owns the Review.
  std::int64_t rowid = 0;
};

// A key with no row comes back as a misuse error, so callers handle it like any other database
// failure; write_completed_scan maps it to review_store_error.
sqlite::SqlResult<OperationRow> operation_row(sqlite::Connection& connection, std::string_view operation_key) {
  auto query = connection.prepare("SELECT job_id, evidence_id, rowid FROM scan_operations WHERE operation_key = ?1");
  if (!query) return query.error();
  if (auto bound = query->bind(1, operation_key); !bound) return bound.error();
  auto row = query->step();
  if (!row) return row.error();
  if (!*row) return sqlite::Connection::misuse("no operation has the key");
  OperationRow out;
  // Copies columns 0, 1 and 2 in their select order into job id, evidence id and rowid; the first
  // column that fails to read ends the call.
  for (auto [index, target] :
       {std::pair{0, &out.pair.first}, std::pair{1, &out.pair.second}, std::pair{2, &out.rowid}}) {
    auto value = query->column_i64(index);
    if (!value) return value.error();
    *target = *value;
  }
  return out;
}

// Prepares the statement, lets the callback bind it, then runs it; a failed bind is returned
// without running anything.
sqlite::SqlStatus run_statement(sqlite::Connection& connection, std::string_view sql,
                                const std::function<sqlite::SqlStatus(sqlite::Statement&)>& bind) {
  auto statement = connection.prepare(sql);
  if (!statement) return statement.error();
  if (auto bound = bind(*statement); !bound) return bound;
  return statement->run();
}

// Steps 3 to 11 of storing a completed scan, inside its transaction: the pair.
Result<Pair> write_completed_scan(sqlite::Connection& connection, std::string_view operation_key,
                                  const ScanResult& result) {
  // An unknown key ends the write here, before any row has changed.
  auto operation = operation_row(connection, operation_key);
  if (!operation) return review_store_error();
  const Pair& pair = operation->pair;
  // Found through the join to scan_operations, so this is the rowid of the operation that stored
  // the pair's current Review.
  auto latest = latest_review_operation(connection, pair.first, pair.second);
  if (!latest) return review_store_error();

  // A newer operation has already stored the pair's Review: this result is dropped,
  // the operation only completed.
  const bool newer_stored = *latest && (*latest)->rowid > operation->rowid;
  // For example, a result for rowid 7 arriving after rowid 9 stored the Review sets newer_stored,
  // so the pair's Review is left alone and only the operation is completed below.
  if (!newer_stored) {
    // Raised even when the insert below turns out to be ignored: ids are never reused.
    if (!connection.exec("UPDATE review_id_sequence SET last_id=max(last_id,COALESCE((SELECT max(id) FROM "
                         "job_reviews),0))+1 WHERE singleton=1")) {
      return review_store_error();
    }
    // Drops any Review of the pair stored under another key; a Review already stored under this
    // same key survives, and the insert below is then ignored.
    auto deleted = run_statement(
        connection, "DELETE FROM job_reviews WHERE job_id=?1 AND evidence_id=?2 AND operation_key<>?3",
        [&](sqlite::Statement& s) { return sqlite::bind_all(s, pair.first, pair.second, operation_key); });
    if (!deleted) return review_store_error();
    // A result that cannot be serialized fails the write, and because the caller never commits,
    // the sequence bump and the delete above are undone.
    auto text = dump_exact(to_json(result));
    if (!text) return fail(std::string(kScanOutputInvalid));
    // When the key already has a Review it stays, with its id.
    auto inserted = run_statement(
        connection,
        "INSERT OR IGNORE INTO job_reviews(id,job_id,evidence_id,operation_key,result) VALUES((SELECT last_id FROM "
        "review_id_sequence WHERE singleton=1),?1,?2,?3,?4)",
        [&](sqlite::Statement& s) { return sqlite::bind_all(s, pair.first, pair.second, operation_key, *text); });
    if (!inserted) return review_store_error();
  }
  // Whatever the earlier status: a failed operation whose result arrives later completes.
  auto completed =
      run_statement(connection, "UPDATE scan_operations SET status='complete',request='' WHERE operation_key=?1",
                    [&](sqlite::Statement& s) { return s.bind(1, operation_key); });
  // The request is emptied on completion exactly as it is when an operation is marked failed.
  if (!completed) return review_store_error();
  return pair;
}

}  // namespace

json::Ordered to_json(const PendingScanOperation& operation) {
  // Written as a two-element array: [key, has_request].
  return json::Ordered::array({operation.operation_key, operation.has_request});
}

json::Ordered to_json(const std::vector<PendingScanOperation>& operations) {
  json::Ordered out = json::Ordered::array();
  for (const auto& operation : operations) out.push_back(to_json(operation));
  return out;
}

Result<PendingScan> begin_or_resume_scan(sqlite::Connection& connection, const store::SavedJob& job,
                                         const SelectedProfile& evidence) {
  {
    // Takes the oldest pending operation of the pair; SQLite computes its age in seconds from
    // created_at.
    auto query = connection.prepare(
        "SELECT operation_key, request, unixepoch() - created_at FROM scan_operations WHERE job_id = ?1 AND "
        "evidence_id = ?2 AND status = 'pending' ORDER BY rowid LIMIT 1");
    // A failed prepare and a failed bind both answer review_store_error.
    if (!query || !sqlite::bind_all(*query, job.id, evidence.evidence_id)) return review_store_error();
    auto row = query->step();
    if (!row) return review_store_error();
    if (*row) {
      auto key = query->column_text(0);
      auto request = query->column_text_view(1);
      auto age = query->column_i64(2);
      if (!key || !request || !age) return review_store_error();
      // A negative age (a clock set back) resumes too.
      if (*age >= kRecoveryWindowSeconds) return fail(std::string(kPendingScanOutsideWindow));
      // Reached only when the age is below 1,800: an operation aged 1,799 s resumes, while one
      // aged 1,800 s was refused above.
      auto stored = deserialize_scan_input(*request);
      if (!stored) return fail(std::string(kPendingScanInvalid));
      return PendingScan{std::move(*key), std::move(*stored)};
    }
  }

  // A new request is built from the profile's CV, supplemental text and language, together with
  // the job's description.
  ScanInput request{evidence.cv, evidence.supplemental, job.description, evidence.language};
  // The input is checked before a key is made, so oversized input leaves the store untouched.
  if (find_scan_input_error(request)) return fail(std::string(kScanInputOversized));
  std::string key = new_operation_key();
  // The exact text stored here is what a later resume deserializes.
  auto text = dump_exact(to_json(request));
  if (!text) return fail(std::string(kScanInputInvalid));
  const std::string jd_hash = store::compute_jd_hash(request.jd);
  auto inserted = run_statement(
      connection,
      "INSERT INTO scan_operations(operation_key, job_id, evidence_id, request, status, created_at,jd_hash,language) "
      "VALUES(?1, ?2, ?3, ?4, 'pending', unixepoch(),?5,?6)",
      [&](sqlite::Statement& s) {
        // The jd_hash is computed from request.jd, and the language is stored as its text form.
        return sqlite::bind_all(s, key, job.id, evidence.evidence_id, *text, jd_hash, to_text(request.language));
      });
  // Any failed insert, including a refused duplicate, answers review_store_error, and no operation
  // is returned.
  if (!inserted) return review_store_error();
  return PendingScan{std::move(key), std::move(request)};
}

Result<SavedReview> store_completed_scan(sqlite::Connection& connection, std::string_view operation_key,
                                         const ScanResult& result) {
  // The result is checked before the transaction opens, so an invalid result never takes the write
  // lock.
  if (find_scan_result_error(result)) return fail(std::string(kScanOutputInvalid));
  Pair pair;
  {
    // An immediate transaction takes SQLite's write lock at BEGIN, so no other writer can
    // interleave between reading the latest operation and writing.
    auto transaction = sqlite::Transaction::begin(connection, sqlite::TransactionMode::immediate);
    if (!transaction) return review_store_error();
    auto written = write_completed_scan(connection, operation_key, result);
    if (!written) return written.failure();  // rolled back as the transaction goes
    if (!transaction->commit()) return review_store_error();
    pair = *written;
  }
  // Read after the commit with a separate query; a pair with no Review answers
  // kSavedReviewUnavailable.
  auto review = find_saved_review(connection, pair.first, pair.second);
  if (!review) return review.failure();
  if (!*review) return fail(std::string(kSavedReviewUnavailable));
  return std::move(**review);
}

sqlite::SqlResult<std::optional<ReviewOperation>> latest_review_operation(sqlite::Connection& connection,
                                                                          std::int64_t job_id,
                                                                          std::int64_t evidence_id) {
  // Orders by operation rowid, not by Review id, so "latest" means the most recently created
  // operation that still has a Review.
  auto query = connection.prepare(
      "SELECT o.rowid,r.operation_key FROM job_reviews r JOIN scan_operations o ON o.operation_key=r.operation_key "
      "WHERE r.job_id=?1 AND r.evidence_id=?2 ORDER BY o.rowid DESC LIMIT 1");
  if (!query) return query.error();
  if (auto bound = sqlite::bind_all(*query, job_id, evidence_id); !bound) return bound.error();
  auto row = query->step();
  if (!row) return row.error();
  // A pair with no Review answers an empty optional, not an error.
  if (!*row) return std::optional<ReviewOperation>();
  auto rowid = query->column_i64(0);
  if (!rowid) return rowid.error();
  auto key = query->column_text(1);
  if (!key) return key.error();
  return std::optional<ReviewOperation>(ReviewOperation{*rowid, std::move(*key)});
}

Result<std::vector<PendingScanOperation>> list_pending_scan_operations(sqlite::Connection& connection) {
  // The expression request<>'' yields 1 while the request text is still stored and 0 once it has
  // been emptied.
  auto query = connection.prepare("SELECT operation_key,request<>'' FROM scan_operations WHERE status='pending'");
  if (!query) return review_store_error();
  std::vector<PendingScanOperation> pending;
  for (;;) {
    auto row = query->step();
    if (!row) return review_store_error();
    // When the rows run out, the list gathered so far is returned; with no pending rows it is
    // empty.
    if (!*row) return pending;
    auto key = query->column_text(0);
    auto has_request = query->column_i64(1);
    if (!key || !has_request) return review_store_error();
    pending.push_back({std::move(*key), *has_request != 0});
  }
}

bool scan_operation_matches_any(const std::vector<PendingScanOperation>& pending, sqlite::Connection& connection,
                                std::int64_t job_id, std::int64_t evidence_id) {
  for (const auto& operation : pending) {
    // The comparison is done in SQL: column 0 is 1 only when both the job id and the evidence id
    // match.
    auto query = connection.prepare("SELECT job_id=?2 AND evidence_id=?3 FROM scan_operations WHERE operation_key=?1");
    // A failed prepare or bind skips this key and moves on to the next.
    if (!query || !sqlite::bind_all(*query, operation.operation_key, job_id, evidence_id)) continue;
    auto row = query->step();
    if (!row || !*row) continue;
    auto matches = query->column_i64(0);
    // Returns at the first match; an empty list returns false without any query.
    if (matches && *matches != 0) return true;
  }
  return false;
}

sqlite::SqlResult<int> mark_scan_operation_failed(sqlite::Connection& connection, std::string_view operation_key) {
  // The WHERE clause has no status condition, so a completed operation is also turned into a
  // failed one.
  auto marked =
      run_statement(connection, "UPDATE scan_operations SET status = 'failed', request = '' WHERE operation_key = ?1",
                    [&](sqlite::Statement& s) { return s.bind(1, operation_key); });
  if (!marked) return marked.error();
  // changes() reports on the connection's most recent statement, so it has to be read right after
  // the update.
  return connection.changes();
}

// The connection exists only for the duration of this call.
Result<void> mark_scan_operation_failed(const std::filesystem::path& data_dir, std::string_view operation_key) {
  auto connection = store::open_store(data_dir);
  if (!connection) return connection.failure();
  if (!mark_scan_operation_failed(*connection, operation_key)) return review_store_error();
  return {};
}

// Picks the newest pending operation (rowid DESC), whereas begin_or_resume_scan resumes the oldest
// one.
std::optional<std::chrono::nanoseconds> find_inflight_pending_scan(const ApiConnection& api,
                                                                   const std::filesystem::path& data_dir,
                                                                   std::int64_t job_id, std::int64_t evidence_id) {
  // The key is copied out so that the store connection's scope ends before the back-off record is
  // consulted.
  std::string key;
  {
    auto connection = store::open_store(data_dir);
    if (!connection) return std::nullopt;
    auto query = connection->prepare(
        "SELECT operation_key FROM scan_operations WHERE job_id=?1 AND evidence_id=?2 AND status='pending' ORDER BY "
        "rowid DESC LIMIT 1");
    if (!query || !sqlite::bind_all(*query, job_id, evidence_id)) return std::nullopt;
    auto row = query->step();
    if (!row || !*row) return std::nullopt;
    auto found = query->column_text(0);
    if (!found) return std::nullopt;
    key = std::move(*found);
  }
  // A connection built without a back-off record answers none.
  if (!api.retry_backoff) return std::nullopt;
  // Looks up the back-off that submit_scan recorded under this operation key.
  return api.retry_backoff->find(key);
}

}  // namespace qob::scan
