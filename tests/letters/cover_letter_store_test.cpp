/*
 * Tests the cover letter store against a SQLite store in a temporary folder. Each test gets a
 * store connection made by open_store and a raw connection that reads the tables and writes around
 * the store functions. Pending operations are inserted per job and then completed with a letter or
 * failed with a scan error. Completion, failure and listing take the data folder; they open the
 * store themselves, so a file in place of the folder checks whether each call opens it. The tests
 * cover the one-pending-per-job rule, the single transaction that covers letter and status, lock
 * waiting, which errors fail an operation, and how stored rows are read back.
 */
#include "letters/cover_letter_store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "letters/letter_fixtures.hpp"
#include "store/didaviz_store.hpp"
#include "store/review_fixtures.hpp"
#include "store/store_support.hpp"

namespace qob::letters {
namespace {

using namespace std::chrono_literals;
using store::testing::exec_or_throw;
using store::testing::raw_connection;
using store::testing::rows;
using store::testing::run_sql;
using store::testing::TempFolder;
using testing::letter;
using Rows = std::vector<std::vector<std::string>>;

constexpr char kKey[] = "0b8f5c2e-1c1d-4a57-9d0e-2b2f9a1f3c44";
constexpr char kOtherKey[] = "6c1a7e55-0f3b-4d2e-8a9c-5b4d3e2f1a00";

class LetterStoreTest : public ::testing::Test {
 protected:
  // Members initialise in declaration order, so temp exists before db and raw use its paths.
  TempFolder temp;
  sqlite::Connection db = open();
  // This connection goes around the store layer: it inspects rows, inserts old-style rows, and
  // adds triggers.
  sqlite::Connection raw = raw_connection(temp.database());

  void SetUp() override {
    // Jobs 1 and 2 exist; job 99 is never added and stands for a job with no row.
    store::testing::add_job(db, 1);
    store::testing::add_job(db, 2);
  }

  sqlite::Connection open() { return store::testing::open_store_or_throw(temp.path()); }

  void pending(const char* key, std::int64_t job_id = 1, const char* request = "{\"request\":1}") {
    // For example, job 2 gives the hash "v1:hash-2", which is the candidate_hash expected in the
    // letter row of the completion test.
    const std::string hash = "v1:hash-" + std::to_string(job_id);
    auto inserted = insert_pending_cover_letter_operation(db, key, job_id, hash, request);
    ASSERT_TRUE(inserted) << inserted.error().message;
    EXPECT_EQ(*inserted, 1);
  }

  Rows operations() {
    return rows(raw, "SELECT operation_key,job_id,status,request FROM cover_letter_operations ORDER BY rowid");
  }
  Rows letters() {
    return rows(raw, "SELECT id,job_id,candidate_hash,operation_key,result FROM cover_letters ORDER BY id");
  }
  // Both tables' full rows in one list, so a single comparison shows that nothing at all was
  // written.
  Rows everything() {
    Rows out = rows(raw, "SELECT * FROM cover_letter_operations ORDER BY rowid");
    for (auto& row : letters()) out.push_back(row);
    return out;
  }

  // A data folder that open_store cannot open: a file stands where the folder should be.
  std::filesystem::path unopenable() {
    auto path = temp.path() / "not-a-folder";
    std::ofstream(path) << "x";
    return path;
  }
};

TEST_F(LetterStoreTest, OnePendingOperationPerJobUntilItEnds) {
  pending(kKey);
  auto found = find_pending_cover_letter_operation(db, 1);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, std::optional<std::string>(kKey));
  auto none = find_pending_cover_letter_operation(db, 2);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // Three refusals: a second key for job 1 while one is pending, the pending key again for job 2,
  // and a job that does not exist. All three are constraint errors.
  for (auto [key, job] : {std::pair{kOtherKey, 1}, std::pair{kKey, 2}, std::pair{kOtherKey, 99}}) {
    SCOPED_TRACE(std::string(key) + " for job " + std::to_string(job));
    auto refused = insert_pending_cover_letter_operation(db, key, job, "v1:h", "{}");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is_constraint()) << refused.error().message;
  }
  EXPECT_EQ(operations(), (Rows{{kKey, "1", "pending", "{\"request\":1}"}}));

  // A failed operation frees the job for a new pending one, and its request column is cleared to
  // NULL.
  ASSERT_TRUE(fail_cover_letter_operation(temp.path(), kKey, {"invalid_output", false}));
  pending(kOtherKey);
  EXPECT_EQ(operations(), (Rows{{kKey, "1", "failed", "NULL"}, {kOtherKey, "1", "pending", "{\"request\":1}"}}));
}

TEST_F(LetterStoreTest, CompletingStoresTheLetterOnceAndKeepsTheFirst) {
  pending(kKey, 2);
  ASSERT_TRUE(complete_cover_letter_operation(temp.path(), kKey, letter("First letter")));
  const std::string first = *scan::serialize_cover_letter_result(letter("First letter"));
  const Rows stored = {{"1", "2", "v1:hash-2", kKey, first}};
  EXPECT_EQ(letters(), stored);
  EXPECT_EQ(operations(), (Rows{{kKey, "2", "complete", "NULL"}}));

  // A second completion of the same key succeeds, but the first letter and its row stay as they
  // are.
  auto again = complete_cover_letter_operation(temp.path(), kKey, letter("Second letter"));
  EXPECT_TRUE(again) << again.error();
  EXPECT_EQ(letters(), stored);
  EXPECT_EQ(operations(), (Rows{{kKey, "2", "complete", "NULL"}}));
}

