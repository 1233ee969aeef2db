// Crash safety of start-up maintenance and Review clean-up: a child process runs
// the real code on a copy of a prepared store and is killed with SIGKILL, either by
// itself at a checkpoint or by this process at a seeded random moment while VACUUM
// runs. Afterwards the file must pass integrity_check, hold everything the run may
// not touch unchanged, hold the Reviews either all as before or exactly as after,
// record version 11 exactly when the contract's deletions and index are there, and
// the next start must succeed and leave no temporary copy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "store/didaviz_store.hpp"
#include "store/local_migrations.hpp"
#include "store/local_storage.hpp"
#include "store/review_fixtures.hpp"
#include "store/store_support.hpp"

namespace qob::store {
namespace {

namespace fs = std::filesystem;
using testing::column;
using testing::raw_connection;
using testing::rows;
using testing::run_sql;
using testing::TempFolder;
using Rows = std::vector<std::vector<std::string>>;

enum class Operation { maintenance, cleanup };

// Jobs of 4-8 KB and Reviews of about 4 KB, so that VACUUM has some work to do.
// Evidence 1 and 2 belong to Profiles (2 archived), 3 to none. Jobs below 40 are
// protected; every fifth job is shortlisted. Job 1 holds two Reviews of one pair.
// With `pending`, the pair of job 41 (unprotected, not shortlisted) has a pending scan.
void fill(const fs::path& folder, bool pending) {
  auto opened = open_store(folder);
  if (!opened) throw std::runtime_error(opened.error());
  sqlite::Connection db = std::move(*opened);
  run_sql(db, "BEGIN");
  testing::add_evidence(db, 1, "active cv", "notes");
  testing::add_evidence(db, 2, "archived cv");
  testing::add_evidence(db, 3, "unused cv", "unused notes");
  testing::add_profile(db, 1, 1);
  testing::add_profile(db, 2, 2, /*archived=*/true);
  std::mt19937 random(11);
  std::uniform_int_distribution<std::size_t> size(4000, 8000);
  for (int job = 1; job <= 120; ++job) {
    testing::add_job(db, job, std::string(size(random), static_cast<char>('a' + job % 26)));
    int score = job % 5 == 0 ? 85 : 30;
    testing::add_review(db, job * 10, job, 1 + job % 3,
                        testing::review_result(score, "marker-" + std::to_string(job), 4000));
    if (job < 40) testing::protect(db, job, job % 2 == 0);
  }
  testing::add_review(db, 5, 1, 2, testing::review_result(30, "older"));  // the pair (1, 2) twice
  if (pending) testing::add_operation(db, "waiting", 41, 3, "pending");
  run_sql(db, "INSERT INTO cover_letter_operations VALUES ('letter', 3, 'h', NULL, 'complete', 0)");
  run_sql(db, "INSERT INTO cover_letters VALUES (1, 3, 'h', 'letter', 'Dear team')");
  run_sql(db, "COMMIT");
}

// What a run may not change, whatever it is.
Rows untouched(sqlite::Connection& db) {
  Rows out;
  for (const char* sql :
       {"SELECT * FROM collected_jobs ORDER BY id", "SELECT * FROM job_scan_profiles ORDER BY id",
        "SELECT * FROM job_protection ORDER BY job_id", "SELECT * FROM scan_operations WHERE status='pending'",
        "SELECT * FROM cover_letter_operations", "SELECT * FROM cover_letters", "SELECT * FROM ai_transfer_consent",
        "SELECT * FROM selected_job_scan_profile"}) {
    for (auto& row : rows(db, sql)) out.push_back(row);
  }
  return out;
}

// What a run may change, all together or not at all.
struct Changeable {
  Rows reviews;
  Rows evidence;
  Rows finished_operations;
  bool version11 = false;
  bool bucket_index = false;
  friend bool operator==(const Changeable&, const Changeable&) = default;
};

Changeable changeable(sqlite::Connection& db) {
  Changeable out;
  out.reviews = rows(db, "SELECT * FROM job_reviews ORDER BY id");
  out.evidence = rows(db, "SELECT * FROM candidate_evidence ORDER BY id");
  out.finished_operations = rows(db, "SELECT operation_key FROM scan_operations WHERE status<>'pending' ORDER BY 1");
  out.version11 = *db.query_i64("SELECT count(*) FROM schema_migrations WHERE version=11") == 1;
  out.bucket_index = *db.query_i64("SELECT count(*) FROM sqlite_master WHERE name='retained_review_bucket'") == 1;
  return out;
}

void copy_folder(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

// Runs the operation as it would run in the program.
int run_operation(Operation operation, const fs::path& folder, const std::function<void(int)>& at) {
  if (operation == Operation::maintenance) {
    MaintenanceSeams seams;
    seams.checkpoint = [&](MaintenanceStep step) { at(static_cast<int>(step)); };
    auto outcome = coordinate_startup_migrations(folder, seams);
    return outcome && *outcome == MaintenanceOutcome::ContractApplied ? 0 : 1;
  }
  auto cleaned = cleanup_reviews(folder, std::nullopt, [&](CleanupStep step) { at(static_cast<int>(step)); });
  return cleaned ? 0 : 1;
}

struct Prepared {
  TempFolder root;
  Rows untouched;
  Changeable before;
  Changeable after;  // after the operation ran to its end
};

// The template store of an operation and its state before and after, made once.
const Prepared& prepared(Operation operation) {
  static std::unique_ptr<Prepared> made[2];
  auto& slot = made[static_cast<int>(operation)];
  if (slot) return *slot;
  slot = std::make_unique<Prepared>();
  const fs::path base = slot->root.path() / "template";
  fill(base, /*pending=*/operation == Operation::cleanup);
  {
    auto db = raw_connection(base / "qob.sqlite3");
    slot->untouched = untouched(db);
    slot->before = changeable(db);
  }
  const fs::path done = slot->root.path() / "done";
  copy_folder(base, done);
  if (run_operation(operation, done, [](int) {}) != 0) throw std::runtime_error("the operation failed uninterrupted");
  auto db = raw_connection(done / "qob.sqlite3");
  slot->after = changeable(db);
  if (slot->after == slot->before) throw std::runtime_error("the operation changed nothing");
  return *slot;
}

// Runs the operation in a child on a fresh copy. `at` runs in the child at each
// checkpoint, with the descriptor of a pipe to this process. Returns the wait status.
int run_child(Operation operation, const fs::path& folder, const std::function<void(int step, int fd)>& at,
              const std::function<void(pid_t, int fd)>& watch = {}) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork");
  if (child == 0) {
    ::close(pipe_fds[0]);
    int code = 2;
    try {
      code = run_operation(operation, folder, [&](int step) { at(step, pipe_fds[1]); });
    } catch (...) {
    }
    ::_exit(code);
  }
  ::close(pipe_fds[1]);
  if (watch) watch(child, pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(pipe_fds[0]);
  return status;
}

void expect_consistent_after_crash(Operation operation, const fs::path& folder) {
  const Prepared& p = prepared(operation);
  {
    auto db = raw_connection(folder / "qob.sqlite3");  // rolls back a hot journal
    EXPECT_EQ(rows(db, "PRAGMA integrity_check"), (Rows{{"ok"}}));
    EXPECT_EQ(untouched(db), p.untouched);
    Changeable now = changeable(db);
    EXPECT_TRUE(now == p.before || now == p.after) << "the Reviews are half changed";
    EXPECT_EQ(now.version11, now.bucket_index);
    EXPECT_EQ(now.version11, now.reviews == p.after.reviews && operation == Operation::maintenance);
  }
  // A backup under its final name is always a whole copy of the file before the contract.
  const fs::path backup = folder / "migration-backups" / "review-retention-v11.sqlite3";
  if (fs::exists(backup)) {
    auto copy = raw_connection(backup);
    EXPECT_EQ(rows(copy, "PRAGMA integrity_check"), (Rows{{"ok"}}));
    EXPECT_EQ(changeable(copy).reviews, p.before.reviews);
  }
  // The next start succeeds and leaves no temporary copy behind.
  auto next = coordinate_startup_migrations(folder);
  ASSERT_TRUE(next) << next.error();
  if (operation == Operation::maintenance) {
    EXPECT_NE(*next, MaintenanceOutcome::Deferred);
  }
  EXPECT_FALSE(fs::exists(folder / "migration-backups" / "review-retention-v11.tmp"));
  auto db = raw_connection(folder / "qob.sqlite3");
  EXPECT_EQ(rows(db, "PRAGMA integrity_check"), (Rows{{"ok"}}));
  EXPECT_EQ(untouched(db), p.untouched);
}

struct KillCase {
  const char* name;
  Operation operation;
  int step;
  bool changed;  // whether the change is committed at that point
};

TEST(CrashSafety, KilledAtEachCheckpoint) {
  const KillCase cases[] = {
      {"after VACUUM INTO", Operation::maintenance, static_cast<int>(MaintenanceStep::backup_copied), false},
      {"after the rename", Operation::maintenance, static_cast<int>(MaintenanceStep::backup_renamed), false},
      {"inside the contract after its deletions", Operation::maintenance,
       static_cast<int>(MaintenanceStep::contract_pruned), false},
      {"in clean-up after the first DELETE", Operation::cleanup, static_cast<int>(CleanupStep::first_removed), false},
      {"in clean-up after COMMIT", Operation::cleanup, static_cast<int>(CleanupStep::committed), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Prepared& p = prepared(c.operation);
    TempFolder temp;
    copy_folder(p.root.path() / "template", temp.path());
    int status = run_child(c.operation, temp.path(), [&](int step, int) {
      if (step == c.step) ::raise(SIGKILL);
    });
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    {
      auto db = raw_connection(temp.database());
      EXPECT_EQ(changeable(db) == p.after, c.changed);
    }
    expect_consistent_after_crash(c.operation, temp.path());
  }
}

TEST(CrashSafety, KilledAtRandomMomentsDuringVacuum) {
  struct Target {
    Operation operation;
    int before;  // the checkpoint right before the VACUUM
    int after;   // the one right after it; none (-1): the child's exit
  };
  const Target targets[] = {{Operation::maintenance, static_cast<int>(MaintenanceStep::backup_copying),
                             static_cast<int>(MaintenanceStep::backup_copied)},
                            {Operation::cleanup, static_cast<int>(CleanupStep::committed), -1}};
  std::mt19937 random(20240501);
  for (const auto& target : targets) {
    const Prepared& p = prepared(target.operation);
    const auto signal_at_vacuum = [&](int step, int fd) {
      if (step == target.before || step == target.after) (void)!::write(fd, "v", 1);
    };
    const auto wait_for_vacuum = [](int fd) {
      char byte = 0;
      return ::read(fd, &byte, 1) == 1;
    };
    // How long the VACUUM takes here, uninterrupted.
    std::chrono::microseconds span{0};
    {
      TempFolder temp;
      copy_folder(p.root.path() / "template", temp.path());
      run_child(target.operation, temp.path(), signal_at_vacuum, [&](pid_t, int fd) {
        if (!wait_for_vacuum(fd)) return;
        auto start = std::chrono::steady_clock::now();
        (void)wait_for_vacuum(fd);  // its end, or end of file when the child has exited
        span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
      });
    }
    std::uniform_int_distribution<std::int64_t> delay(0, std::max<std::int64_t>(span.count(), 1));
    for (int round = 0; round < 10; ++round) {
      const auto wait = std::chrono::microseconds(delay(random));
      SCOPED_TRACE("kill " + std::to_string(wait.count()) + " us after VACUUM began (span " +
                   std::to_string(span.count()) + " us)");
      TempFolder temp;
      copy_folder(p.root.path() / "template", temp.path());
      run_child(target.operation, temp.path(), signal_at_vacuum, [&](pid_t child, int fd) {
        if (!wait_for_vacuum(fd)) return;
        std::this_thread::sleep_for(wait);
        ::kill(child, SIGKILL);
      });
      expect_consistent_after_crash(target.operation, temp.path());
    }
  }
}

}  // namespace
}  // namespace qob::store
