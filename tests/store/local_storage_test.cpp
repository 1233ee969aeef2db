// Local storage on real files: the folder walk, protection marks, which Reviews and
// operations a clean-up removes, and how it behaves while other connections hold
// the database.
#include "store/local_storage.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "store/didaviz_store.hpp"
#include "store/review_fixtures.hpp"
#include "store/store_support.hpp"
#include "support/held_lock.hpp"

namespace qob::store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::column;
using testing::exec_or_throw;
using qob::testing::HeldLock;
using testing::raw_connection;
using testing::rows;
using testing::run_sql;
using testing::TempFolder;
using Rows = std::vector<std::vector<std::string>>;
using Ids = std::vector<std::string>;

// Writes `bytes` copies of 'x', so the file's length equals bytes. The sizes below total 100 + 20
// + 3 + 0 = 123.
void write_file(const fs::path& path, std::size_t bytes) { std::ofstream(path) << std::string(bytes, 'x'); }

// A file of `bytes` logical length that takes almost no disk.
void sparse_file(const fs::path& path, std::uint64_t bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // ftruncate lengthens the empty file without writing data. The size tests expect exactly this
  // logical length back.
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) throw std::runtime_error("sparse file");
  ::close(fd);
}

TEST(FolderSize, CountsFilesInEveryFolderAndNothingBehindLinks) {
  TempFolder temp;
  const fs::path data = temp.path() / "data";
  fs::create_directories(data / "a" / "b");
  fs::create_directories(data / "empty");
  write_file(data / "one", 100);
  write_file(data / "a" / "two", 20);
  write_file(data / "a" / "b" / "three", 3);
  std::ofstream(data / "zero");

  const fs::path outside = temp.path() / "outside";
  fs::create_directories(outside);
  // A 5,000,000,000-byte target outside the folder. Counting it through a link would push the
  // total far past 123.
  sparse_file(outside / "big", 5'000'000'000);
  // A link to a file, one to a folder, a dangling one, and one back to data itself. None is
  // followed, so the loop cannot recurse and the dangling link does not fail the walk.
  fs::create_symlink(outside / "big", data / "link-to-big-file");
  fs::create_symlink(outside, data / "a" / "link-to-folder");
  fs::create_symlink(temp.path() / "nowhere", data / "dangling");
  fs::create_symlink(data, data / "a" / "b" / "loop");

  auto size = folder_size(data);
  ASSERT_TRUE(size) << size.error().message();
  // 123 is 100 + 20 + 3 + 0 from the four regular files; empty folders add nothing.
  EXPECT_EQ(*size, 123u);

  // The folder asked for is followed even when it is a link itself.
  fs::create_symlink(data, temp.path() / "linked-data");
  auto linked = folder_size(temp.path() / "linked-data");
  ASSERT_TRUE(linked);
  EXPECT_EQ(*linked, 123u);
}

TEST(FolderSize, AnUnreadableEntryFailsTheWholeWalk) {
  // Root can read a folder whatever its mode, so the walk would not fail for root.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads folders whatever their mode";
  TempFolder temp;
  fs::create_directories(temp.path() / "locked");
  write_file(temp.path() / "readable", 10);
  fs::permissions(temp.path() / "locked", fs::perms::none);
  auto size = folder_size(temp.path());
  // The mode is restored right after the call, before any assertion, so the temporary folder can
  // still be removed when the test fails.
  fs::permissions(temp.path() / "locked", fs::perms::owner_all);
  ASSERT_FALSE(size);
  // folder_size returns the error code itself, while measure_local_storage below turns it into a
  // fixed text.
  EXPECT_EQ(size.error(), std::errc::permission_denied);

  fs::permissions(temp.path() / "locked", fs::perms::none);
  auto usage = measure_local_storage(temp.path());
  fs::permissions(temp.path() / "locked", fs::perms::owner_all);
  ASSERT_FALSE(usage);
  EXPECT_EQ(usage.error(), kMeasureStorageError);
}

TEST(MeasureLocalStorage, WarnsOnlyAboveOneBillionBytes) {
  struct Case {
    std::uint64_t bytes;
    const char* json;
  };
  // The warning starts strictly above 1,000,000,000: exactly that many bytes still gives false.
  const Case cases[] = {
      {0, R"({"bytes":0,"warning":false})"},
      {1'000'000'000, R"({"bytes":1000000000,"warning":false})"},
      {1'000'000'001, R"({"bytes":1000000001,"warning":true})"},
  };
  for (const auto& c : cases) {
    TempFolder temp;
    if (c.bytes > 0) sparse_file(temp.path() / "file", c.bytes);
    auto usage = measure_local_storage(temp.path());
    ASSERT_TRUE(usage) << usage.error();
    EXPECT_EQ(json::dump(to_json(*usage)), c.json);
  }
  TempFolder temp;
  // A folder that does not exist is an error, not zero bytes.
  auto missing = measure_local_storage(temp.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), kMeasureStorageError);
}

sqlite::Connection open_or_die(const fs::path& folder) {
  auto db = open_store(folder);
  // Throws instead of returning the error, so fixtures can use the store directly.
  if (!db) throw std::runtime_error(db.error());
  return std::move(*db);
}

TEST(JobProtection, WritesOneRowPerJobAndRefusesUnknownJobs) {
  TempFolder temp;
  { auto db = open_or_die(temp.path()); testing::add_job(db, 1); }
  // Setting true twice and then false leaves one row with protected 0, so each write updates the
  // job's one row instead of adding another.
  for (bool value : {true, true, false}) ASSERT_TRUE(set_job_protection(temp.path(), 1, value));
  // Job 2 was never added, so the call is refused with the read-job text and writes no row.
  auto unknown = set_job_protection(temp.path(), 2, true);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), kReadJobError);
  auto db = raw_connection(temp.database());
  EXPECT_EQ(rows(db, "SELECT job_id, protected FROM job_protection"), (Rows{{"1", "0"}}));
}