TEST_F(LetterStoreTest, ALetterForAFailedOperationCompletesIt) {
  pending(kKey);
  ASSERT_TRUE(fail_cover_letter_operation(temp.path(), kKey, {"capacity", false}));
  ASSERT_TRUE(complete_cover_letter_operation(temp.path(), kKey, letter()));
  EXPECT_EQ(operations(), (Rows{{kKey, "1", "complete", "NULL"}}));
  EXPECT_EQ(letters().size(), 1u);
}

TEST_F(LetterStoreTest, CompletionRefusalsWriteNothing) {
  pending(kKey);
  const Rows before = everything();

  auto unknown = complete_cover_letter_operation(temp.path(), kOtherKey, letter());
  ASSERT_FALSE(unknown);
  // An unknown key is refused with kPendingLetterIdentityMissing and writes nothing.
  EXPECT_EQ(unknown.error(), kPendingLetterIdentityMissing);

  // A letter that fails its checks is refused before the store is opened.
  auto bad = letter();
  bad.prompt_version = "cover-letter-v2";
  auto refused = complete_cover_letter_operation(unopenable(), kKey, bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kInvalidCoverLetterResult);
  auto unopened = complete_cover_letter_operation(unopenable(), kKey, letter());
  ASSERT_FALSE(unopened);
  // A valid letter does open the store, so the unopenable folder then surfaces as
  // kCreateFolderError.
  EXPECT_EQ(unopened.error(), store::kCreateFolderError);

  // Text that is not UTF-8 passes the checks but cannot be stored as it is.
  auto not_utf8 = complete_cover_letter_operation(temp.path(), kKey, letter("Dear \xFF team"));
  ASSERT_FALSE(not_utf8);
  // This is kInvalidLetterResult, a different text from the kInvalidCoverLetterResult returned by
  // the checks above.
  EXPECT_EQ(not_utf8.error(), kInvalidLetterResult);
  EXPECT_EQ(everything(), before);
}

TEST_F(LetterStoreTest, AFailedStatusUpdateTakesTheLetterBackWithIt) {
  pending(kKey);
  // The trigger aborts any status update, so completion fails after the letter insert would have
  // happened.
  exec_or_throw(raw,
                "CREATE TRIGGER refuse_completion BEFORE UPDATE OF status ON cover_letter_operations "
                "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto completed = complete_cover_letter_operation(temp.path(), kKey, letter());
  ASSERT_FALSE(completed);
  EXPECT_EQ(completed.error(), kCoverLetterStoreError);
  // No letter remains, so the letter insert and the status update commit or roll back together.
  EXPECT_EQ(letters(), Rows{});
  EXPECT_EQ(operations(), (Rows{{kKey, "1", "pending", "{\"request\":1}"}}));
}

TEST_F(LetterStoreTest, CompletionWaitsForAWriterThatHoldsTheLockWhenItBegins) {
  pending(kKey);
  // On a connection that is already open: opening the store waits for writers itself.
  sqlite::Connection connection = open();
  std::promise<void> locked;
  std::thread writer([&] {
    auto other = raw_connection(temp.database());
    // Its COMMIT waits out the shared lock the completion takes at each try for the
    // write lock, as any writer of the store does; without a timeout it fails at once.
    (void)other.set_busy_timeout(5000);
    // BEGIN IMMEDIATE takes the write lock at once; locked is only signalled after the update, and
    // the lock is held for about 300 ms.
    exec_or_throw(other, "BEGIN IMMEDIATE");
    exec_or_throw(other, "UPDATE collected_jobs SET title='changed' WHERE id=2");
    locked.set_value();
    std::this_thread::sleep_for(300ms);
    exec_or_throw(other, "COMMIT");
  });
  locked.get_future().wait();
  // This call starts while the writer holds the lock; it has to wait for the COMMIT rather than
  // fail at once.
  auto completed = complete_cover_letter_operation(connection, kKey, letter());
  writer.join();
  EXPECT_TRUE(completed) << completed.error();
  EXPECT_EQ(operations(), (Rows{{kKey, "1", "complete", "NULL"}}));
  EXPECT_EQ(letters().size(), 1u);
}

TEST_F(LetterStoreTest, OnlyTerminalErrorsThatAreNotRetryableFailTheOperation) {
  struct Case {
    scan::ScanError error;
    bool fails;
  };
  // These cases never fail the operation: retryable errors, codes outside the list, and codes that
  // differ only by case or a trailing space.
  std::vector<Case> cases = {
      {{"invalid_output", true}, false},       {{"busy", false}, false},
      {{"invalid_api_response", false}, false}, {{"body_too_large", false}, false},
      {{"operation_not_found", false}, false}, {{"recovery_expired", false}, false},
      {{"api_unavailable", true}, false},      {{"stopped", false}, false},
      {{"Capacity", false}, false},            {{"capacity ", false}, false},
  };
  for (const char* code : {"capacity", "reconciled", "unauthorized", "abuse_paused", "invalid_input", "invalid_output",
                           "policy_blocked", "provider_refusal", "provider_timeout", "safety_unavailable",
                           "provider_rate_limit", "recovery_compensated", "provider_unavailable",
                           "insufficient_balance", "provider_configuration"}) {
    // Each listed code fails the operation only when it is not retryable; the same code marked
    // retryable leaves it pending.
    cases.push_back({{code, false}, true});
    cases.push_back({{code, true}, false});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.code + (c.error.retryable ? " retryable" : " final"));
    exec_or_throw(raw, "DELETE FROM cover_letter_operations");
    pending(kKey);
    // An error that leaves the operation alone does not even open the store.
    const auto folder = c.fails ? temp.path() : unopenable();
    ASSERT_TRUE(fail_cover_letter_operation(folder, kKey, c.error));
    EXPECT_EQ(operations(), (Rows{{kKey, "1", c.fails ? "failed" : "pending", c.fails ? "NULL" : "{\"request\":1}"}}));
  }
  // An unknown key changes nothing and succeeds.
  EXPECT_TRUE(fail_cover_letter_operation(temp.path(), kOtherKey, {"capacity", false}));
  EXPECT_EQ(operations(), (Rows{{kKey, "1", "pending", "{\"request\":1}"}}));
  auto unopened = fail_cover_letter_operation(unopenable(), kKey, {"capacity", false});
  ASSERT_FALSE(unopened);
  EXPECT_EQ(unopened.error(), store::kCreateFolderError);
}

