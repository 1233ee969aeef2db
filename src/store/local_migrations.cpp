#include "store/local_migrations.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "records/scan_records.hpp"
#include "records/scan_validation.hpp"
#include "store/content_identity.hpp"
#include "store/didaviz_store.hpp"

namespace qob::store {

namespace fs = std::filesystem;

namespace {

// Steps 1 to 6 of the contract script: the preconditions, then the deletions. The
// rest follows in kContractScriptTail; both run inside the contract's transaction,
// and tests may stop the process between them.
constexpr std::string_view kContractScriptHead = R"sql(
CREATE TEMP TABLE contract_preflight(ok INTEGER NOT NULL CHECK(ok=1));
INSERT INTO contract_preflight SELECT EXISTS(SELECT 1 FROM schema_migrations WHERE version=10);
INSERT INTO contract_preflight SELECT NOT EXISTS(SELECT 1 FROM pragma_foreign_key_check);
INSERT INTO contract_preflight SELECT
  (SELECT count(*) FROM verified_contract_reviews)=(SELECT count(*) FROM job_reviews)
  AND NOT EXISTS(SELECT 1 FROM job_reviews r LEFT JOIN verified_contract_reviews v ON v.id=r.id AND v.result=r.result
                 WHERE v.id IS NULL);
INSERT INTO contract_preflight SELECT NOT EXISTS(SELECT 1 FROM scan_operations WHERE status='pending');
DELETE FROM job_reviews WHERE id NOT IN (SELECT max(id) FROM job_reviews GROUP BY job_id,evidence_id);
)sql";

constexpr std::string_view kContractScriptTail = R"sql(
CREATE UNIQUE INDEX IF NOT EXISTS retained_review_bucket ON job_reviews(job_id,evidence_id);
UPDATE candidate_evidence SET cv='',supplemental=content_hash WHERE id NOT IN (SELECT evidence_id FROM job_scan_profiles) AND cv<>'';
DROP INDEX IF EXISTS collected_jobs_canonical_url_unique;
INSERT OR IGNORE INTO schema_migrations VALUES(3,datetime('now'));
INSERT OR IGNORE INTO schema_migrations VALUES(11,datetime('now'));
DROP TABLE contract_preflight;
)sql";

void reach(const std::function<void(MaintenanceStep)>& checkpoint, MaintenanceStep step) {
  if (checkpoint) checkpoint(step);
}

// The maintenance lock: an exclusive flock on the whole of migration.lock, held
// until the descriptor is closed. flock, not fcntl: fcntl locks never conflict
// within one process and vanish when any descriptor of the file is closed.
class MaintenanceLock {
 public:
  explicit MaintenanceLock(const fs::path& file)
      : fd_(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600)) {}
  MaintenanceLock(const MaintenanceLock&) = delete;
  MaintenanceLock& operator=(const MaintenanceLock&) = delete;
  ~MaintenanceLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool opened() const { return fd_ >= 0; }
  bool try_lock() {
    int rc = 0;
    do {
      rc = ::flock(fd_, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
  }

 private:
  int fd_;
};

// Whether metadata of the path itself (a link is not followed) can be read.
bool entry_exists(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// Removes a copy and the journal SQLite may have left beside it (a copy that failed
// part-way, on a full disk for one, leaves its rollback journal): a journal left
// there would count in the folder's size and would be taken for a hot journal of
// the next copy made under the same name. Missing files are no failure.
bool remove_copy(const fs::path& copy) {
  bool removed = true;
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    const fs::path path = copy.native() + suffix;
    if (entry_exists(path) && ::unlink(path.c_str()) != 0 && errno != ENOENT) removed = false;
  }
  return removed;
}

bool quick_check_passes(sqlite::Connection& connection) {
  auto check = connection.prepare("PRAGMA quick_check");
  if (!check) return false;
  auto row = check->step();
  if (!row || !*row) return false;
  auto first = check->column_text(0);
  if (!first || *first != "ok") return false;
  auto violation = connection.query_i64("SELECT EXISTS(SELECT 1 FROM pragma_foreign_key_check)");
  return violation && *violation == 0;
}

// Every Profile's evidence, archived Profiles included, still has the content hash it is stored with.
bool profile_evidence_matches(sqlite::Connection& connection) {
  auto select = connection.prepare(
      "SELECT e.cv,e.supplemental,e.content_hash FROM candidate_evidence e JOIN job_scan_profiles p "
      "ON p.evidence_id=e.id");
  if (!select) return false;
  for (;;) {
    auto row = select->step();
    if (!row) return false;
    if (!*row) return true;
    auto cv = select->column_text(0);
    auto supplemental = select->column_text(1);
    auto hash = select->column_text(2);
    if (!cv || !supplemental || !hash) return false;
    if (compute_content_hash(*cv, *supplemental) != *hash) return false;
  }
}

sqlite::SqlResult<bool> query_bool(sqlite::Connection& connection, std::string_view sql) {
  auto value = connection.query_i64(sql);
  if (!value) return value.error();
  return *value != 0;
}

// The Review and Profile checks of a start, on a read-only connection of their
// own; empty when they pass, else why not.
std::string check_saved_content(const fs::path& database) {
  constexpr int kReadOnlyNoMutex = 0x00000001 | 0x00008000;
  auto opened = sqlite::Connection::open(database.string(), kReadOnlyNoMutex);
  if (!opened) return "could not open the file for the Review checks: " + opened.error().message;
  if (auto waiting = opened->set_busy_timeout(kBusyTimeoutMs); !waiting) return waiting.error().message;
  if (auto verified = verify_saved_reviews(*opened); !verified) return verified.error();
  if (!profile_evidence_matches(*opened)) return "a Profile's evidence does not match its content hash";
  return {};
}

}  // namespace