// Evidence 1 and 2 of two Profiles; jobs of every kind the bulk clean-up tells apart.
// Each Review's summary carries "marker-<id>".
class Cleanup : public ::testing::Test {
 protected:
  void SetUp() override { seed(); }

  void seed() {
    // Deletes the database first, so each call rebuilds the same rows. Tests that run several
    // cases call it again between them.
    fs::remove(temp_.database());
    auto db = open_or_die(temp_.path());
    testing::add_evidence(db, 1, "cv one");
    testing::add_evidence(db, 2, "cv two");
    testing::add_profile(db, 1, 1);
    testing::add_profile(db, 2, 2);
    // Job 7 gets no Review. It exists only for the failed operation failed-7-1.
    for (int job = 1; job <= 7; ++job) testing::add_job(db, job);
    // The expected key lists show that each add_review also gives its Review an operation named
    // op-<id>.
    const auto review = [&](int id, int job, int evidence, int score) {
      testing::add_review(db, id, job, evidence, testing::review_result(score, "marker-" + std::to_string(id)));
    };
    review(10, 1, 1, 30);  // job 1 protected: kept
    review(11, 1, 1, 35);
    review(20, 2, 1, 30);  // job 2 protected, then unprotected: removed
    review(30, 3, 1, 20);  // job 3 never protected, low under both Profiles: removed
    review(31, 3, 2, 25);
    review(40, 4, 1, 65);  // job 4 potential under one Profile, low under the other: kept
    review(41, 4, 2, 10);
    review(50, 5, 2, 95);  // job 5 strong: kept
    review(60, 6, 1, 40);  // job 6: its pair with evidence 1 has a pending scan (kept); the other goes
    review(61, 6, 2, 40);
    testing::protect(db, 1, true);
    // Job 2 gets a row with protected 0, which the clean-up treats like no row.
    testing::protect(db, 2, false);
    testing::add_operation(db, "pending-6-1", 6, 1, "pending");
    testing::add_operation(db, "failed-3-1", 3, 1, "failed");      // finished, backs nothing, pair cleaned
    testing::add_operation(db, "failed-7-1", 7, 1, "failed");      // finished, backs nothing, pair untouched
    testing::add_operation(db, "failed-4-2", 4, 2, "failed");      // pair of a kept Review
    // A cover letter for job 3 sits beside Reviews that the bulk clean-up deletes; it must
    // survive.
    run_sql(db, "INSERT INTO cover_letter_operations VALUES ('letter-3', 3, 'h', NULL, 'complete', 0)");
    run_sql(db, "INSERT INTO cover_letters VALUES (1, 3, 'h', 'letter-3', 'Dear team')");
    run_sql(db, "UPDATE ai_transfer_consent SET consent = 1");
    // Taken after every insert, so expect_untouched compares against the complete fixture.
    untouched_ = untouched(db);
  }