// Letter rows written straight into the table, as an older or damaged version may
// have left them.
void stored_letter(sqlite::Connection& raw, std::int64_t id, std::int64_t job_id, const std::string& key,
                   const std::string& result) {
  // The hash is 'v1:h' followed by the job id, so job 1 gives "v1:h1". The operation is inserted
  // already complete with a NULL request, in the table's positional column order.
  run_sql(raw, "INSERT INTO cover_letter_operations VALUES (?1, ?2, 'v1:h' || ?2, NULL, 'complete', unixepoch())", key,
          job_id);
  run_sql(raw, "INSERT INTO cover_letters VALUES (?1, ?2, 'v1:h' || ?2, ?3, ?4)", id, job_id, key, result);
}

TEST_F(LetterStoreTest, ListsTheJobsLettersNewestFirstAsStored) {
  const std::string v2 =
      R"({"text":"Old","model":"m","configuredModel":"c","promptVersion":"cover-letter-v2"})";
  stored_letter(raw, 3, 1, "k3", *scan::serialize_cover_letter_result(letter("Third")));
  stored_letter(raw, 5, 2, "k5", *scan::serialize_cover_letter_result(letter("Other job")));
  stored_letter(raw, 8, 1, "k8", R"(["Eighth","m","c","cover-letter-v1"])");
  stored_letter(raw, 1, 1, "k1", v2);

  // Letters come back by id in descending order (8, 3, 1), and job 2's letter is left out. The
  // array-form result of row 8 is read as a letter, and the cover-letter-v2 row is listed even
  // though completion would refuse that version.
  auto listed = list_cover_letters(temp.path(), 1);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, (std::vector<scan::SavedCoverLetter>{
                         {8, 1, "v1:h1", {"Eighth", "m", "c", "cover-letter-v1"}},
                         {3, 1, "v1:h1", letter("Third")},
                         {1, 1, "v1:h1", {"Old", "m", "c", "cover-letter-v2"}},
                     }));
  // A job with no letters gives an empty list, not an error.
  auto empty = list_cover_letters(temp.path(), 42);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(LetterStoreTest, OneUnreadableLetterFailsTheWholeList) {
  stored_letter(raw, 1, 1, "k1", *scan::serialize_cover_letter_result(letter()));
  stored_letter(raw, 2, 1, "k2",
                R"({"text":"T","model":"m","configuredModel":"c","promptVersion":"cover-letter-v1","extra":1})");
  auto listed = list_cover_letters(temp.path(), 1);
  ASSERT_FALSE(listed);
  // A single row with an extra key fails the whole list with kSavedCoverLetterInvalid instead of
  // skipping that row.
  EXPECT_EQ(listed.error(), kSavedCoverLetterInvalid);

  // A result column that is not text is a store failure, not an unreadable letter.
  run_sql(raw, "UPDATE cover_letters SET result=X'41' WHERE id=2");
  auto mistyped = list_cover_letters(temp.path(), 1);
  ASSERT_FALSE(mistyped);
  EXPECT_EQ(mistyped.error(), kCoverLetterStoreError);

  auto unopened = list_cover_letters(unopenable(), 1);
  ASSERT_FALSE(unopened);
  EXPECT_EQ(unopened.error(), store::kCreateFolderError);
}

}  // namespace
}  // namespace qob::letters
