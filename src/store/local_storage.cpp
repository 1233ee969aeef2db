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

sqlite::SqlResult<std::vector<std::string>> removable_keys(sqlite::Connection& connection,
                                                           std::optional<std::int64_t> review_id) {
  auto select = connection.prepare(kSelectRemovable);
  if (!select) return select.error();
  auto bound = review_id ? select->bind(1, *review_id) : select->bind_null(1);
  if (!bound) return bound.error();
  std::vector<std::string> keys;
  for (;;) {
    auto row = select->step();
    if (!row) return row.error();
    if (!*row) return keys;
    auto key = select->column_text(0);
    if (!key) return key.error();
    keys.push_back(std::move(*key));
  }
}

// Removes the Review of each key and the finished operations of its pair that no
// remaining Review refers to.
sqlite::SqlStatus remove_reviews(sqlite::Connection& connection, const std::vector<std::string>& keys,
                                 const std::function<void(CleanupStep)>& checkpoint) {
  auto pair_of = connection.prepare("SELECT job_id,evidence_id FROM scan_operations WHERE operation_key=?1");
  if (!pair_of) return pair_of.error();
  auto remove_review = connection.prepare("DELETE FROM job_reviews WHERE operation_key=?1");
  if (!remove_review) return remove_review.error();
  auto remove_operations = connection.prepare(
      "DELETE FROM scan_operations WHERE job_id=?1 AND evidence_id=?2 AND status<>'pending' AND operation_key NOT "
      "IN (SELECT operation_key FROM job_reviews)");
  if (!remove_operations) return remove_operations.error();

  bool first = true;
  for (const auto& key : keys) {
    pair_of->reset();
    if (auto b = pair_of->bind(1, key); !b) return b;
    auto row = pair_of->step();
    if (!row) return row.error();
    if (!*row) return sqlite::Connection::misuse("a Review's scan operation is missing");
    auto job_id = pair_of->column_i64(0);
    if (!job_id) return job_id.error();
    auto evidence_id = pair_of->column_i64(1);
    if (!evidence_id) return evidence_id.error();

    remove_review->reset();
    if (auto b = remove_review->bind(1, key); !b) return b;
    if (auto ran = remove_review->run(); !ran) return ran;
    if (first && checkpoint) checkpoint(CleanupStep::first_removed);
    first = false;

    remove_operations->reset();
    if (auto b = remove_operations->bind(1, *job_id); !b) return b;
    if (auto b = remove_operations->bind(2, *evidence_id); !b) return b;
    if (auto ran = remove_operations->run(); !ran) return ran;
  }
  return {};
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
    // Every key is read before the first DELETE changes the table the selection reads.
    auto keys = removable_keys(connection, review_id);
    if (!keys) return cleanup_failed();
    if (!remove_reviews(connection, *keys, checkpoint)) return cleanup_failed();
    if (!transaction->commit()) return cleanup_failed();
    removed = keys->size();
  }
  if (checkpoint) checkpoint(CleanupStep::committed);

  // Also when nothing was removed. The checkpoint only matters for a file in WAL mode.
  if (!connection.exec("PRAGMA wal_checkpoint(TRUNCATE); VACUUM;")) return fail(std::string(kCompactionError));
  auto usage = measure_local_storage(folder);
  if (!usage) return usage.failure();
  return ReviewCleanupResult{removed, *usage};
}

}  // namespace qob::store