  // Everything a clean-up must never change.
  static Rows untouched(sqlite::Connection& db) {
    Rows out;
    // Rows of all eight queries go into one list, so a change in any table fails one comparison.
    // Only pending scans are included, because finished ones may be deleted.
    for (const char* sql : {"SELECT * FROM collected_jobs ORDER BY id", "SELECT * FROM candidate_evidence ORDER BY id",
                            "SELECT * FROM job_scan_profiles ORDER BY id", "SELECT * FROM job_protection ORDER BY 1",
                            "SELECT * FROM ai_transfer_consent", "SELECT * FROM cover_letter_operations",
                            "SELECT * FROM cover_letters", "SELECT * FROM scan_operations WHERE status='pending'"}) {
      for (auto& row : rows(db, sql)) out.push_back(row);
    }
    return out;
  }

  Ids review_ids() {
    auto db = raw_connection(temp_.database());
    return column(db, "SELECT id FROM job_reviews ORDER BY id");
  }
  Ids operation_keys() {
    auto db = raw_connection(temp_.database());
    return column(db, "SELECT operation_key FROM scan_operations ORDER BY operation_key");
  }
  void expect_untouched() {
    auto db = raw_connection(temp_.database());
    EXPECT_EQ(untouched(db), untouched_);
  }
  std::string file_bytes() {
    std::ifstream in(temp_.database(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  const Ids kAllReviews = {"10", "11", "20", "30", "31", "40", "41", "50", "60", "61"};
  TempFolder temp_;
  Rows untouched_;
};

TEST_F(Cleanup, BulkRemovesExactlyTheUnprotectedUnshortlistedReviewsAndTheirFinishedOperations) {
  auto result = cleanup_reviews(temp_.path(), std::nullopt);
  ASSERT_TRUE(result) << result.error();
  // Four go: 20 (job 2 unprotected), 30 and 31 (job 3 low under both Profiles), and 61 (job 6 with
  // evidence 2). Review 60 stays because its pair has a pending scan.
  EXPECT_EQ(result->removed, 4u);
  EXPECT_EQ(review_ids(), (Ids{"10", "11", "40", "41", "50", "60"}));
  // failed-3-1 goes with job 3's cleaned pair. failed-7-1 stays because no deleted Review belongs
  // to job 7 with evidence 1.
  EXPECT_EQ(operation_keys(), (Ids{"failed-4-2", "failed-7-1", "op-10", "op-11", "op-40", "op-41", "op-50", "op-60",
                                   "pending-6-1"}));
  expect_untouched();

  auto now = measure_local_storage(temp_.path());
  ASSERT_TRUE(now);
  // The usage returned is measured after compaction, so it equals a fresh measurement.
  EXPECT_EQ(result->usage, *now);
  EXPECT_EQ(json::dump(to_json(*result)),
            R"({"removed":4,"usage":{"bytes":)" + std::to_string(now->bytes) + R"(,"warning":false}})");

  // Overwritten and compacted away, while kept Reviews are still there to be found.
  const std::string bytes = file_bytes();
  // The closing quote stops a marker from matching a longer id, as marker-10 would inside
  // marker-100.
  for (const char* gone : {"marker-20\"", "marker-30\"", "marker-31\"", "marker-61\""}) {
    EXPECT_EQ(bytes.find(gone), std::string::npos) << gone;
  }
  EXPECT_NE(bytes.find("marker-40\""), std::string::npos);
}

TEST_F(Cleanup, OneReviewTakesItsWholePairWhateverItsProtection) {
  // Review 11 shares the pair (job 1, evidence 1) with 10, so both go even though job 1 is
  // protected. op-10 and op-11 go with them.
  auto result = cleanup_reviews(temp_.path(), 11);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->removed, 2u);
  EXPECT_EQ(review_ids(), (Ids{"20", "30", "31", "40", "41", "50", "60", "61"}));
  EXPECT_EQ(operation_keys(), (Ids{"failed-3-1", "failed-4-2", "failed-7-1", "op-20", "op-30", "op-31", "op-40",
                                   "op-41", "op-50", "op-60", "op-61", "pending-6-1"}));
  expect_untouched();

  // Shortlisted too: only its own pair goes.
  ASSERT_TRUE(cleanup_reviews(temp_.path(), 40));
  EXPECT_EQ(review_ids(), (Ids{"20", "30", "31", "41", "50", "60", "61"}));
}

TEST_F(Cleanup, RefusalsRemoveNothing) {
  struct Case {
    std::optional<std::int64_t> review_id;
    std::function<void(sqlite::Connection&)> spoil;
    std::string_view error;
  };
  const Case cases[] = {
      {60, [](sqlite::Connection&) {}, kPendingScanCleanupError},
      {999, [](sqlite::Connection&) {}, kReviewGoneError},
      // json_extract fails on it, so the selection fails before anything is deleted.
      {std::nullopt, [](sqlite::Connection& db) { run_sql(db, "UPDATE job_reviews SET result = '{' WHERE id = 31"); },
       kReviewCleanupError},
      {std::nullopt,
       [](sqlite::Connection& db) { run_sql(db, "UPDATE job_reviews SET operation_key = 'missing' WHERE id = 20"); },
       kReviewCleanupError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Each case starts from a fresh fixture because the previous case spoiled its own copy.
    seed();
    {
      auto db = raw_connection(temp_.database());  // foreign keys off
      c.spoil(db);
    }
    // Keys are read after spoiling, since one spoiling changes an operation key.
    Ids keys = operation_keys();
    auto result = cleanup_reviews(temp_.path(), c.review_id);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(review_ids(), kAllReviews);
    EXPECT_EQ(operation_keys(), keys);
    expect_untouched();
  }
}

TEST_F(Cleanup, NothingToRemoveStillCompacts) {
  {
    auto db = raw_connection(temp_.database());
    // Deleting the four Reviews the bulk clean-up would select leaves nothing for it to delete.
    for (const char* id : {"20", "30", "31", "61"}) run_sql(db, "DELETE FROM job_reviews WHERE id = ?1", id);
    // Free pages for the compaction to reclaim.
    testing::add_job(db, 99, std::string(200'000, 'd'));
    run_sql(db, "DELETE FROM collected_jobs WHERE id = 99");
    ASSERT_GT(*db.query_i64("PRAGMA freelist_count"), 0);
  }
  auto result = cleanup_reviews(temp_.path(), std::nullopt);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->removed, 0u);
  EXPECT_EQ(review_ids(), (Ids{"10", "11", "40", "41", "50", "60"}));
  auto db = raw_connection(temp_.database());
  // A free-list count of 0 shows the compaction ran even though nothing was deleted.
  EXPECT_EQ(*db.query_i64("PRAGMA freelist_count"), 0);
  EXPECT_EQ(result->usage.bytes, *folder_size(temp_.path()));
}

// The removal as it was first written, one Review at a time: the selection, then
// for each key its Review and every finished operation of its operation's pair
// that no remaining Review backs. The store removes the same rows set-wise.
void remove_one_at_a_time(sqlite::Connection& db, std::optional<std::int64_t> review_id) {
  // ?1 is a Review id or NULL. With an id, every Review of that Review's pair is chosen whatever
  // its protection. With NULL, the Reviews chosen are those of unprotected jobs that have no
  // strong or potential match. Either way, a pair with a pending scan is skipped.
  auto select = db.prepare(
      "SELECT r.operation_key FROM job_reviews r LEFT JOIN job_protection p ON p.job_id=r.job_id "
      "WHERE (?1 IS NULL OR (r.job_id,r.evidence_id)=(SELECT job_id,evidence_id FROM job_reviews WHERE id=?1)) "
      "AND (?1 IS NOT NULL OR (COALESCE(p.protected,0)=0 AND NOT EXISTS(SELECT 1 FROM job_reviews shortlist "
      "WHERE shortlist.job_id=r.job_id AND json_extract(shortlist.result,'$.matchLevel') "
      "IN('strong_match','potential_match')))) "
      "AND NOT EXISTS(SELECT 1 FROM scan_operations o WHERE o.job_id=r.job_id AND o.evidence_id=r.evidence_id "
      "AND o.status='pending')");
  ASSERT_TRUE(select);
  ASSERT_TRUE(review_id ? select->bind(1, *review_id) : select->bind_null(1));
  std::vector<std::string> keys;
  while (*select->step()) keys.push_back(*select->column_text(0));
  for (const auto& key : keys) {
    // The pair used is that of the Review's operation, which may differ from the Review's own
    // pair.
    auto pair = rows(db, "SELECT job_id, evidence_id FROM scan_operations WHERE operation_key = '" + key + "'");
    ASSERT_EQ(pair.size(), 1u);
    run_sql(db, "DELETE FROM job_reviews WHERE operation_key = ?1", key);
    // Only finished operations that no remaining Review points to are deleted, so an operation
    // shared with a kept Review stays.
    run_sql(db,
            "DELETE FROM scan_operations WHERE job_id=?1 AND evidence_id=?2 AND status<>'pending' AND operation_key "
            "NOT IN (SELECT operation_key FROM job_reviews)",
            pair[0][0], pair[0][1]);
  }
}

// Every row of the two tables a clean-up deletes from, and everything it must not touch.
Rows everything(const fs::path& database) {
  auto db = raw_connection(database);
  Rows out = rows(db, "SELECT * FROM job_reviews ORDER BY id");
  for (auto& row : rows(db, "SELECT * FROM scan_operations ORDER BY operation_key")) out.push_back(row);
  return out;
}

TEST_F(Cleanup, RemovesTheSameRowsAsRemovingOneReviewAtATime) {
  // Beyond the fixture: a third Profile, pairs with several finished attempts, and
  // Reviews whose operation belongs to another pair (the removal follows the
  // operation's pair, not the Review's).
  const auto add_more = [&] {
    auto db = raw_connection(temp_.database());
    testing::add_evidence(db, 3, "cv three");
    testing::add_profile(db, 3, 3, /*archived=*/true);
    for (int job = 8; job <= 10; ++job) testing::add_job(db, job);
    const auto review = [&](int id, int job, int evidence, int score) {
      testing::add_review(db, id, job, evidence, testing::review_result(score, "marker-" + std::to_string(id)));
    };
    // Review 70 adds job 3 under the archived third Profile; it goes with the rest of job 3.
    review(70, 3, 3, 10);  // job 3 under the third Profile: removed with the rest of job 3
    review(80, 8, 1, 20);
    review(81, 8, 3, 20);
    review(90, 9, 2, 90);  // job 9 strong: kept
    review(100, 10, 1, 15);
    testing::protect(db, 10, true);
    for (const char* key : {"failed-8-1a", "failed-8-1b"}) testing::add_operation(db, key, 8, 1, "failed");
    testing::add_operation(db, "complete-9-2", 9, 2, "complete");
    testing::add_operation(db, "failed-9-2", 9, 2, "failed");
    testing::add_operation(db, "failed-10-1", 10, 1, "failed");
    testing::add_operation(db, "complete-8-3", 8, 3, "complete");
    testing::add_operation(db, "pending-9-1", 9, 1, "pending");
    // Review 81 (job 8, removed) runs on an operation of job 9's pair; Review 100
    // (job 10, protected) on one of job 8's.
    run_sql(db, "UPDATE job_reviews SET operation_key = 'complete-9-2' WHERE id = 81");
    run_sql(db, "UPDATE job_reviews SET operation_key = 'complete-8-3' WHERE id = 100");
    untouched_ = untouched(db);
  };
  const fs::path reference = temp_.path() / "reference";
  // The four cases cover bulk, a protected pair (11), a shortlisted pair (40), and Review 81,
  // whose operation lies in another pair.
  for (std::optional<std::int64_t> review_id : {std::optional<std::int64_t>(), std::optional<std::int64_t>(11),
                                                std::optional<std::int64_t>(40), std::optional<std::int64_t>(81)}) {
    SCOPED_TRACE(review_id ? std::to_string(*review_id) : "bulk");
    seed();
    add_more();
    fs::create_directories(reference);
    // The reference copy gets the one-at-a-time removal, and its result becomes the expected state
    // for the store's clean-up of the database under test.
    fs::copy_file(temp_.database(), reference / "qob.sqlite3", fs::copy_options::overwrite_existing);
    {
      auto db = raw_connection(reference / "qob.sqlite3");
      // One transaction around the reference removal makes it all-or-nothing, like the store's.
      exec_or_throw(db, "BEGIN");
      remove_one_at_a_time(db, review_id);
      exec_or_throw(db, "COMMIT");
    }
    const Rows expected = everything(reference / "qob.sqlite3");
    fs::remove_all(reference);
    // Guards against a case that deletes nothing, which would pass trivially.
    ASSERT_NE(expected, everything(temp_.database()));  // the case removes something
    auto result = cleanup_reviews(temp_.path(), review_id);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(everything(temp_.database()), expected);
    expect_untouched();
  }
}

TEST_F(Cleanup, WaitsForAShortWriteBeforeRemoving) {
  // The second argument bounds how long the writer holds its lock. At one second, the clean-up can
  // wait it out.
  HeldLock writer(temp_.database(), "BEGIN IMMEDIATE", 1s);
  auto result = cleanup_reviews(temp_.path(), std::nullopt, [&](CleanupStep step) {
    // The lock is taken only after the clean-up has opened the store, so the clash comes at its
    // write, not at opening.
    if (step == CleanupStep::opened) writer.take();
  });
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->removed, 4u);
  EXPECT_EQ(review_ids(), (Ids{"10", "11", "40", "41", "50", "60"}));
}

TEST_F(Cleanup, GivesUpOnAWriterThatOutlastsTheBusyTimeout) {
  // With no time given, the writer keeps the lock until released, outlasting the busy timeout.
  HeldLock writer(temp_.database(), "BEGIN IMMEDIATE");
  auto result = cleanup_reviews(temp_.path(), std::nullopt, [&](CleanupStep step) {
    if (step == CleanupStep::opened) writer.take();
  });
  // Released after the call, so the following reads of the store are not blocked.
  writer.release();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kReviewCleanupError);
  // The refused clean-up deleted no Review.
  EXPECT_EQ(review_ids(), kAllReviews);
}

TEST_F(Cleanup, KeepsTheRemovalWhenAReaderBlocksCompaction) {
  HeldLock reader(temp_.database(), "BEGIN; SELECT count(*) FROM job_reviews");
  auto result = cleanup_reviews(temp_.path(), std::nullopt, [&](CleanupStep step) {
    // The reader's transaction starts only after the deletion is committed, so the deletion stands
    // and only the compaction fails.
    if (step == CleanupStep::committed) reader.take();
  });
  reader.release();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kCompactionError);
  EXPECT_EQ(review_ids(), (Ids{"10", "11", "40", "41", "50", "60"}));
}

TEST_F(Cleanup, StoreThatCannotBeOpenedGivesItsText) {
  std::ofstream(temp_.path() / "file") << "x";
  // A regular file stands where the store folder must be, so opening fails with the create-folder
  // text.
  auto result = cleanup_reviews(temp_.path() / "file", std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kCreateFolderError);
}

}  // namespace
}  // namespace qob::store
