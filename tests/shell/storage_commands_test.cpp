// The three local-storage commands through the program's dispatcher, against a real
// store in a temporary data folder.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "app/collection_slot.hpp"
#include "shell/commands.hpp"
#include "store/didaviz_store.hpp"
#include "store/local_storage.hpp"
#include "store/review_fixtures.hpp"
#include "store/store_support.hpp"

namespace qob::shell {
namespace {

namespace fs = std::filesystem;
using store::testing::column;
using store::testing::raw_connection;
using store::testing::rows;
using store::testing::TempFolder;
using Rows = std::vector<std::vector<std::string>>;

struct NoEvents : EventSink {
  void emit(std::string_view, std::string) override {}
};

class StorageCommands : public ::testing::Test {
 protected:
  // Each test starts from a fresh store with one evidence item, a profile, jobs 1 and 2, and
  // reviews 7 (job 1) and 8 (job 2), so removals can be checked by review id.
  void SetUp() override {
    auto db = store::open_store(data_);
    ASSERT_TRUE(db) << db.error();
    store::testing::add_evidence(*db, 1, "cv");
    store::testing::add_profile(*db, 1, 1);
    store::testing::add_job(*db, 1);
    store::testing::add_job(*db, 2);
    store::testing::add_review(*db, 7, 1, 1, store::testing::review_result(20));
    store::testing::add_review(*db, 8, 2, 1, store::testing::review_result(20));
  }

  // "ok:<json>" or "err:<message>".
  std::string call(const std::string& name, const std::string& args) {
    std::promise<std::string> answered;
    auto answer = std::make_shared<Answer>(
        [&](bool ok, std::string text) { answered.set_value((ok ? "ok:" : "err:") + text); });
    CommandCall call{name, CallArguments::from_text(args), answer};
    // After the reset, the moved CommandCall is the Answer's only holder here; the result arrives
    // through the callback, which sets the promise that call then waits on.
    answer.reset();
    EXPECT_EQ(dispatch_command(std::move(call), injected_, tasks_), std::nullopt);
    return answered.get_future().get();
  }

  // Opens the database file directly, so the rows returned are the ones on disk after a command
  // has run.
  Rows reviews() {
    auto db = raw_connection(data_ / "qob.sqlite3");
    return rows(db, "SELECT id FROM job_reviews ORDER BY id");
  }

  TempFolder temp_;
  fs::path data_ = temp_.path() / "com.qob.didaviz";
  // The value the app's folder lookup returns; tests reset it to make the lookup fail and assign
  // data_ again to restore it.
  std::optional<fs::path> resolved_ = data_;
  NoEvents events_;
  app::CollectionSlot slot_;
  app::App app_{events_, [this] { return resolved_; }};
  Injected injected_{app_, slot_};
  // Declared last, so it is destroyed before the app, the slot and the folder it is handed.
  TaskRunner tasks_;
};

TEST_F(StorageCommands, CleanupHoldsTheSlotAndFreesItOnEveryPath) {
  {
    // A run held in this block keeps the slot busy, so cleanup is refused and both reviews stay;
    // the slot is freed when other goes out of scope.
    auto other = app::begin_collection_run(slot_);
    ASSERT_TRUE(other);
    EXPECT_EQ(call("cleanup_local_reviews", "{}"), "err:" + std::string(app::kCollectionBusy));
    EXPECT_EQ(reviews(), (Rows{{"7"}, {"8"}}));
  }
  // A refusal by the store, a missing folder and a success each leave the slot free.
  EXPECT_EQ(call("cleanup_local_reviews", R"({"reviewId":99})"), "err:Review is no longer available.");
  EXPECT_FALSE(slot_.active());
  resolved_.reset();
  EXPECT_EQ(call("cleanup_local_reviews", "{}"), "err:QOB could not find its local data folder.");
  EXPECT_FALSE(slot_.active());
  resolved_ = data_;
  std::string bulk = call("cleanup_local_reviews", R"({"reviewId":null})");
  // rfind at position 0 checks only the prefix, because the folder's byte count varies; removed 2
  // shows that a null reviewId took both reviews.
  EXPECT_EQ(bulk.rfind(R"(ok:{"removed":2,"usage":{"bytes":)", 0), 0u) << bulk;
  EXPECT_FALSE(slot_.active());
  EXPECT_EQ(reviews(), Rows{});
  // Starting a run succeeds only if no path above left the slot held.
  EXPECT_TRUE(app::begin_collection_run(slot_));
}

TEST_F(StorageCommands, OneReviewByIdLeavesTheOthers) {
  std::string one = call("cleanup_local_reviews", R"({"reviewId":8})");
  EXPECT_EQ(one.rfind(R"(ok:{"removed":1,)", 0), 0u) << one;
  EXPECT_EQ(reviews(), (Rows{{"7"}}));
}

TEST_F(StorageCommands, UsageMeasuresTheFolderWithoutOpeningTheDatabase) {
  fs::remove(data_ / "qob.sqlite3");
  std::ofstream(data_ / "qob.sqlite3") << "this is not a database";
  // The expected count comes from folder_size on the same folder, so the command must report
  // exactly that many bytes even with an unreadable database file.
  auto expected = store::folder_size(data_);
  ASSERT_TRUE(expected);
  EXPECT_EQ(call("local_storage_usage", "{}"),
            R"(ok:{"bytes":)" + std::to_string(*expected) + R"(,"warning":false})");

  // A folder that resolves but no longer exists fails the measurement; a folder that cannot be
  // resolved gives the folder-not-found message instead.
  fs::remove_all(data_);
  EXPECT_EQ(call("local_storage_usage", "{}"), "err:" + std::string(store::kMeasureStorageError));
  resolved_.reset();
  EXPECT_EQ(call("local_storage_usage", "{}"), "err:QOB could not find its local data folder.");
}

TEST_F(StorageCommands, ProtectionKeepsOneRowPerJob) {
  // Protecting twice and then unprotecting each answer null. Unknown job 42 fails with
  // kReadJobError, and the table ends with a single row for job 1 set to 0, not one row per call.
  EXPECT_EQ(call("protect_job_reviews", R"({"jobId":1,"protected":true})"), "ok:null");
  EXPECT_EQ(call("protect_job_reviews", R"({"jobId":1,"protected":true})"), "ok:null");
  EXPECT_EQ(call("protect_job_reviews", R"({"jobId":1,"protected":false})"), "ok:null");
  EXPECT_EQ(call("protect_job_reviews", R"({"jobId":42,"protected":true})"),
            "err:" + std::string(store::kReadJobError));
  auto db = raw_connection(data_ / "qob.sqlite3");
  EXPECT_EQ(rows(db, "SELECT job_id, protected FROM job_protection"), (Rows{{"1", "0"}}));

  resolved_.reset();
  EXPECT_EQ(call("protect_job_reviews", R"({"jobId":1,"protected":true})"),
            "err:QOB could not find its local data folder.");
}

}  // namespace
}  // namespace qob::shell
