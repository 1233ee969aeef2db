#include "store/local_storage.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "store/didaviz_store.hpp"

namespace qob::store {

namespace fs = std::filesystem;

namespace {

using SizeResult = Expected<std::uint64_t, std::error_code>;

std::error_code last_errno() { return {errno, std::generic_category()}; }

// Sums the folder open on `fd` (which it takes over). Entries are read relative to
// the open folder and sub-folders opened without following links, so an entry
// swapped for a link during the walk is never followed.
SizeResult size_of_open_folder(int fd) {
  DIR* raw = ::fdopendir(fd);
  if (raw == nullptr) {
    auto error = last_errno();
    ::close(fd);
    return error;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> dir(raw, &::closedir);
  std::uint64_t total = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return last_errno();
      return total;
    }
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    struct stat info {};
    if (::fstatat(::dirfd(dir.get()), name, &info, AT_SYMLINK_NOFOLLOW) != 0) return last_errno();
    if (S_ISLNK(info.st_mode)) continue;
    if (S_ISDIR(info.st_mode)) {
      int child = ::openat(::dirfd(dir.get()), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) return last_errno();
      auto inner = size_of_open_folder(child);
      if (!inner) return inner;
      total += *inner;
      continue;
    }
    total += static_cast<std::uint64_t>(info.st_size);
  }
}

Failure cleanup_failed() { return fail(std::string(kReviewCleanupError)); }

// Step 4's selection: ?1 is the review id, or NULL for the bulk clean-up.
constexpr std::string_view kSelectRemovable =
    "SELECT r.operation_key FROM job_reviews r LEFT JOIN job_protection p ON p.job_id=r.job_id "
    "WHERE (?1 IS NULL OR (r.job_id,r.evidence_id)=(SELECT job_id,evidence_id FROM job_reviews WHERE id=?1)) "
    "AND (?1 IS NOT NULL OR (COALESCE(p.protected,0)=0 AND NOT EXISTS(SELECT 1 FROM job_reviews shortlist "
    "WHERE shortlist.job_id=r.job_id AND json_extract(shortlist.result,'$.matchLevel') "
    "IN('strong_match','potential_match')))) "
    "AND NOT EXISTS(SELECT 1 FROM scan_operations o WHERE o.job_id=r.job_id AND o.evidence_id=r.evidence_id "
    "AND o.status='pending')";

sqlite::SqlResult<bool> pair_has_pending_scan(sqlite::Connection& connection, std::int64_t review_id) {
  auto query = connection.prepare(
      "SELECT EXISTS(SELECT 1 FROM scan_operations o JOIN job_reviews r ON o.job_id=r.job_id AND "
      "o.evidence_id=r.evidence_id WHERE r.id=?1 AND o.status='pending')");
  if (!query) return query.error();
  if (auto bound = query->bind(1, review_id); !bound) return bound.error();
  auto row = query->step();
  if (!row) return row.error();
  if (!*row) return sqlite::Connection::misuse("the query returned no row");
  auto value = query->column_i64(0);
  if (!value) return value.error();
  return *value != 0;
}

// The keys of step 4 and the pairs of their operations, in TEMP tables of this
// connection, so that the removal below is two set-wise DELETEs: removed one Review
// at a time, each Review's operations cost a scan of scan_operations (no index
// serves a pair's finished operations), quadratic in a bulk clean-up. Both tables
// are filled before the first DELETE, so the selection is finished before the
// tables it reads change. Returns how many keys were selected.
sqlite::SqlResult<std::uint64_t> collect_removal(sqlite::Connection& connection,
                                                 std::optional<std::int64_t> review_id) {
  if (auto made = connection.exec(
          "CREATE TEMP TABLE removed_reviews(operation_key TEXT PRIMARY KEY);"
          "CREATE TEMP TABLE removed_pairs(job_id INTEGER NOT NULL,evidence_id INTEGER NOT NULL,"
          "PRIMARY KEY(job_id,evidence_id)) WITHOUT ROWID");
      !made) {
    return made.error();
  }
  auto select = connection.prepare("INSERT INTO temp.removed_reviews(operation_key) " + std::string(kSelectRemovable));
  if (!select) return select.error();
  auto bound = review_id ? select->bind(1, *review_id) : select->bind_null(1);
  if (!bound) return bound.error();
  if (auto ran = select->run(); !ran) return ran.error();
  auto count = connection.query_i64("SELECT count(*) FROM temp.removed_reviews");
  if (!count) return count.error();

  // A Review's operation always exists (its key refers to it); one that does not is
  // a damaged file, and nothing is removed from it.
  auto orphaned = connection.query_i64(
      "SELECT EXISTS(SELECT 1 FROM temp.removed_reviews k WHERE NOT EXISTS(SELECT 1 FROM scan_operations o "
      "WHERE o.operation_key=k.operation_key))");
  if (!orphaned) return orphaned.error();
  if (*orphaned != 0) return sqlite::Connection::misuse("a Review's scan operation is missing");
  // Typed like the rows they come from: a pair that is not two integers is refused.
  auto untyped = connection.query_i64(
      "SELECT EXISTS(SELECT 1 FROM temp.removed_reviews k JOIN scan_operations o ON o.operation_key=k.operation_key "
      "WHERE typeof(o.job_id)<>'integer' OR typeof(o.evidence_id)<>'integer')");
  if (!untyped) return untyped.error();
  if (*untyped != 0) return sqlite::Connection::misuse("a scan operation's pair is not two integers");
  if (auto paired = connection.exec(
          "INSERT OR IGNORE INTO temp.removed_pairs SELECT o.job_id,o.evidence_id FROM temp.removed_reviews k "
          "JOIN scan_operations o ON o.operation_key=k.operation_key");
      !paired) {
    return paired.error();
  }
  return static_cast<std::uint64_t>(*count);
}

// Removes the collected Reviews, then every finished operation of their operations'
// pairs that no remaining Review refers to: the rows that removing the Reviews one
// at a time, each followed by its pair's unreferenced finished operations, leaves
// removed (a pair's operations are referred to only by Reviews whose operation is
// of that pair, so once its last Review is gone what refers to them is final).
sqlite::SqlStatus remove_reviews(sqlite::Connection& connection, std::uint64_t count,
                                 const std::function<void(CleanupStep)>& checkpoint) {
  if (auto ran = connection.exec(
          "DELETE FROM job_reviews WHERE operation_key IN (SELECT operation_key FROM temp.removed_reviews)");
      !ran) {
    return ran;
  }
  if (count > 0 && checkpoint) checkpoint(CleanupStep::first_removed);
  return connection.exec(
      "DELETE FROM scan_operations WHERE status<>'pending' AND (job_id,evidence_id) IN "
      "(SELECT job_id,evidence_id FROM temp.removed_pairs) AND operation_key NOT IN "
      "(SELECT operation_key FROM job_reviews);"
      "DROP TABLE temp.removed_reviews; DROP TABLE temp.removed_pairs");
}

}  // namespace

