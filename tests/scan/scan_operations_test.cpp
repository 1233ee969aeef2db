// The scan operations store on a real store file: new and resumed operations, the
// pending list, completed results and the busy timeout.
#include "scan/scan_operations.hpp"

#include "reviews_fixture.hpp"
#include "support/held_lock.hpp"

namespace qob::scan {
namespace {

using namespace fixtures;
using namespace std::chrono_literals;

// ---- begin_or_resume_scan ----

TEST_F(ReviewsTest, NewOperationStoresTheExactRequestTextWithItsIdentity) {
  // The description holds non-ASCII UTF-8, a newline, a tab and quotes, to show that it reaches
  // the stored request unchanged.
  const auto saved = job("1", "Build the caf\xC3\xA9 platform.\nTabs\tand \"quotes\".");
  const auto candidate = evidence("Led a team", ReviewLanguage::zh_tw);

  auto begun = begin_or_resume_scan(db, saved, candidate);
  ASSERT_TRUE(begun) << begun.error();
  // The request is built from the evidence's CV, its supplemental text, the job's description and
  // the evidence's language, which is zh-TW here.
  EXPECT_EQ(begun->request, (ScanInput{"Led a team", "extra", saved.description, ReviewLanguage::zh_tw}));
  // The key is a lowercase version-4 UUID: the version digit is 4 and the variant digit is one of
  // 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(begun->operation_key,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << begun->operation_key;

  // Checks that created_at is within a second of now, that the stored request is
  // serialize_scan_input of the returned one, and that the JD hash is the description's.
  auto stored = rows(raw, "SELECT operation_key, job_id, evidence_id, request, status, unixepoch() - created_at <= 1, "
                          "jd_hash, language FROM scan_operations");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0], (std::vector<std::string>{begun->operation_key, std::to_string(saved.id),
                                                 std::to_string(candidate.evidence_id),
                                                 serialize_scan_input(begun->request), "pending", "1",
                                                 store::compute_jd_hash(saved.description), "zh-TW"}));

  // The next Job Scan of the pair resumes it.
  auto resumed = begin_or_resume_scan(db, saved, candidate);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->operation_key, begun->operation_key);
  EXPECT_EQ(column(raw, "SELECT count(*) FROM scan_operations"), std::vector<std::string>{"1"});

  // Another pair gets a key of its own.
  auto other = begin_or_resume_scan(db, job("2"), candidate);
  ASSERT_TRUE(other);
  EXPECT_NE(other->operation_key, begun->operation_key);
}

