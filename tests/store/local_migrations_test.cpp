// Start-up maintenance on real files: what each run returns, which files it leaves,
// and which rows the contract keeps, deletes and scrubs.
#include "store/local_migrations.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/diagnostics.hpp"
#include "store/didaviz_store.hpp"
#include "store/review_fixtures.hpp"
#include "store/store_support.hpp"

namespace qob::store {
namespace {

namespace fs = std::filesystem;
using testing::column;
using testing::exec_or_throw;
using testing::raw_connection;
using testing::rows;
using testing::run_sql;
using testing::TempFolder;
using Rows = std::vector<std::vector<std::string>>;
using Outcome = MaintenanceOutcome;

// Maps each outcome to the text the tests compare against. The final return is reached only for a
// value outside the three enumerators, such as one cast from an integer.
const char* name_of(Outcome outcome) {
  switch (outcome) {
    case Outcome::UpToDate:
      return "UpToDate";
    case Outcome::Deferred:
      return "Deferred";
    case Outcome::ContractApplied:
      return "ContractApplied";
  }
  return "?";
}

// "UpToDate", "Deferred", "ContractApplied" or "error: <text>".
std::string run_maintenance(const fs::path& folder, const MaintenanceSeams& seams = {}) {
  // A success becomes its outcome's name and a failure its text prefixed with "error: ", so one
  // string comparison checks either path.
  auto outcome = coordinate_startup_migrations(folder, seams);
  return outcome ? name_of(*outcome) : "error: " + outcome.error();
}

// Both paths lie in the same migration-backups folder. The sync-order test shows the copy is
// written under the .tmp name and then renamed to the .sqlite3 name.
fs::path backup_of(const fs::path& folder) { return folder / "migration-backups" / "review-retention-v11.sqlite3"; }
fs::path temporary_of(const fs::path& folder) { return folder / "migration-backups" / "review-retention-v11.tmp"; }

// The value evidence 3 must hold in both supplemental and content_hash once the contract empties
// its cv. It is computed from the same texts the seed gives it.
const std::string kUnusedCvHash = compute_content_hash("old cv", "old notes");

// Two jobs; evidence 1 of an active Profile, 2 of an archived one, 3 of no Profile
// (still holding text), 4 of no Profile and already emptied. Reviews 4 and 9 share
// the pair (job 1, evidence 1); 5 and 6 are alone in theirs. A legacy index that
// the contract drops.
sqlite::Connection seed(const fs::path& folder) {
  auto opened = open_store(folder);
  // The error is thrown rather than returned, so a test fails at the seed instead of later on a
  // missing table.
  if (!opened) throw std::runtime_error(opened.error());
  sqlite::Connection db = std::move(*opened);
  testing::add_job(db, 1);
  testing::add_job(db, 2);
  testing::add_evidence(db, 1, "active cv", "notes");
  testing::add_evidence(db, 2, "archived cv");
  testing::add_evidence(db, 3, "old cv", "old notes");
  run_sql(db,
          "INSERT INTO candidate_evidence(id, cv, supplemental, content_hash) VALUES (4, '', 'v1:gone', 'v1:gone')");
  testing::add_profile(db, 1, 1);
  testing::add_profile(db, 2, 2, /*archived=*/true);
  // Reviews 4 and 9 share the pair (job 1, evidence 1). The contract test expects 9, the higher
  // id, to stay and 4 to go.
  testing::add_review(db, 4, 1, 1, testing::review_result(40));
  testing::add_review(db, 5, 2, 2, testing::review_result(70));
  testing::add_review(db, 6, 1, 3, testing::review_result(90));
  testing::add_review(db, 9, 1, 1, testing::review_result(65));
  // No IF NOT EXISTS, so this succeeds only because open_store did not create the index. The
  // contract is expected to drop it.
  exec_or_throw(db, "CREATE UNIQUE INDEX collected_jobs_canonical_url_unique ON collected_jobs(canonical_url)");
  return db;
}

std::vector<std::string> review_ids(sqlite::Connection& db) {
  return column(db, "SELECT id FROM job_reviews ORDER BY id");
}

bool has_version(sqlite::Connection& db, int version) {
  // The ledger's version column is its primary key, so the count is 0 or 1.
  return *db.query_i64("SELECT count(*) FROM schema_migrations WHERE version=" + std::to_string(version)) == 1;
}

bool has_index(sqlite::Connection& db, const std::string& name) {
  // The name is pasted into the SQL text, so it must contain no quote; every caller passes a fixed
  // name.
  return *db.query_i64("SELECT count(*) FROM sqlite_master WHERE type='index' AND name='" + name + "'") == 1;
}

// The state a run that did not contract must leave: every Review, no version 11,
// no bucket index, the legacy index still there.
void expect_not_contracted(const fs::path& folder) {
  auto db = raw_connection(folder / "qob.sqlite3");
  EXPECT_EQ(review_ids(db), (std::vector<std::string>{"4", "5", "6", "9"}));
  EXPECT_FALSE(has_version(db, 11));
  // The seeded store lacks version 3 as well. The fresh-store test sees 3 appear together with 11,
  // so 3's absence also marks a run that did not contract.
  EXPECT_FALSE(has_version(db, 3));
  EXPECT_FALSE(has_index(db, "retained_review_bucket"));
  EXPECT_TRUE(has_index(db, "collected_jobs_canonical_url_unique"));
  // Evidence 3 belongs to no Profile, so a contract would have emptied its cv. "old cv" still
  // there shows the scrub did not run.
  EXPECT_EQ(rows(db, "SELECT cv FROM candidate_evidence WHERE id=3"), (Rows{{"old cv"}}));
}

TEST(StartupMaintenance, FreshStoreContractsAtTheFirstStartAndIsUpToDateAfter) {
  TempFolder temp;
  const fs::path folder = temp.path() / "com.qob.didaviz";
  // The folder does not exist before this run. The run creates the store, the backup and the lock
  // file, and contracts all at once.
  ASSERT_EQ(run_maintenance(folder), "ContractApplied");
  EXPECT_TRUE(fs::is_regular_file(backup_of(folder)));
  EXPECT_FALSE(fs::exists(temporary_of(folder)));
  {
    auto db = raw_connection(folder / "qob.sqlite3");
    EXPECT_TRUE(has_version(db, 3));
    EXPECT_TRUE(has_version(db, 11));
    EXPECT_TRUE(has_index(db, "retained_review_bucket"));
  }

  // This run finds version 11 and deletes the backup the first run left, so a backup lasts only
  // until the next start after its contract.
  ASSERT_EQ(run_maintenance(folder), "UpToDate");
  EXPECT_FALSE(fs::exists(backup_of(folder)));
  ASSERT_EQ(run_maintenance(folder), "UpToDate");
  // Created at the first start, never written, never removed.
  ASSERT_TRUE(fs::is_regular_file(folder / "migration.lock"));
  EXPECT_EQ(fs::file_size(folder / "migration.lock"), 0u);
}

TEST(StartupMaintenance, ContractKeepsTheNewestReviewOfEachPairAndScrubsUnusedEvidence) {
  TempFolder temp;
  Rows jobs_before, operations_before;
  {
    auto db = seed(temp.path());
    jobs_before = rows(db, "SELECT * FROM collected_jobs ORDER BY id");
    operations_before = rows(db, "SELECT * FROM scan_operations ORDER BY operation_key");
  }
  ASSERT_EQ(run_maintenance(temp.path()), "ContractApplied");

  auto db = raw_connection(temp.database());
  // Review 4 goes because 9 has the higher id in the same pair. Reviews 5 and 6 stay as the only
  // ones of their pairs, even 6, whose evidence belongs to no Profile.
  EXPECT_EQ(review_ids(db), (std::vector<std::string>{"5", "6", "9"}));
  // Evidence 3, used by no Profile, has its cv emptied and its hash written into supplemental.
  // Evidence 4 was already in that shape and is unchanged. Evidence of both active and archived
  // Profiles keeps its text.
  EXPECT_EQ(rows(db, "SELECT id, cv, supplemental, content_hash FROM candidate_evidence ORDER BY id"),
            (Rows{{"1", "active cv", "notes", compute_content_hash("active cv", "notes")},
                  {"2", "archived cv", "", compute_content_hash("archived cv", "")},
                  {"3", "", kUnusedCvHash, kUnusedCvHash},
                  {"4", "", "v1:gone", "v1:gone"}}));
  EXPECT_FALSE(has_index(db, "collected_jobs_canonical_url_unique"));
  EXPECT_EQ(rows(db, "SELECT * FROM collected_jobs ORDER BY id"), jobs_before);
  // Operations are not the contract's to delete, not even those of removed Reviews.
  EXPECT_EQ(rows(db, "SELECT * FROM scan_operations ORDER BY operation_key"), operations_before);
  EXPECT_EQ(column(db, "SELECT name FROM sqlite_temp_master"), std::vector<std::string>{});

  // The bucket index refuses a second Review for a pair.
  testing::add_operation(db, "another", 1, 1, "complete");
  // Operation 'another' is complete, so the pending-scan index does not object. The insert can
  // then only fail because job 1 and evidence 1 already have Review 9.
  auto again = db.exec("INSERT INTO job_reviews(id, job_id, evidence_id, operation_key, result) "
                       "VALUES (20, 1, 1, 'another', '{}')");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is_constraint()) << again.error().message;