json::Ordered to_json(const StorageUsage& usage) {
  json::Ordered out = json::Ordered::object();
  out["bytes"] = usage.bytes;
  out["warning"] = usage.warning;
  return out;
}

json::Ordered to_json(const ReviewCleanupResult& result) {
  json::Ordered out = json::Ordered::object();
  out["removed"] = result.removed;
  out["usage"] = to_json(result.usage);
  return out;
}

Expected<std::uint64_t, std::error_code> folder_size(const fs::path& folder) {
  // The folder asked for is followed when it is a link; only entries are not.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_errno();
  return size_of_open_folder(fd);
}

Result<StorageUsage> measure_local_storage(const fs::path& folder) {
  auto bytes = folder_size(folder);
  if (!bytes) return fail(std::string(kMeasureStorageError));
  return StorageUsage{*bytes, *bytes > kStorageWarningBytes};
}

Result<void> set_job_protection(const fs::path& folder, std::int64_t job_id, bool is_protected) {
  auto store = open_store(folder);
  if (!store) return store.failure();
  if (auto job = read_collected_job(*store, job_id); !job) return job.failure();
  auto upsert = store->prepare(
      "INSERT INTO job_protection(job_id,protected) VALUES(?1,?2) ON CONFLICT(job_id) DO UPDATE SET "
      "protected=excluded.protected");
  if (!upsert || !upsert->bind(1, job_id) || !upsert->bind(2, is_protected ? 1 : 0) || !upsert->run()) {
    return cleanup_failed();
  }
  return {};
}

sqlite::SqlResult<bool> review_exists(sqlite::Connection& connection, std::int64_t review_id) {
  auto query = connection.prepare("SELECT 1 FROM job_reviews WHERE id=?1");
  if (!query) return query.error();
  if (auto bound = query->bind(1, review_id); !bound) return bound.error();
  return query->step();
}

Result<ReviewCleanupResult> cleanup_reviews(const fs::path& folder, std::optional<std::int64_t> review_id,
                                            const std::function<void(CleanupStep)>& checkpoint) {
  auto store = open_store(folder);
  if (!store) return store.failure();
  sqlite::Connection& connection = *store;
  if (checkpoint) checkpoint(CleanupStep::opened);

  std::uint64_t removed = 0;
  {
    // Immediate: a deferred transaction that has read and then needs the write lock
    // gets "database is locked" at once instead of waiting out the busy timeout.
    auto transaction = sqlite::Transaction::begin(connection, sqlite::TransactionMode::immediate);
    if (!transaction) return cleanup_failed();
    if (review_id) {
      auto pending = pair_has_pending_scan(connection, *review_id);
      if (!pending) return cleanup_failed();
      if (*pending) return fail(std::string(kPendingScanCleanupError));
      auto exists = review_exists(connection, *review_id);
      if (!exists) return cleanup_failed();
      if (!*exists) return fail(std::string(kReviewGoneError));
    }
    auto count = collect_removal(connection, review_id);
    if (!count) return cleanup_failed();
    if (!remove_reviews(connection, *count, checkpoint)) return cleanup_failed();
    if (!transaction->commit()) return cleanup_failed();
    removed = *count;
  }
  if (checkpoint) checkpoint(CleanupStep::committed);

  // Also when nothing was removed. The checkpoint only matters for a file in WAL mode.
  if (!connection.exec("PRAGMA wal_checkpoint(TRUNCATE); VACUUM;")) return fail(std::string(kCompactionError));
  auto usage = measure_local_storage(folder);
  if (!usage) return usage.failure();
  return ReviewCleanupResult{removed, *usage};
}

}  // namespace qob::store