// A pending operation resumes while it is younger than 1,800 seconds: 1,799 resumes, while 1,800
// and a day are refused, and a row dated in the future also resumes. Age is checked before the
// request, so an emptied request that is also too old reports the window. Otherwise the request
// must decode fully, in object or array form, with a known language; upper-case EN is refused.
TEST_F(ReviewsTest, PendingOperationIsResumedWithinItsWindowAndBlocksThePairAfterIt) {
  const auto saved = job("1");
  const auto candidate = evidence("CV");
  // What a resume must give back: the stored request, not one built anew.
  const std::string stored_request = R"({"cv":"older CV","supplemental":"","jd":"older JD","language":"en"})";
  struct Case {
    const char* what;
    std::int64_t age;
    std::string request;
    std::string error;  // empty: resumed
  };
  const Case cases[] = {
      {"1,799 s", 1'799, stored_request, ""},
      {"1,800 s", 1'800, stored_request, std::string(kPendingScanOutsideWindow)},
      {"a day", 86'400, stored_request, std::string(kPendingScanOutsideWindow)},
      {"created in the future", -600, stored_request, ""},
      {"array form", 10, R"(["older CV","","older JD","en"])", ""},
      {"emptied request", 10, "", std::string(kPendingScanInvalid)},
      {"trailing text", 10, stored_request + " x", std::string(kPendingScanInvalid)},
      {"unknown language", 10, R"({"cv":"c","supplemental":"","jd":"j","language":"EN"})",
       std::string(kPendingScanInvalid)},
      {"emptied and too old", 1'800, "", std::string(kPendingScanOutsideWindow)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // at_a_steady_second keeps the 1,799-second case from ageing into 1,800 while it runs.
    at_a_steady_second(raw, [&] {
      // Clearing first leaves exactly one pending row of the pair in each case.
      exec_or_throw(raw, "DELETE FROM scan_operations");
      operation("k", saved.id, candidate.evidence_id, "pending", c.request, c.age);
      const Rows before = snapshot();
      auto begun = begin_or_resume_scan(db, saved, candidate);
      EXPECT_EQ(snapshot(), before) << "a resume or a refusal writes nothing";
      if (!c.error.empty()) {
        ASSERT_FALSE(begun);
        EXPECT_EQ(begun.error(), c.error);
        return;
      }
      ASSERT_TRUE(begun) << begun.error();
      EXPECT_EQ(begun->operation_key, "k");
      // The stored older texts come back, not the current CV and description, so a resume replays
      // what was first sent.
      EXPECT_EQ(begun->request, (ScanInput{"older CV", "", "older JD", ReviewLanguage::en}));
    });
  }
}

TEST_F(ReviewsTest, NewOperationThatCannotBeWrittenWritesNothing) {
  const auto candidate = evidence("CV");
  struct Case {
    const char* what;
    std::string description;
    std::string fault;  // plain SQL run first
    std::string error;
  };
  // A JD of 262,145 bytes is one over the accepted 262,144. A blank JD is reported with the same
  // oversized error. The final byte of caf\xE9 does not form valid UTF-8. The trigger aborts every
  // insert.
  const Case cases[] = {
      {"a JD of 262,145 bytes", std::string(262'145, 'j'), "", std::string(kScanInputOversized)},
      {"a blank JD", " \n", "", std::string(kScanInputOversized)},
      {"a JD that is not UTF-8", "caf\xE9", "", std::string(kScanInputInvalid)},
      {"the insert refused",
       "JD", "CREATE TRIGGER t BEFORE INSERT ON scan_operations BEGIN SELECT RAISE(ABORT, 'no'); END",
       std::string(kReviewStoreError)},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Uses a new job per case, numbered by n, so each case starts with no operation for its pair.
    const auto saved = job(std::to_string(++n), c.description);
    if (!c.fault.empty()) exec_or_throw(raw, c.fault);
    auto begun = begin_or_resume_scan(db, saved, candidate);
    ASSERT_FALSE(begun);
    EXPECT_EQ(begun.error(), c.error);
    EXPECT_EQ(column(raw, "SELECT count(*) FROM scan_operations"), std::vector<std::string>{"0"});
  }
  // A JD of exactly 262,144 bytes is written.
  exec_or_throw(raw, "DROP TRIGGER t");
  EXPECT_TRUE(begin_or_resume_scan(db, job("limit", std::string(262'144, 'j')), candidate));
}

TEST_F(ReviewsTest, InsertRefusedByThePendingIndexWritesNothing) {
  const auto saved = job("1");
  const auto candidate = evidence("CV");
  // As when another connection inserted the pair's operation between this call's
  // look-up and its insert: the trigger makes the other row pending again just as
  // this one goes in.
  ASSERT_TRUE(begin_or_resume_scan(db, saved, candidate));
  // Renaming the status hides the first row from the look-up, so the second call goes on to
  // insert.
  exec_or_throw(raw, "UPDATE scan_operations SET status = 'pending-elsewhere'");
  // After the insert, the trigger makes the first row pending again. That would leave two pending
  // rows for the pair, so the pending index refuses the insert.
  exec_or_throw(raw, "CREATE TRIGGER t AFTER INSERT ON scan_operations BEGIN "
                     "UPDATE scan_operations SET status = 'pending' WHERE status = 'pending-elsewhere'; END");
  auto second = begin_or_resume_scan(db, saved, candidate);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), kReviewStoreError);
  // The refusal rolls back the trigger's update along with the insert, leaving only the first row,
  // still pending-elsewhere.
  EXPECT_EQ(column(raw, "SELECT status FROM scan_operations"), std::vector<std::string>{"pending-elsewhere"});
}

// ---- pending operations ----

TEST_F(ReviewsTest, PendingOperationsAreListedWithWhetherTheirRequestIsStillThere) {
  // An empty table lists as an empty vector, not as an error.
  auto none = list_pending_scan_operations(db);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  const auto a = job("a");
  const auto b = job("b");
  const auto e1 = evidence("one");
  const auto e2 = evidence("two");
  operation("with-request", a.id, e1.evidence_id, "pending", "{}");
  operation("emptied", b.id, e1.evidence_id, "pending", "");
  operation("done", a.id, e2.evidence_id, "complete", "");
  operation("given-up", b.id, e2.evidence_id, "failed", "");
  auto listed = list_pending_scan_operations(db);
  ASSERT_TRUE(listed);
  // Only pending rows are listed, in rowid order, each with whether its request is non-empty; the
  // complete and failed rows drop out.
  EXPECT_EQ(json::dump(to_json(*listed)), R"([["with-request",true],["emptied",false]])");

  // A listed key whose row is gone, then one of another pair, then the pair's own.
  std::vector<PendingScanOperation> pending{{"gone", true}, {"emptied", false}, {"with-request", true}};
  // Returns true once any listed key names a row of the pair. The missing gone row and the other
  // pair's emptied row are passed over, and an empty list matches nothing.
  EXPECT_TRUE(scan_operation_matches_any(pending, db, a.id, e1.evidence_id));
  EXPECT_FALSE(scan_operation_matches_any(pending, db, a.id, e2.evidence_id));
  EXPECT_FALSE(scan_operation_matches_any({}, db, a.id, e1.evidence_id));

  // Makes three changes: an integer request, a BLOB key, and the failed row turned pending, which
  // brings the BLOB-keyed row into the pending list. The listing then fails as a whole with
  // kReviewStoreError.
  exec_or_throw(raw, "UPDATE scan_operations SET request = 7 WHERE operation_key = 'emptied'");
  exec_or_throw(raw, "UPDATE scan_operations SET operation_key = X'00' WHERE operation_key = 'given-up'");
  exec_or_throw(raw, "UPDATE scan_operations SET status = 'pending' WHERE status = 'failed'");
  auto broken = list_pending_scan_operations(db);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), kReviewStoreError);
}

TEST_F(ReviewsTest, InflightLookupAnswersTheRecordedBackoffOfThePairsPendingKey) {
  const auto saved = job("1");
  const auto candidate = evidence("CV");
  // The API connection carries the retry_backoff record that the look-up reads.
  auto api = build_api_connection("http://127.0.0.1:9/");
  ASSERT_TRUE(api);
  EXPECT_EQ(find_inflight_pending_scan(*api, temp.path(), saved.id, candidate.evidence_id), std::nullopt)
      << "no pending operation";
  operation("done", saved.id, candidate.evidence_id, "complete");
  operation("waiting", saved.id, candidate.evidence_id, "pending", "{}");
  EXPECT_EQ(find_inflight_pending_scan(*api, temp.path(), saved.id, candidate.evidence_id), std::nullopt)
      << "no back-off recorded";
  // A back-off recorded for the complete operation is ignored and only the pair's pending key
  // counts, so the answer is 1,500 ms.
  api->retry_backoff->record("done", 9s);
  api->retry_backoff->record("waiting", 1500ms);
  EXPECT_EQ(find_inflight_pending_scan(*api, temp.path(), saved.id, candidate.evidence_id),
            std::chrono::nanoseconds(1500ms));
  // Another job id has no pending operation, so nothing is found.
  EXPECT_EQ(find_inflight_pending_scan(*api, temp.path(), saved.id + 1, candidate.evidence_id), std::nullopt);

  const auto blocked = temp.path() / "blocked";
  // A file where the store folder should be makes the look-up answer nothing rather than fail.
  std::ofstream(blocked) << "a file where the folder should be";
  EXPECT_EQ(find_inflight_pending_scan(*api, blocked, saved.id, candidate.evidence_id), std::nullopt);
}

// ---- store_completed_scan ----

TEST_F(ReviewsTest, NewestOperationReplacesThePairsReviewUnderANeverUsedId) {
  const auto saved = job("1");
  const auto candidate = evidence("CV");
  const auto other = evidence("other CV");
  operation("old", saved.id, candidate.evidence_id, "complete");
  review(7, saved.id, candidate.evidence_id, "old", serialize_scan_result(result_with(40)));
  operation("other-pair", saved.id, other.evidence_id, "complete");
  review(5, saved.id, other.evidence_id, "other-pair", serialize_scan_result(result_with(50)));
  // With last_id at 41, the new Review gets 42 rather than 8, one past the existing largest id 7.
  // Ids come from the sequence, so none is reused.
  exec_or_throw(raw, "UPDATE review_id_sequence SET last_id = 41");
  operation("new", saved.id, candidate.evidence_id, "pending", R"({"cv":"c"})");

  const ScanResult result = result_with(85);
  // Completing the pending new operation replaces Review 7 of the pair and leaves Review 5 of the
  // other evidence alone. It also marks the operation complete and empties its request.
  auto stored = store_completed_scan(db, "new", result);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->id, 42);
  EXPECT_EQ(stored->job_id, saved.id);
  EXPECT_EQ(stored->evidence_id, candidate.evidence_id);
  EXPECT_EQ(stored->result, result);
  // The JD hash comes from the operation row and the candidate hash from the evidence row, not
  // from the result.
  EXPECT_EQ(stored->jd_hash, "v1:jd-new");
  EXPECT_EQ(stored->candidate_hash, store::compute_content_hash("CV", "extra"));
  EXPECT_EQ(last_id(), "42");
  EXPECT_EQ(reviews(), (Rows{{"5", std::to_string(saved.id), std::to_string(other.evidence_id), "other-pair",
                              serialize_scan_result(result_with(50))},
                             {"42", std::to_string(saved.id), std::to_string(candidate.evidence_id), "new",
                              serialize_scan_result(result)}}));
  EXPECT_EQ(operations(), (Rows{{"old", "complete", ""}, {"other-pair", "complete", ""}, {"new", "complete", ""}}));
}

TEST_F(ReviewsTest, OlderOrRepeatedResultsLeaveTheStoredReviewAndOnlyCompleteTheirOperation) {
  const auto saved = job("1");
  const auto candidate = evidence("CV");
  // The older operation had failed; its result arrives after the newer one's.
  operation("older", saved.id, candidate.evidence_id, "failed", "");
  operation("newer", saved.id, candidate.evidence_id, "pending", "{}");
  auto newer = store_completed_scan(db, "newer", result_with(70));
  ASSERT_TRUE(newer);
  EXPECT_EQ(newer->id, 1);
  EXPECT_EQ(last_id(), "1");

  // The older operation's result loses to the newer operation's Review. The call answers with that
  // Review and still completes the older operation.
  auto older = store_completed_scan(db, "older", result_with(90));
  ASSERT_TRUE(older);
  EXPECT_EQ(*older, *newer) << "the newer operation's Review answers";
  EXPECT_EQ(last_id(), "1") << "no id is drawn for a dropped result";
  EXPECT_EQ(operations(), (Rows{{"older", "complete", ""}, {"newer", "complete", ""}}));

  // The same operation stored twice: the first Review stays, one more id is used up.
  auto again = store_completed_scan(db, "newer", result_with(20));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *newer);
  EXPECT_EQ(last_id(), "2");
  EXPECT_EQ(reviews().size(), 1u);

  // A failed operation whose result arrives with no Review of the pair yet.
  const auto second = job("2");
  operation("late", second.id, candidate.evidence_id, "failed", "");
  // With no Review of this pair yet, even a failed operation's late result is stored, under the
  // next id, 3.
  auto late = store_completed_scan(db, "late", result_with(10));
  ASSERT_TRUE(late);
  EXPECT_EQ(late->id, 3);
  EXPECT_EQ(operations().back(), (std::vector<std::string>{"late", "complete", ""}));
}

// Each case checks through snapshot that nothing changed and that no transaction is left open on
// db. Changes are undone right after the call, before that comparison.
TEST_F(ReviewsTest, FailedStoreLeavesTheFileAsItWas) {
  const auto saved = job("1");
  const auto candidate = evidence("CV");
  operation("old", saved.id, candidate.evidence_id, "complete");
  review(3, saved.id, candidate.evidence_id, "old", serialize_scan_result(result_with(40)));
  operation("new", saved.id, candidate.evidence_id, "pending", R"({"cv":"kept"})");

  ScanResult mismatched = result_with(85);
  mismatched.match_level = "low_match";
  struct Case {
    const char* what;
    std::string key;
    ScanResult result;
    std::string fault, undo;
    std::string error;
  };
  // Score 85 with low_match, and a non-UTF-8 summary, fail validation as kScanOutputInvalid. An
  // unknown key, a refused update of the operation and a missing job_reviews table are store
  // errors.
  const Case cases[] = {
      {"score 85 with low_match", "new", mismatched, "", "", std::string(kScanOutputInvalid)},
      {"a summary that is not UTF-8", "new", result_with(85, "caf\xE9"), "", "", std::string(kScanOutputInvalid)},
      {"an unknown key", "nobody", result_with(85), "", "", std::string(kReviewStoreError)},
      {"completing the operation refused", "new", result_with(85),
       "CREATE TRIGGER t BEFORE UPDATE ON scan_operations BEGIN SELECT RAISE(ABORT, 'no'); END", "DROP TRIGGER t",
       std::string(kReviewStoreError)},
      {"the Review insert failing", "new", result_with(85), "ALTER TABLE job_reviews RENAME TO gone",
       "ALTER TABLE gone RENAME TO job_reviews", std::string(kReviewStoreError)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Rows before = snapshot();
    if (!c.fault.empty()) exec_or_throw(raw, c.fault);
    auto stored = store_completed_scan(db, c.key, c.result);
    if (!c.undo.empty()) exec_or_throw(raw, c.undo);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), c.error);
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(db.in_transaction());
  }
  // After all these failures, the same pending operation can still be completed, so none of them
  // used it up.
  EXPECT_TRUE(store_completed_scan(db, "new", result_with(85))) << "the same result can be stored later";
}

// Review 1 of the newer operation cannot be decoded, so after the commit the pair has no valid
// Review. The call reports kSavedReviewUnavailable, while the older operation stays complete.
TEST_F(ReviewsTest, StoreThatFindsNoValidReviewAfterItsCommitSaysSoAndKeepsWhatItCommitted) {
  const auto saved = job("1");
  const auto candidate = evidence("CV");
  operation("older", saved.id, candidate.evidence_id, "pending", "{}");
  operation("newer", saved.id, candidate.evidence_id, "complete");
  review(1, saved.id, candidate.evidence_id, "newer", "not a result");
  auto stored = store_completed_scan(db, "older", result_with(60));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), kSavedReviewUnavailable);
  EXPECT_EQ(operations(), (Rows{{"older", "complete", ""}, {"newer", "complete", ""}}));
}

TEST_F(ReviewsTest, StoreWaitsForAShortWriteLockAndGivesUpAfterTheBusyTimeout) {
  const auto saved = job("1");
  const auto candidate = evidence("CV");
  operation("short", saved.id, candidate.evidence_id, "pending", "{}");
  // A second store file serves the call that must time out, so each call waits on its own file's
  // lock.
  TempFolder other;
  ASSERT_TRUE(store::open_store(other.path()));
  auto long_raw = raw_connection(other.database());
  // Seeds the second file through a raw connection with job 1, evidence 1 and the pending
  // operation long.
  exec_or_throw(long_raw, "INSERT INTO collected_jobs VALUES (1, 'seek', '1', 'u', 't', NULL, NULL, NULL, NULL, "
                          "NULL, NULL, 'd', 'c', 'c'); INSERT INTO candidate_evidence VALUES (1, 'cv', '', 'h')");
  exec_or_throw(long_raw, "INSERT INTO scan_operations VALUES ('long', 1, 1, '{}', 'pending', unixepoch(), NULL, "
                          "NULL)");

  // Side by side, so that the busy timeout is waited out once. A connection belongs
  // to the thread that opened it, and opening takes the write lock too.
  std::promise<void> opened, long_taken;
  std::shared_future<void> locked = long_taken.get_future().share();
  // The waiting thread opens its own connection and reports back before the locks are taken. It
  // stores once both locks are held and returns its error text.
  auto waited = std::async(std::launch::async, [&] {
    auto own = store::open_store(other.path());
    opened.set_value();
    if (!own) return std::string("open: ") + own.error();
    locked.wait();
    auto stored = store_completed_scan(*own, "long", result_with(85));
    return stored ? std::string("stored") : stored.error();
  });
  opened.get_future().wait();
  // The short lock is made with a 300 ms argument and the long one with none. The long lock is
  // released only after the other thread's store has returned, so that store must give up.
  qob::testing::HeldLock short_lock(temp.database(), "BEGIN IMMEDIATE", 300ms);
  qob::testing::HeldLock long_lock(other.database(), "BEGIN IMMEDIATE");
  short_lock.take();
  long_lock.take();
  long_taken.set_value();
  // This store is expected to succeed although the short lock was taken just before, so it waits
  // for that lock instead of failing at once; it overlaps the other thread's wait.
  auto short_stored = store_completed_scan(db, "short", result_with(85));
  const std::string long_stored = waited.get();
  long_lock.release();
  EXPECT_TRUE(short_stored) << short_stored.error();
  EXPECT_EQ(long_stored, kReviewStoreError);
  // The timed-out store left the second file untouched: its operation is still pending with its
  // request, and it has no Review.
  EXPECT_EQ(rows(long_raw, "SELECT status, request FROM scan_operations"), (Rows{{"pending", "{}"}}));
  EXPECT_EQ(column(long_raw, "SELECT count(*) FROM job_reviews"), std::vector<std::string>{"0"});
}

// ---- saved Reviews ----

}  // namespace
}  // namespace qob::scan