  // The backup is the file as it was just before: both Reviews of the pair.
  auto backup = raw_connection(backup_of(temp.path()));
  // The backup opens as a sound database and still holds Review 4, so it was copied before
  // anything was deleted.
  EXPECT_EQ(rows(backup, "PRAGMA integrity_check"), (Rows{{"ok"}}));
  EXPECT_EQ(review_ids(backup), (std::vector<std::string>{"4", "5", "6", "9"}));
  EXPECT_FALSE(has_version(backup, 11));
}

TEST(StartupMaintenance, EachFailedCheckDefersAndLeavesEverythingInPlace) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&, sqlite::Connection&)> spoil;
  };
  // Takes a score-85 result and swaps its strong_match band for low_match. 12 is the length of
  // "strong_match". The result is a Review whose band contradicts its score.
  std::string low_but_85 = testing::review_result(85);
  low_but_85.replace(low_but_85.find("strong_match"), 12, "low_match");
  const Case cases[] = {
      {"a Review whose band disagrees with its score",
       [&](const fs::path&, sqlite::Connection& db) {
         // Job 3 is new, so Review 12 shares no pair with the seeded Reviews and fails only on its
         // band.
         testing::add_job(db, 3);
         testing::add_review(db, 12, 3, 1, low_but_85);
       }},
      {"a Review followed by more than white space",
       [](const fs::path&, sqlite::Connection& db) {
         // Appending ' x' puts a non-space character after the JSON. The next test shows that
         // trailing white space alone is accepted.
         run_sql(db, "UPDATE job_reviews SET result = result || ' x' WHERE id = 5");
       }},
      {"an archived Profile's evidence that no longer matches its hash",
       [](const fs::path&, sqlite::Connection& db) {
         // Evidence 2 belongs to the archived Profile 2. Changing its text leaves the stored
         // content_hash no longer matching it.
         run_sql(db, "UPDATE candidate_evidence SET supplemental = 'edited' WHERE id = 2");
       }},
      {"a pending scan",
       [](const fs::path&, sqlite::Connection& db) { testing::add_operation(db, "waiting", 2, 1, "pending"); }},
      {"a foreign-key violation",
       [](const fs::path& folder, sqlite::Connection&) {
         auto raw = raw_connection(folder / "qob.sqlite3");  // foreign keys off
         // Job 77 does not exist. With foreign keys off, the insert succeeds and leaves a dangling
         // reference for the check to find.
         run_sql(raw, "INSERT INTO job_protection(job_id, protected) VALUES (77, 1)");
       }},
      {"a damaged page",
       [](const fs::path& folder, sqlite::Connection& db) {
         // A table of its own whose one page claims far more cells than it holds.
         exec_or_throw(db, "CREATE TABLE filler(x); INSERT INTO filler VALUES ('a'), ('b')");
         const auto page = *db.query_i64("SELECT rootpage FROM sqlite_master WHERE name = 'filler'");
         const auto size = *db.query_i64("PRAGMA page_size");
         std::fstream file(folder / "qob.sqlite3", std::ios::in | std::ios::out | std::ios::binary);
         // Root pages are numbered from 1, so page N starts at byte (N - 1) × page_size. With
         // rootpage 5 and 4096-byte pages, the write lands at byte 16387, three bytes into that
         // page's header.
         file.seekp((page - 1) * size + 3);
         file.write("\xff\xff", 2);
       }},
      {"a file where the backup folder belongs",
       [](const fs::path& folder, sqlite::Connection&) { std::ofstream(folder / "migration-backups") << "x"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder temp;
    Rows reviews;
    {
      auto db = seed(temp.path());
      // Spoiling runs on the seed's still-open connection, and the Reviews are read afterwards, so
      // each case compares against its own spoiled state.
      c.spoil(temp.path(), db);
      reviews = rows(db, "SELECT * FROM job_reviews ORDER BY id");
    }
    EXPECT_EQ(run_maintenance(temp.path()), "Deferred");
    auto db = raw_connection(temp.database());
    EXPECT_EQ(rows(db, "SELECT * FROM job_reviews ORDER BY id"), reviews);
    EXPECT_FALSE(has_version(db, 11));
    EXPECT_FALSE(has_index(db, "retained_review_bucket"));
    // Deferred at the check: no backup was even begun.
    EXPECT_FALSE(fs::is_directory(temp.path() / "migration-backups"));
  }
}

TEST(StartupMaintenance, TrailingWhiteSpaceAfterAStoredReviewPasses) {
  TempFolder temp;
  {
    auto db = seed(temp.path());
    // A space, carriage return, newline and tab after the JSON count as white space, so the check
    // passes and the contract runs.
    run_sql(db, "UPDATE job_reviews SET result = result || ' \r\n\t' WHERE id = 5");
  }
  EXPECT_EQ(run_maintenance(temp.path()), "ContractApplied");
}

TEST(StartupMaintenance, AnotherHolderOfTheLockMakesItDeferWithoutWriting) {
  TempFolder temp;
  { seed(temp.path()); }
  // Another descriptor of the same file, as a second instance would hold it.
  int fd = ::open((temp.path() / "migration.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // flock locks belong to the open file description, so this descriptor conflicts with the one
  // maintenance opens even within one process. LOCK_NB makes the setup fail at once if the lock
  // were already taken.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(run_maintenance(temp.path()), "Deferred");
  expect_not_contracted(temp.path());
  // A run deferred at the lock has not even created the backup folder.
  EXPECT_FALSE(fs::exists(temp.path() / "migration-backups"));
  ::close(fd);
  // Released: the next start goes ahead.
  EXPECT_EQ(run_maintenance(temp.path()), "ContractApplied");
}

TEST(StartupMaintenance, FailuresThatAreNotDeferralsGiveTheirTexts) {
  TempFolder temp;
  // A folder named migration.lock stands where the lock file goes. Opening it fails, and the run
  // reports the lock error rather than deferring.
  fs::create_directories(temp.path() / "data" / "migration.lock");
  EXPECT_EQ(run_maintenance(temp.path() / "data"), "error: Could not lock local maintenance.");

  // A regular file sits where a parent folder of the data folder must be, so the folder cannot be
  // created and the create-folder text comes back.
  std::ofstream(temp.path() / "file") << "x";
  EXPECT_EQ(run_maintenance(temp.path() / "file" / "data"), "error: " + std::string(kCreateFolderError));
}

TEST(StartupMaintenance, PendingScansDeferOnlyUntilTheContractIsApplied) {
  TempFolder temp;
  {
    auto db = seed(temp.path());
    testing::add_operation(db, "waiting", 2, 1, "pending");
  }
  EXPECT_EQ(run_maintenance(temp.path()), "Deferred");
  expect_not_contracted(temp.path());
  {
    auto db = raw_connection(temp.database());
    // With the scan no longer pending, the same store passes the check and contracts.
    run_sql(db, "UPDATE scan_operations SET status = 'failed' WHERE operation_key = 'waiting'");
  }
  EXPECT_EQ(run_maintenance(temp.path()), "ContractApplied");
  {
    auto db = raw_connection(temp.database());
    // Once version 11 is recorded, a new pending scan no longer defers: the run is UpToDate and
    // still deletes the backup.
    testing::add_operation(db, "waiting again", 2, 1, "pending");
  }
  EXPECT_EQ(run_maintenance(temp.path()), "UpToDate");
  EXPECT_FALSE(fs::exists(backup_of(temp.path())));
}

TEST(StartupMaintenance, BackupThatCannotBeRemovedDefersAfterTheContract) {
  TempFolder temp;
  { seed(temp.path()); }
  ASSERT_EQ(run_maintenance(temp.path()), "ContractApplied");
  fs::remove(backup_of(temp.path()));
  // A non-empty folder at the backup's path cannot be deleted like the file. The up-to-date run
  // therefore defers, and contracts nothing again, until the folder is gone.
  fs::create_directories(backup_of(temp.path()) / "inside");
  EXPECT_EQ(run_maintenance(temp.path()), "Deferred");
  fs::remove_all(backup_of(temp.path()));
  EXPECT_EQ(run_maintenance(temp.path()), "UpToDate");
}

TEST(StartupMaintenance, LeftoversOfAnEarlierAttemptAreReplacedByARealCopy) {
  TempFolder temp;
  { seed(temp.path()); }
  fs::create_directories(temp.path() / "migration-backups");
  // Stale files under both names. The run must replace the backup with a real copy and leave no
  // temporary file behind.
  std::ofstream(temporary_of(temp.path())) << "half a copy";
  std::ofstream(backup_of(temp.path())) << "an old backup";
  ASSERT_EQ(run_maintenance(temp.path()), "ContractApplied");
  EXPECT_FALSE(fs::exists(temporary_of(temp.path())));
  auto backup = raw_connection(backup_of(temp.path()));
  EXPECT_EQ(rows(backup, "PRAGMA integrity_check"), (Rows{{"ok"}}));
  // Both Reviews of the shared pair show the backup is a fresh copy of the database taken before
  // the contract, not the planted text.
  EXPECT_EQ(column(backup, "SELECT id FROM job_reviews WHERE job_id = 1 AND evidence_id = 1 ORDER BY id"),
            (std::vector<std::string>{"4", "9"}));
}

TEST(StartupMaintenance, BackupGoesToTheFolderByItsExactBytes) {
  TempFolder temp;
  // Not UTF-8: a conversion to text would have to replace these bytes.
  const fs::path folder = temp.path() / "data-\xff\xfe";
  { seed(folder); }
  ASSERT_EQ(run_maintenance(folder), "ContractApplied");
  auto backup = raw_connection(backup_of(folder));
  EXPECT_EQ(rows(backup, "PRAGMA integrity_check"), (Rows{{"ok"}}));
  EXPECT_EQ(review_ids(backup), (std::vector<std::string>{"4", "5", "6", "9"}));
  // Nothing was written anywhere else.
  std::vector<std::string> everything;
  // Walks the whole temporary folder, so a file written under any path other than the data
  // folder's exact bytes would show up in the list.
  for (const auto& entry : fs::recursive_directory_iterator(temp.path())) {
    everything.push_back(fs::relative(entry.path(), temp.path()).string());
  }
  std::sort(everything.begin(), everything.end());
  const std::string data = "data-\xff\xfe";
  EXPECT_EQ(everything, (std::vector<std::string>{data, data + "/migration-backups",
                                                  data + "/migration-backups/review-retention-v11.sqlite3",
                                                  data + "/migration.lock", data + "/qob.sqlite3"}));
}

// The backup reaches the disk (copy, its new name, the folder) before the contract begins.
TEST(StartupMaintenance, BackupIsFlushedAndRenamedBeforeTheContractBegins) {
  struct Case {
    bool folder_exists;
    std::vector<std::string> expected;
  };
  // The parent folder is synced only when the backup folder is new, so that the new folder's entry
  // also reaches the disk.
  const Case cases[] = {
      {false,
       {"checking", "copying", "copied", "sync migration-backups/review-retention-v11.tmp", "renamed",
        "sync migration-backups", "sync .", "pruned"}},
      {true,
       {"checking", "copying", "copied", "sync migration-backups/review-retention-v11.tmp", "renamed",
        "sync migration-backups", "pruned"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder_exists ? "backup folder exists" : "backup folder is new");
    TempFolder temp;
    // The path is made canonical, so fs::relative on the paths the run passes yields the short
    // names in the expected lists.
    const fs::path folder = fs::canonical(temp.path());
    { seed(folder); }
    if (c.folder_exists) fs::create_directories(folder / "migration-backups");

    std::vector<std::string> seen;
    MaintenanceSeams seams;
    seams.sync = [&](const fs::path& path) {
      seen.push_back("sync " + fs::relative(path, folder).string());
      if (path == folder / "migration-backups") {
        // Renamed, and no transaction has taken the write lock yet.
        EXPECT_TRUE(fs::is_regular_file(backup_of(folder)));
        EXPECT_FALSE(fs::exists(temporary_of(folder)));
        auto other = raw_connection(folder / "qob.sqlite3");
        // BEGIN IMMEDIATE succeeding from another connection shows that no write lock is held
        // while the backup folder is synced.
        EXPECT_TRUE(other.exec("BEGIN IMMEDIATE; ROLLBACK"));
      }
      // Each sync is recorded and then really performed, so the order is checked without changing
      // the outcome.
      return sync_path(path);
    };
    seams.checkpoint = [&](MaintenanceStep step) {
      // The array is indexed by the step's integer value, so its order must match the order of
      // MaintenanceStep's enumerators.
      const char* names[] = {"copying", "copied", "renamed", "pruned", "checking"};
      seen.push_back(names[static_cast<int>(step)]);
    };
    EXPECT_EQ(run_maintenance(folder, seams), "ContractApplied");
    EXPECT_EQ(seen, c.expected);
  }
}

TEST(StartupMaintenance, FailedFlushDefersAndLeavesTheDatabaseUnchanged) {
  for (const char* failing : {"migration-backups/review-retention-v11.tmp", "migration-backups", "."}) {
    SCOPED_TRACE(failing);
    TempFolder temp;
    const fs::path folder = fs::canonical(temp.path());
    { seed(folder); }
    MaintenanceSeams seams;
    // Reports failure for the one path under test and success for every other, without syncing
    // anything.
    seams.sync = [&](const fs::path& path) { return fs::relative(path, folder) != failing; };
    EXPECT_EQ(run_maintenance(folder, seams), "Deferred");
    expect_not_contracted(folder);
    // An unflushed copy is not left to be mistaken for a backup.
    EXPECT_FALSE(fs::exists(temporary_of(folder)));
    // Without the failing seam the next run contracts, so the failed flush left nothing in its
    // way.
    EXPECT_EQ(run_maintenance(folder), "ContractApplied");
  }
}

// SQLite names a database's rollback journal after the file with "-journal" appended.
fs::path journal_of(const fs::path& folder) { return folder / "migration-backups" / "review-retention-v11.tmp-journal"; }

// Makes every write that would take a file of this process past `bytes` fail, as
// on a full disk, until it goes out of scope.
class FileSizeLimit {
 public:
  // Only the soft limit is lowered, and the old limits are kept to restore. Ignoring SIGXFSZ makes
  // a write past the limit fail with an error instead of ending the process.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  // The limit is restored before the signal's old disposition, so no write can meet the lowered
  // limit while SIGXFSZ is back at its default.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  void (*previous_)(int) = SIG_DFL;
};

// The file's check runs beside the check of the Reviews; when it throws, the other
// check is still awaited, and the start goes on with maintenance deferred.
TEST(StartupMaintenance, AFileCheckThatThrowsDefersAndAwaitsTheReviewCheck) {
  TempFolder temp;
  { seed(temp.path()); }
  MaintenanceSeams seams;
  seams.checkpoint = [](MaintenanceStep step) {
    // Throwing at the file-checking step stands for a check that raises instead of returning a
    // result.
    if (step == MaintenanceStep::file_checking) throw std::runtime_error("the disk went away");
  };
  auto report = run_startup_maintenance(temp.path(), seams);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->outcome, Outcome::Deferred);
  // The thrown text ends up inside the diagnostics of a deferral; the run itself does not fail.
  EXPECT_EQ(report->diagnostics, "the file could not be checked: the disk went away");
  expect_not_contracted(temp.path());
  EXPECT_EQ(run_maintenance(temp.path()), "ContractApplied");
}

// A copy that fails part-way leaves SQLite's journal of it beside it; neither may
// stay (they count in the folder's size, and a journal would be taken for a hot
// one of the next copy made under the same name).
TEST(StartupMaintenance, FailedCopyLeavesNeitherItsCopyNorItsJournal) {
  TempFolder temp;
  {
    // More than SQLite's page cache holds, so the copy starts its journal before it fails.
    auto db = seed(temp.path());
    // A 3,000,000-byte job makes the copy far larger than the 4096-byte limit set below.
    testing::add_job(db, 3, std::string(3'000'000, 'd'));
  }
  std::optional<FileSizeLimit> full;
  MaintenanceSeams seams;
  seams.checkpoint = [&](MaintenanceStep step) {
    // The limit is set only when copying starts, so opening and checking the store write freely.
    // The copy then fails part-way.
    if (step == MaintenanceStep::backup_copying) full.emplace(4096);
  };
  auto report = run_startup_maintenance(temp.path(), seams);
  // The limit is lifted before the rest of the test, whose later run must write a full copy.
  full.reset();
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->outcome, Outcome::Deferred);
  // rfind at position 0 checks that the diagnostics start with this prefix. The rest is the write
  // error's own text.
  EXPECT_EQ(report->diagnostics.rfind("backup: could not write the copy: ", 0), 0u) << report->diagnostics;
  EXPECT_FALSE(fs::exists(temporary_of(temp.path())));
  EXPECT_FALSE(fs::exists(journal_of(temp.path())));
  expect_not_contracted(temp.path());

  // A journal that an interrupted copy left behind goes before the next copy is made.
  std::ofstream(journal_of(temp.path())) << std::string(5000, 'j');
  ASSERT_EQ(run_maintenance(temp.path()), "ContractApplied");
  EXPECT_FALSE(fs::exists(journal_of(temp.path())));
  auto backup = raw_connection(backup_of(temp.path()));
  EXPECT_EQ(rows(backup, "PRAGMA integrity_check"), (Rows{{"ok"}}));
  EXPECT_EQ(review_ids(backup), (std::vector<std::string>{"4", "5", "6", "9"}));
}

// Why a run deferred reaches the deferred line only when diagnostics are asked for.
TEST(StartupMaintenance, DeferredLineCarriesWhyOnlyWithDiagnostics) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&, MaintenanceSeams&)> arrange;
    std::string diagnostics;
  };
  const Case cases[] = {
      {"a failed flush of the copy",
       [](const fs::path&, MaintenanceSeams& seams) {
         // Reports failure only for the .tmp copy and success for the folders, so the run defers
         // at the flush of the copy.
         seams.sync = [](const fs::path& path) { return path.extension() != ".tmp"; };
       },
       "backup: could not flush the copy"},
      {"a contract whose precondition fails",
       [](const fs::path& folder, MaintenanceSeams& seams) {
         // After the rename, another connection adds a pending scan. The checks before the copy
         // have already passed, so it is the contract's own precondition, enforced in its SQL,
         // that fails.
         seams.checkpoint = [folder](MaintenanceStep step) {
           if (step != MaintenanceStep::backup_renamed) return;
           auto other = raw_connection(folder / "qob.sqlite3");
           testing::add_operation(other, "arrived late", 2, 1, "pending");
         };
       },
       "contract: CHECK constraint failed: ok=1"},
      {"a stored Review that does not validate",
       [](const fs::path& folder, MaintenanceSeams&) {
         auto other = raw_connection(folder / "qob.sqlite3");
         run_sql(other, "UPDATE job_reviews SET result = result || ' x' WHERE id = 5");
       },
       std::string(kReviewsUnverified)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder temp;
    const fs::path folder = fs::canonical(temp.path());
    { seed(folder); }
    MaintenanceSeams seams;
    c.arrange(folder, seams);
    auto report = run_startup_maintenance(folder, seams);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->outcome, Outcome::Deferred);
    EXPECT_EQ(report->diagnostics, c.diagnostics);
    const std::string line(kMaintenanceDeferredLine);
    // Without diagnostics only the fixed deferred line is printed. With them, the reason follows
    // in parentheses.
    EXPECT_EQ(maintenance_report_text(report, false), line + "\n");
    EXPECT_EQ(maintenance_report_text(report, true), line + " (" + c.diagnostics + ")\n");
  }

  // The other results: a failure's own line, and nothing when all is well.
  const Result<MaintenanceReport> failed = fail(std::string(kMaintenanceLockError));
  const Result<MaintenanceReport> done = MaintenanceReport{Outcome::UpToDate, {}};
  // Its newline is expected to become a space in the report, so the report stays on one line.
  const Result<MaintenanceReport> multi = MaintenanceReport{Outcome::Deferred, "first\nsecond"};
  for (bool diagnostics : {false, true}) {
    EXPECT_EQ(maintenance_report_text(failed, diagnostics),
              std::string(kMaintenanceFailedPrefix) + std::string(kMaintenanceLockError) + "\n");
    EXPECT_EQ(maintenance_report_text(done, diagnostics), "");
  }
  EXPECT_EQ(maintenance_report_text(multi, true), std::string(kMaintenanceDeferredLine) + " (first second)\n");

  // Only the exact value "1" enables diagnostics. Empty, "0", "true" and "1 " with a trailing
  // space do not.
  for (const char* value : {"", "0", "true", "1 ", "1"}) {
    SCOPED_TRACE(value);
    ::setenv("QOB_SCAN_DIAGNOSTICS", value, 1);
    EXPECT_EQ(diagnostics::enabled(), std::string_view(value) == "1");
  }
  ::unsetenv("QOB_SCAN_DIAGNOSTICS");
  EXPECT_FALSE(diagnostics::enabled());
}