bool sync_path(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat info {};
  bool folder = ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
  int rc = ::fsync(fd);
  int error = errno;
  ::close(fd);
  // Some file systems cannot sync a folder at all; there is nothing more to do then.
  return rc == 0 || (folder && error == EINVAL);
}

sqlite::SqlResult<bool> contract_applied(sqlite::Connection& connection) {
  return query_bool(connection, "SELECT EXISTS(SELECT 1 FROM schema_migrations WHERE version=11)");
}

sqlite::SqlResult<bool> pending_scans_exist(sqlite::Connection& connection) {
  return query_bool(connection, "SELECT EXISTS(SELECT 1 FROM scan_operations WHERE status='pending')");
}

Result<void> verify_saved_reviews(sqlite::Connection& connection, const VerifiedReviewVisitor& visit) {
  const auto unverified = [] { return fail(std::string(kReviewsUnverified)); };
  auto select = connection.prepare("SELECT id,result FROM job_reviews");
  if (!select) return unverified();
  for (;;) {
    auto row = select->step();
    if (!row) return unverified();
    if (!*row) return {};
    auto id = select->column_i64(0);
    auto result = select->column_text_view(1);  // read in place: no copy of the row
    if (!id || !result) return unverified();
    auto decoded = scan::deserialize_scan_result(*result);
    if (!decoded || scan::find_scan_result_error(*decoded)) return unverified();
    if (visit && !visit(*id, *result)) return unverified();
  }
}

Result<void> backup_before_contract(sqlite::Connection& connection, const fs::path& backup_path,
                                    const MaintenanceSeams& seams) {
  const fs::path folder = backup_path.parent_path();
  fs::path temporary = backup_path;
  temporary.replace_extension("tmp");

  const auto flush = [&](const fs::path& path) { return seams.sync ? seams.sync(path) : sync_path(path); };

  std::error_code ec;
  const bool folder_is_new = !fs::is_directory(folder, ec);
  fs::create_directories(folder, ec);
  if (ec || !fs::is_directory(folder, ec)) return fail("could not create the backup folder");

  if (!remove_copy(temporary)) return fail("could not remove an old copy");
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return fail("could not create the copy");
  ::close(fd);

  const auto drop_copy = [&](std::string why) {
    (void)remove_copy(temporary);
    return fail(std::move(why));
  };
  reach(seams.checkpoint, MaintenanceStep::backup_copying);
  {
    auto vacuum = connection.prepare("VACUUM INTO ?1");
    if (!vacuum) return drop_copy("could not prepare the copy: " + vacuum.error().message);
    // The path's own bytes: any conversion that replaced a byte would make SQLite
    // write somewhere else and leave the empty file here to be renamed as a backup.
    if (auto named = vacuum->bind(1, std::string_view(temporary.native())); !named) {
      return drop_copy("could not name the copy: " + named.error().message);
    }
    if (auto copied = vacuum->run(); !copied) return drop_copy("could not write the copy: " + copied.error().message);
  }
  reach(seams.checkpoint, MaintenanceStep::backup_copied);
  if (!flush(temporary)) return drop_copy("could not flush the copy");

  if (::rename(temporary.c_str(), backup_path.c_str()) != 0) return fail("could not rename the copy");
  reach(seams.checkpoint, MaintenanceStep::backup_renamed);

  // The new name, and a new folder's own entry, must be on disk before anything is deleted.
  if (!flush(folder)) return fail("could not flush the backup folder");
  if (folder_is_new && !flush(folder.parent_path())) return fail("could not flush the data folder");
  return {};
}

