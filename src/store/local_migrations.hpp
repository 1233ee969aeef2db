#pragma once
// Start-up maintenance: once per start, before any command is served, check the
// database file and the saved data, and either finish an earlier contract (remove
// its backup) or back the file up and apply the contract migration, version 11:
// the one migration that deletes data (all but the newest Review of each job and
// evidence pair, and the texts of evidence that no Profile uses any more).
//
// Every failed check postpones the contract to a later start; the program keeps
// working on the expanded schema meanwhile. Invalid Reviews stop the contract and
// are never erased by it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "platform/sqlite.hpp"

namespace qob::store {

enum class MaintenanceOutcome {
  UpToDate,         // version 11 was recorded and no old backup is left
  Deferred,         // postponed to a later start
  ContractApplied,  // backup written and version 11 committed by this run
};

inline constexpr std::string_view kMigrationLockFileName = "migration.lock";
inline constexpr std::string_view kBackupFolderName = "migration-backups";
inline constexpr std::string_view kBackupFileName = "review-retention-v11.sqlite3";

inline constexpr std::string_view kMaintenanceLockError = "Could not lock local maintenance.";
inline constexpr std::string_view kMigrationCoordinationError = "Could not coordinate local database migration.";
inline constexpr std::string_view kReviewsUnverified = "Saved Reviews did not pass compatibility verification.";

// The two standard-error lines of the setup hook: the first is followed by the
// failure text, the second stands alone.
inline constexpr std::string_view kMaintenanceFailedPrefix = "Local database maintenance deferred: ";
inline constexpr std::string_view kMaintenanceDeferredLine =
    "Local database cleanup deferred; compatibility reads remain available.";

struct MaintenanceReport {
  MaintenanceOutcome outcome = MaintenanceOutcome::Deferred;
  // Why a Deferred run deferred (a backup's or a contract's failure text among
  // others), for diagnostics only; empty for the other outcomes.
  std::string diagnostics;
};

// Points of a run where tests stop or kill the process.
enum class MaintenanceStep {
  backup_copying,   // the empty temporary file exists; VACUUM INTO is next
  backup_copied,    // VACUUM INTO has written the temporary copy
  backup_renamed,   // the copy has its final name
  contract_pruned,  // inside the contract's transaction, after its deletions
  file_checking,    // the Reviews are being checked beside; quick_check is next
};

struct MaintenanceSeams {
  // Flushes a file or a folder to disk; false when it could not. Empty: sync_path.
  std::function<bool(const std::filesystem::path&)> sync;
  // Called at each step; may be empty.
  std::function<void(MaintenanceStep)> checkpoint;
};

// fsync of a file or a folder (a folder's file system that cannot sync folders counts as done).
bool sync_path(const std::filesystem::path& path);

// The whole start-up run on one connection from open_store. Fails only with a text
// for the setup hook's line: open_store's five, kMaintenanceLockError or
// kMigrationCoordinationError. The lock file is closed before the connection.
Result<MaintenanceOutcome> coordinate_startup_migrations(const std::filesystem::path& folder,
                                                         const MaintenanceSeams& seams = {});

// The same run, keeping why it deferred.
Result<MaintenanceReport> run_startup_maintenance(const std::filesystem::path& folder,
                                                  const MaintenanceSeams& seams = {});

// What the setup hook writes to standard error for a run: nothing, or one line
// ending in a newline. With `diagnostics` the deferred line carries, in
// parentheses after its fixed text, why the run deferred.
std::string maintenance_report_text(const Result<MaintenanceReport>& report, bool diagnostics);

// Decodes and validates every stored Review in table order and hands each one that
// passes to `visit`, if given; the first one that does not (or a read failure, or a
// failing visit) fails with kReviewsUnverified. Rows are checked as they are read,
// so the start-up check holds one Review in memory, not all of them.
// The result is a view of the row being read: valid only during the call.
using VerifiedReviewVisitor = std::function<sqlite::SqlStatus(std::int64_t id, std::string_view result)>;
Result<void> verify_saved_reviews(sqlite::Connection& connection, const VerifiedReviewVisitor& visit = {});

// Copies the database to `backup_path` with VACUUM INTO through a temporary file
// beside it, flushed to disk and renamed over any earlier backup; the folder (and
// its parent, when the folder is new) is flushed after the rename. The failure text
// is for tests only: the coordinator turns it into Deferred.
Result<void> backup_before_contract(sqlite::Connection& connection, const std::filesystem::path& backup_path,
                                    const MaintenanceSeams& seams = {});

// Version 11 in one immediate transaction that verifies every Review again first.
// On any failure the transaction is rolled back and nothing of it remains. The
// failure text is for tests only.
Result<void> run_contract_migration(sqlite::Connection& connection,
                                    const std::function<void(MaintenanceStep)>& checkpoint = {});

sqlite::SqlResult<bool> contract_applied(sqlite::Connection& connection);
sqlite::SqlResult<bool> pending_scans_exist(sqlite::Connection& connection);

}  // namespace qob::store