TEST(ContractMigration, RefusesToRunWithoutItsPreconditionsAndLeavesNothing) {
  TempFolder temp;
  auto db = seed(temp.path());
  // Removing version 10 from the ledger breaks a precondition of the contract. It must refuse,
  // leave no open transaction, and leave the legacy index in place.
  run_sql(db, "DELETE FROM schema_migrations WHERE version = 10");
  EXPECT_FALSE(run_contract_migration(db));
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(column(db, "SELECT name FROM sqlite_temp_master"), std::vector<std::string>{});
  expect_not_contracted(temp.path());
  EXPECT_TRUE(has_index(db, "collected_jobs_canonical_url_unique"));
}

TEST(ContractMigration, FailsWhenAStoredReviewDoesNotVerify) {
  TempFolder temp;
  auto db = seed(temp.path());
  // '{}' is valid JSON but not a Review, so verification fails inside the contract and none of its
  // changes remain.
  run_sql(db, "UPDATE job_reviews SET result = '{}' WHERE id = 9");
  EXPECT_FALSE(run_contract_migration(db));
  EXPECT_FALSE(db.in_transaction());
  expect_not_contracted(temp.path());
}

TEST(VerifySavedReviews, HandsOverEveryReviewInTableOrderOrFailsAtTheFirstBadOne) {
  TempFolder temp;
  auto db = seed(temp.path());
  std::vector<std::int64_t> ids;
  std::vector<std::string> results;
  // The callback gets each id with its stored text. Here every call returns a default SqlStatus,
  // and all four Reviews are visited.
  ASSERT_TRUE(verify_saved_reviews(db, [&](std::int64_t id, std::string_view result) {
    ids.push_back(id);
    results.emplace_back(result);
    return sqlite::SqlStatus();
  }));
  EXPECT_EQ(ids, (std::vector<std::int64_t>{4, 5, 6, 9}));
  EXPECT_EQ(results, column(db, "SELECT result FROM job_reviews ORDER BY id"));

  // '[1]' is JSON but not an object. Without a callback, the check rejects it and returns
  // kReviewsUnverified.
  run_sql(db, "UPDATE job_reviews SET result = '[1]' WHERE id = 6");
  auto verified = verify_saved_reviews(db);
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error(), kReviewsUnverified);
}

}  // namespace
}  // namespace qob::store