Result<void> run_contract_migration(sqlite::Connection& connection,
                                    const std::function<void(MaintenanceStep)>& checkpoint) {
  // Immediate: no Review or scan operation can change between the verification
  // below and the commit.
  auto transaction = sqlite::Transaction::begin(connection, sqlite::TransactionMode::immediate);
  if (!transaction) return fail("could not begin: " + transaction.error().message);
  if (auto made =
          connection.exec("CREATE TEMP TABLE verified_contract_reviews(id INTEGER PRIMARY KEY,result TEXT NOT NULL)");
      !made) {
    return fail(made.error().message);
  }
  {
    auto insert = connection.prepare("INSERT INTO verified_contract_reviews VALUES(?1,?2)");
    if (!insert) return fail(insert.error().message);
    auto verified = verify_saved_reviews(connection, [&](std::int64_t id, std::string_view result) {
      insert->reset();
      if (auto bound = insert->bind(1, id); !bound) return bound;
      if (auto bound = insert->bind(2, result); !bound) return bound;
      return insert->run();
    });
    if (!verified) return verified;
  }
  if (auto ran = connection.exec(kContractScriptHead); !ran) return fail(ran.error().message);
  reach(checkpoint, MaintenanceStep::contract_pruned);
  if (auto ran = connection.exec(kContractScriptTail); !ran) return fail(ran.error().message);
  if (auto dropped = connection.exec("DROP TABLE verified_contract_reviews"); !dropped) {
    return fail(dropped.error().message);
  }
  if (auto committed = transaction->commit(); !committed) return fail(committed.error().message);
  return {};
}

Result<MaintenanceReport> run_startup_maintenance(const fs::path& folder, const MaintenanceSeams& seams) {
  const auto deferred = [](std::string why) { return MaintenanceReport{MaintenanceOutcome::Deferred, std::move(why)}; };
  auto store = open_store(folder);
  if (!store) return store.failure();
  sqlite::Connection& connection = *store;

  std::error_code ec;
  const fs::path absolute = fs::absolute(folder, ec);
  if (ec) return fail(std::string(kMaintenanceLockError));
  // Declared after the connection, so it is closed (and the lock released) first.
  MaintenanceLock lock(absolute / kMigrationLockFileName);
  if (!lock.opened()) return fail(std::string(kMaintenanceLockError));
  if (!lock.try_lock()) return deferred("another process holds the maintenance lock");

  // quick_check and the foreign-key check read the whole file; the Reviews and
  // Profiles are checked beside them, on a second connection that only reads, so
  // the start waits for the longer of the two rather than for both in turn. The
  // decisions are taken in the same order as before.
  std::string content_failure;
  std::string file_failure;
  {
    // Joined on leaving this block, whatever leaves it.
    std::jthread content([&] {
      try {
        content_failure = check_saved_content(absolute / kDatabaseFileName);
      } catch (const std::exception& error) {
        content_failure = error.what();
      }
    });
    try {
      if (seams.checkpoint) seams.checkpoint(MaintenanceStep::file_checking);
      if (!quick_check_passes(connection)) file_failure = "the file did not pass quick_check and foreign_key_check";
    } catch (const std::exception& error) {
      file_failure = "the file could not be checked: " + std::string(error.what());
    }
  }
  if (!file_failure.empty()) return deferred(file_failure);
  if (!content_failure.empty()) return deferred(content_failure);

  auto applied = contract_applied(connection);
  if (!applied) return fail(std::string(kMigrationCoordinationError));
  const fs::path backup = absolute / kBackupFolderName / kBackupFileName;
  if (*applied) {
    if (entry_exists(backup) && ::unlink(backup.c_str()) != 0) {
      return deferred("could not remove the backup: " + std::string(std::strerror(errno)));
    }
    return MaintenanceReport{MaintenanceOutcome::UpToDate, {}};
  }

  auto pending = pending_scans_exist(connection);
  if (!pending) return fail(std::string(kMigrationCoordinationError));
  if (*pending) return deferred("a scan operation is pending");

  if (auto backed_up = backup_before_contract(connection, backup, seams); !backed_up) {
    return deferred("backup: " + backed_up.error());
  }
  if (auto contracted = run_contract_migration(connection, seams.checkpoint); !contracted) {
    return deferred("contract: " + contracted.error());
  }
  return MaintenanceReport{MaintenanceOutcome::ContractApplied, {}};
}

Result<MaintenanceOutcome> coordinate_startup_migrations(const fs::path& folder, const MaintenanceSeams& seams) {
  auto report = run_startup_maintenance(folder, seams);
  if (!report) return report.failure();
  return report->outcome;
}

std::string maintenance_report_text(const Result<MaintenanceReport>& report, bool diagnostics) {
  if (!report) return std::string(kMaintenanceFailedPrefix) + report.error() + "\n";
  if (report->outcome != MaintenanceOutcome::Deferred) return {};
  std::string line(kMaintenanceDeferredLine);
  if (diagnostics && !report->diagnostics.empty()) {
    line += " (";
    // One line, whatever the failure's text holds.
    for (char c : report->diagnostics) line += c == '\n' || c == '\r' ? ' ' : c;
    line += ')';
  }
  return line + "\n";
}

}  // namespace qob::store
