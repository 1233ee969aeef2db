// The Job Scan of one pair on a real store file against a scripted service: what is
// sent, in which order, and what becomes of the pair's operation and Review.
#include "scan/job_scan.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "scan_store_fixture.hpp"

namespace qob::scan {
namespace {

using qob::testing::FakeClock;
using qob::testing::FakeHttpServer;
using qob::testing::ReceivedRequest;
using qob::testing::ScriptedResponse;
using namespace testing;

// The idempotency key given to pending operations planted by the tests; resuming one polls GET
// /v1/scans/ with it, and a resend carries it in the Idempotency-Key header.
constexpr const char* kKey = "0b8f5c2e-1c1d-4a57-9d0e-2b2f9a1f3c44";
// Job 1's description; a saved Review is reusable only when its recorded jd hash matches
// compute_jd_hash of this text.
const std::string kDescription = "JD 1";

// The answer to GET /v1/analysis, giving the model and prompt version; a saved Review made under
// another prompt version is no longer reusable.
ScriptedResponse settings_answer(const std::string& prompt = "prompt-1") {
  return ScriptedResponse::json(200, R"({"model":"model-1","promptVersion":")" + prompt + R"("})");
}

// A 200 answer whose band contradicts its score.
ScriptedResponse unchecked_answer() {
  // A score of 90 marked low_match; the Scan reports it as invalid_api_response and keeps the
  // operation pending.
  ScanResult result = scan_result(90);
  result.match_level = "low_match";
  return ScriptedResponse::json(200, serialize_scan_result(result));
}

// Method and target only, the form in which the expected request lists are written.
std::string described(const ReceivedRequest& request) { return request.method + " " + request.target; }

// Each test gets a fresh store file, a scripted server and a fake clock. stop is passed by
// reference to run_job_scan, so a test sets it before the call.
struct JobScanTest : ::testing::Test {
  ScanStore store;
  SelectedProfile evidence;
  FakeHttpServer server;
  FakeClock clock;
  // Declared after server and clock, which it uses, so both are built first.
  ApiConnection api = qob::testing::connect(server, &clock);
  std::atomic<bool> stop{false};

  // Job 1 with kDescription and Profile 1 selected; evidence keeps the selected Profile's values
  // that each Scan is given.
  void SetUp() override {
    store.job(1, kDescription);
    evidence = store.profile(1);
    store.select(1);
  }

  // Every Scan uses the credential "secret-1"; with scan_again set the saved Review check and its
  // settings request are skipped.
  Result<ScanReply> scan(bool scan_again = false, std::int64_t job_id = 1) {
    return run_job_scan(store.folder(), "secret-1", job_id, api, evidence, stop, scan_again);
  }
  // What was sent, from request `from` on.
  std::vector<std::string> sent(std::size_t from = 0) {
    // Only requests from index from onward, so a case can ignore what earlier cases sent.
    std::vector<std::string> out;
    const auto requests = server.requests();
    for (std::size_t i = from; i < requests.size(); ++i) out.push_back(described(requests[i]));
    return out;
  }
  // The pair's Review as it would be found by the next Scan.
  std::optional<SavedReview> saved() {
    // A fresh connection on the store folder, as the next Scan would open.
    auto connection = store::open_store(store.folder());
    EXPECT_TRUE(connection);
    auto found = find_saved_review(*connection, 1, evidence.evidence_id);
    EXPECT_TRUE(found);
    return found ? *found : std::nullopt;
  }
  // Saves Review 7 for job 1, the selected evidence and language "en"; a nullopt jd_hash gives a
  // Review without comparison metadata.
  void reviewed(const ScanResult& result, const std::optional<std::string>& jd_hash) {
    store.reviewed(7, 1, evidence.evidence_id, result, jd_hash, "en");
  }
};

// No consent was given here, yet reuse works: only the settings request is sent, with the
// credential as a Bearer header, and no operation row is written.
TEST_F(JobScanTest, ValidSavedReviewIsReusedWithoutConsentOrScanRequest) {
  reviewed(scan_result(90), store::compute_jd_hash(kDescription));
  const Rows before = store.operations();
  server.push(settings_answer());

  auto reply = scan();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(reply->reused);
  EXPECT_EQ(reply->review.id, 7);
  EXPECT_TRUE(reply->review.reusable);
  EXPECT_TRUE(reply->review.validity.empty());
  EXPECT_EQ(sent(), std::vector<std::string>{"GET /v1/analysis"});
  EXPECT_EQ(server.requests().at(0).header("Authorization"), "Bearer secret-1");
  EXPECT_EQ(store.operations(), before);
  // The reply's JSON nests the Review's own JSON under "review", followed by "reused".
  EXPECT_EQ(json::dump(to_json(*reply)), R"({"review":)" + json::dump(to_json(reply->review)) + R"(,"reused":true})");
}

// Each case ends with kSavedComparisonChanged after one settings request and no new operation: a
// failed or partial settings answer, a new prompt version, a different job hash or no hash at all
// each count as changed.
TEST_F(JobScanTest, SavedReviewThatIsNoLongerValidIsRefusedUntilScanAgain) {
  struct Case {
    const char* what;
    std::optional<std::string> jd_hash;
    std::optional<ScriptedResponse> settings;
  };
  const Case cases[] = {
      {"the settings request fails", store::compute_jd_hash(kDescription), error_answer(503, "busy", true)},
      {"the settings answer is not a record", store::compute_jd_hash(kDescription),
       ScriptedResponse::json(200, R"({"model":"model-1"})")},
      {"the prompt changed", store::compute_jd_hash(kDescription), settings_answer("prompt-2")},
      {"the job changed", store::compute_jd_hash("JD 0"), settings_answer()},
      {"from before comparison metadata", std::nullopt, settings_answer()},
  };
  store.consent();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears both tables so each case starts from one Review with id 7 and no operations.
    exec_or_throw(store.raw(), "DELETE FROM job_reviews; DELETE FROM scan_operations;");
    reviewed(scan_result(90), c.jd_hash);
    const Rows before = store.operations();
    const std::size_t requests = server.request_count();
    server.push(*c.settings);
    auto reply = scan();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), kSavedComparisonChanged);
    EXPECT_EQ(server.request_count() - requests, 1u) << "only the settings";
    EXPECT_EQ(store.operations(), before) << "no operation";
  }

  // Scan again: no settings asked, a new operation, and its Review replaces the old one
  // under a new id.
  const std::size_t requests = server.request_count();
  server.push(result_answer(scan_result(64)));
  // scan(true) skips the settings request: a POST creates an operation whose Review, id 8,
  // replaces Review 7, so one Review remains for the pair.
  auto reply = scan(true);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_FALSE(reply->reused);
  EXPECT_EQ(reply->review.id, 8);
  EXPECT_EQ(reply->review.result, scan_result(64));
  EXPECT_EQ(sent(requests), std::vector<std::string>{"POST /v1/scans"});
  EXPECT_EQ(store.reviews().size(), 1u);
  EXPECT_EQ(saved()->id, 8);
}

// Consent is checked first, then the job; both refuse before any request or operation row, and
// missing consent is reported even when the job is missing too.
TEST_F(JobScanTest, ConsentAndTheJobAreCheckedBeforeAnyOperationExists) {
  struct Case {
    const char* what;
    bool consent;
    std::int64_t job_id;
    bool scan_again;
    std::string_view error;
  };
  const Case cases[] = {
      {"no consent", false, 1, false, kConsentRequired},
      {"no consent, scan again", false, 1, true, kConsentRequired},
      {"no consent, no such job", false, 99, false, kConsentRequired},
      {"no such job", true, 99, false, store::kReadJobError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Consent once given stays, so only the last case runs with it.
    if (c.consent) store.consent();
    auto reply = scan(c.scan_again, c.job_id);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.error);
    EXPECT_TRUE(store.operations().empty());
    EXPECT_EQ(server.request_count(), 0u);
  }
}

// A pending operation is polled under its key before anything else. operation_not_found means the
// service never received it, so the stored request bytes are sent again under the same key; any
// other poll failure leaves it pending. A stop does not cut the poll short but does prevent the
// resend.
TEST_F(JobScanTest, PendingOperationIsPolledFirstAndItsStoredRequestResentUnderItsKey) {
  store.consent();
  struct Case {
    const char* what;
    bool stop;
    std::vector<ScriptedResponse> answers;
    std::vector<std::string> sent;
    std::string outcome;  // "stored" or the failure text
    std::string status;
  };
  const std::string poll = std::string("GET /v1/scans/") + kKey;
  const Case cases[] = {
      {"the poll answers the result", false, {result_answer(scan_result(70))}, {poll}, "stored", "complete"},
      {"never received",
       false,
       {error_answer(404, "operation_not_found", false), result_answer(scan_result(70))},
       {poll, "POST /v1/scans"},
       "stored",
       "complete"},
      {"the poll fails otherwise",
       false,
       {error_answer(503, "busy", true)},
       {poll},
       "Job Scan failed: busy",
       "pending"},
      {"a stop does not cut a poll short", true, {result_answer(scan_result(70))}, {poll}, "stored", "complete"},
      {"but the resubmission",
       true,
       {error_answer(404, "operation_not_found", false)},
       {poll},
       "Job Scan failed: stopped",
       "pending"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared per case so each starts with one pending operation under kKey.
    exec_or_throw(store.raw(), "DELETE FROM job_reviews; DELETE FROM scan_operations;");
    // Ten minutes old, with a request recorded from an earlier description.
    const std::string request = store.pending(kKey, 1, evidence, "JD 1 as it was", 600);
    // stop is a fixture member, so each case sets it, true or false.
    stop = c.stop;
    const std::size_t before = server.request_count();
    server.push(c.answers);

    auto reply = scan();
    EXPECT_EQ(sent(before), c.sent);
    if (c.outcome == "stored") {
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_FALSE(reply->reused);
      EXPECT_EQ(reply->review.result, scan_result(70));
      // A Review row: its id, job 1, evidence 1 and the key of the operation that produced it.
      EXPECT_EQ(store.reviews(), (Rows{{std::to_string(reply->review.id), "1", "1", kKey}}));
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), c.outcome);
    }
    EXPECT_EQ(store.status_of(kKey), c.status);
    // Two requests means a poll, then a POST.
    if (c.sent.size() == 2) {
      const auto post = server.requests().back();
      EXPECT_EQ(post.header("Idempotency-Key"), kKey);
      EXPECT_EQ(post.body, request) << "the stored bytes, not a request built anew";
    }
  }
}

// An operation pending for fewer than kRecoveryWindowSeconds seconds is polled; from that age on
// the Scan refuses with kPendingScanOutsideWindow and sends nothing, and the store empties its
// request while leaving it pending.
TEST_F(JobScanTest, PendingOperationIsResumedUpTo1799SecondsAndBlocksThePairFrom1800) {
  store.consent();
  for (std::int64_t age : {1'799, 1'800}) {
    SCOPED_TRACE(age);
    // The age is what the store sees: the case is repeated if a second boundary passed.
    bool steady = false;
    // Age is counted from the store's unixepoch(); if a second boundary passes between reading it
    // and the Scan, the age seen is one more than planted, so the attempt is redone, up to five
    // times.
    for (int attempt = 0; attempt < 5 && !steady; ++attempt) {
      exec_or_throw(store.raw(), "DELETE FROM job_reviews; DELETE FROM scan_operations;");
      const auto second = column(store.raw(), "SELECT unixepoch()");
      store.pending(kKey, 1, evidence, kDescription, age);
      const std::size_t before = server.request_count();
      // Only the resumable age sends a request, so only it is given an answer.
      if (age < kRecoveryWindowSeconds) server.push(result_answer(scan_result(70)));
      auto reply = scan();
      steady = column(store.raw(), "SELECT unixepoch()") == second;
      if (!steady) continue;
      if (age < kRecoveryWindowSeconds) {
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(server.request_count() - before, 1u);
        EXPECT_EQ(described(server.requests().back()), std::string("GET /v1/scans/") + kKey);
      } else {
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), kPendingScanOutsideWindow);
        EXPECT_EQ(server.request_count(), before) << "no request";
        // Operation rows are key, status and whether the request is still stored.
        EXPECT_EQ(store.operations(), (Rows{{kKey, "pending", "0"}})) << "emptied by the store, not replaced";
      }
    }
    EXPECT_TRUE(steady) << "the clock kept crossing second boundaries";
  }
}

// Only answers that end the operation mark it failed and drop its request. A retryable error is
// sent three times and then leaves the operation pending with its request, as do
// recovery_compensated, operation_not_found on a new submission and a result that fails its check.
TEST_F(JobScanTest, OnlyTerminalErrorsMarkTheOperationFailed) {
  store.consent();
  struct Case {
    const char* what;
    ScriptedResponse answer;
    std::size_t posts;  // a retryable error is sent three times
    std::string error;
    std::vector<std::string> operation;  // status, request still stored
  };
  const Case cases[] = {
      {"insufficient_balance",
       error_answer(402, "insufficient_balance", false),
       1,
       "Job Scan failed: insufficient_balance",
       {"failed", "0"}},
      {"insufficient_balance, retryable",
       error_answer(402, "insufficient_balance", true),
       3,
       "Job Scan failed: insufficient_balance",
       {"pending", "1"}},
      {"unauthorized", error_answer(401, "unauthorized", false), 1, "Job Scan failed: unauthorized", {"failed", "0"}},
      {"recovery_compensated",
       error_answer(409, "recovery_compensated", false),
       1,
       "Job Scan failed: recovery_compensated",
       {"pending", "1"}},
      {"operation_not_found from a new submission",
       error_answer(404, "operation_not_found", false),
       1,
       "Job Scan failed: operation_not_found",
       {"pending", "1"}},
      {"a result failing its check", unchecked_answer(), 1, "Job Scan failed: invalid_api_response", {"pending", "1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    exec_or_throw(store.raw(), "DELETE FROM scan_operations");
    const std::size_t before = server.request_count();
    // One copy of the answer for each expected POST.
    server.push(std::vector<ScriptedResponse>(c.posts, c.answer));
    auto reply = scan();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.error);
    EXPECT_EQ(server.request_count() - before, c.posts);
    const Rows operations = store.operations();
    ASSERT_EQ(operations.size(), 1u);
    // Skips the generated key and compares status and request flag.
    EXPECT_EQ(std::vector<std::string>(operations[0].begin() + 1, operations[0].end()), c.operation);
  }
}

// A lost answer: the service took (and charged) the request, and the client read nothing.
ScriptedResponse lost_answer() {
  // Scripted as a result, but the connection is closed, so the client reads nothing.
  ScriptedResponse response = result_answer(scan_result(70));
  response.cut = ScriptedResponse::Cut::close;
  return response;
}

// Once a request may have reached the service, an account-level refusal cannot show the operation
// did not run, so it stays pending and may be charged. Only codes that end the operation, or
// refusals of a request the service sees for the first time, mark it failed. A 402 is followed by
// a quota read, and at zero balance the refusal may still hide a paid result.
TEST_F(JobScanTest, OnceARequestMayHaveReachedTheServiceOnlyAnEndOfTheOperationFailsIt) {
  store.consent();
  struct Case {
    const char* what;
    bool resuming;  // a pending operation ten minutes old is polled first
    std::vector<ScriptedResponse> answers;
    std::string error;
    std::string status;
    bool maybe_charged;
  };
  const Case cases[] = {
      // A poll of a resumed operation: the account codes say nothing of the operation.
      {"poll: unauthorized", true, {error_answer(401, "unauthorized", false)}, "unauthorized", "pending", true},
      {"poll: abuse_paused", true, {error_answer(403, "abuse_paused", false)}, "abuse_paused", "pending", true},
      {"poll: capacity", true, {error_answer(429, "capacity", false)}, "capacity", "pending", true},
      // With no credit there, a refusal for credit may hide a paid result.
      {"poll: insufficient_balance",
       true,
       {error_answer(402, "insufficient_balance", false), balance_answer(0)},
       "insufficient_balance",
       "pending",
       true},
      {"poll: invalid_input", true, {error_answer(400, "invalid_input", false)}, "invalid_input", "pending", true},
      {"poll: recovery_compensated",
       true,
       {error_answer(409, "recovery_compensated", false)},
       "recovery_compensated",
       "failed",
       false},
      {"poll: policy_blocked", true, {error_answer(422, "policy_blocked", false)}, "policy_blocked", "failed", false},
      // A poll answered "operation_not_found": the resend is the service's first sight of
      // the key, and its answers count as a first request's.
      {"resend after operation_not_found: insufficient_balance",
       true,
       {error_answer(404, "operation_not_found", false), error_answer(402, "insufficient_balance", false)},
       "insufficient_balance",
       "failed",
       false},
      {"resend after operation_not_found: unauthorized",
       true,
       {error_answer(404, "operation_not_found", false), error_answer(401, "unauthorized", false)},
       "unauthorized",
       "failed",
       false},
      {"resend after operation_not_found, its answer lost: insufficient_balance",
       true,
       {error_answer(404, "operation_not_found", false), lost_answer(), error_answer(402, "insufficient_balance", false),
        balance_answer(0)},
       "insufficient_balance",
       "pending",
       true},
      // A retry after an attempt whose answer was lost.
      {"retry after a lost answer: unauthorized",
       false,
       {lost_answer(), error_answer(401, "unauthorized", false)},
       "unauthorized",
       "pending",
       true},
      {"retry after a lost answer: insufficient_balance",
       false,
       {lost_answer(), error_answer(402, "insufficient_balance", false), balance_answer(0)},
       "insufficient_balance",
       "pending",
       true},
      {"retry after a lost answer: provider_refusal",
       false,
       {lost_answer(), error_answer(422, "provider_refusal", false)},
       "provider_refusal",
       "failed",
       false},
      // Every earlier answer was read: the first request's list still holds.
      {"retry after busy: insufficient_balance",
       false,
       {error_answer(503, "busy", true), error_answer(402, "insufficient_balance", false)},
       "insufficient_balance",
       "failed",
       false},
      {"first answer: invalid_api_response", false, {unchecked_answer()}, "invalid_api_response", "pending", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    exec_or_throw(store.raw(), "DELETE FROM job_reviews; DELETE FROM scan_operations;");
    // Resuming cases plant a ten-minute-old pending operation, so the first request is its poll.
    if (c.resuming) store.pending(kKey, 1, evidence, kDescription, 600);
    const std::size_t before = server.request_count();
    server.push(c.answers);
    JobScanTrace trace;
    // Passes a trace so the case can read whether a charge may have happened or was ruled out.
    auto reply = run_job_scan(store.folder(), "secret-1", 1, api, evidence, stop, false, &trace);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "Job Scan failed: " + c.error);
    EXPECT_EQ(server.request_count() - before, c.answers.size());
    const Rows operations = store.operations();
    ASSERT_EQ(operations.size(), 1u);
    EXPECT_EQ(operations[0][1], c.status);
    EXPECT_EQ(operations[0][2], c.status == "pending" ? "1" : "0") << "the request is kept while pending";
    EXPECT_EQ(trace.maybe_charged, c.maybe_charged);
    // A charge is ruled out exactly when the operation was marked failed.
    EXPECT_EQ(trace.charge_ruled_out, c.status == "failed");
    if (c.status != "pending") continue;

    // The next Scan, with the credential mended, fetches the paid result under the
    // same key instead of paying again.
    const std::string key = operations[0][0];
    // The key is read back because in the non-resuming cases the Scan made it itself.
    server.push(result_answer(scan_result(70)));
    reply = scan();
    ASSERT_TRUE(reply) << reply.error();
    // The retry polls the kept key instead of posting again.
    EXPECT_EQ(described(server.requests().back()), "GET /v1/scans/" + key);
    EXPECT_EQ(store.operations(), (Rows{{key, "complete", "0"}}));
  }
}

// A key the service refused for credit is answered so for good; a key it charged is
// answered with its result. With credit there, the two are told apart by asking again.
TEST_F(JobScanTest, AKeyRefusedForCreditWhileCreditIsThereEndsAndTheScanGoesOnUnderANewKey) {
  // Two refusals for credit while the balance stays above zero end the refused key, and the Scan
  // posts under a new key. A result on the second poll wins instead, and a refused new key is
  // never replaced by a third. If the credit is gone by the second quota read the key stays
  // pending; with stop set, polls and quota reads still run, but no new key is posted.
  store.consent();
  const ScriptedResponse refused = error_answer(402, "insufficient_balance", false);
  const std::string poll = std::string("GET /v1/scans/") + kKey;
  const std::string quota = "GET /v1/quota";
  const std::string post = "POST /v1/scans";
  struct Case {
    const char* what;
    std::vector<ScriptedResponse> answers;
    std::vector<std::string> sent;  // the POST after the last quota is under a new key
    std::string outcome;            // "stored" or the failure's code
    std::vector<std::string> statuses;  // of the operations, oldest first
    JobScanTrace trace;
    bool stopped = false;  // the stop is set from the start: polls still run, POSTs do not
  };
  const Case cases[] = {
      {"resumed poll refused twice",
       {refused, balance_answer(10), refused, balance_answer(10), result_answer(scan_result(70))},
       {poll, quota, poll, quota, post},
       "stored",
       {"failed", "complete"},
       {}},
      {"resend after operation_not_found lost, then refused",
       {error_answer(404, "operation_not_found", false), lost_answer(), refused, balance_answer(3), refused,
        balance_answer(3), result_answer(scan_result(70))},
       {poll, post, post, quota, poll, quota, post},
       "stored",
       {"failed", "complete"},
       {}},
      {"the paid result behind the refusal",
       {refused, balance_answer(10), result_answer(scan_result(70))},
       {poll, quota, poll},
       "stored",
       {"complete"},
       {}},
      {"the new key refused on its first POST: no third key",
       {refused, balance_answer(1), refused, balance_answer(1), refused},
       {poll, quota, poll, quota, post},
       "insufficient_balance",
       {"failed", "failed"},
       {false, true}},
      {"the new key's answer lost: it may be charged",
       {refused, balance_answer(1), refused, balance_answer(1), lost_answer(), lost_answer(), lost_answer()},
       {poll, quota, poll, quota, post, post, post},
       "api_unavailable",
       {"failed", "pending"},
       {true, false}},
      {"the credit gone before the second reading",
       {refused, balance_answer(1), refused, balance_answer(0)},
       {poll, quota, poll, quota},
       "insufficient_balance",
       {"pending"},
       {true, false}},
      {"stopped by then: the refused key ends, and no new key is begun",
       {refused, balance_answer(10), refused, balance_answer(10)},
       {poll, quota, poll, quota},
       "stopped",
       {"failed"},
       {false, true},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    exec_or_throw(store.raw(), "DELETE FROM job_reviews; DELETE FROM scan_operations;");
    store.pending(kKey, 1, evidence, kDescription, 600);  // ten minutes old: polled first
    stop = c.stopped;
    const std::size_t before = server.request_count();
    server.push(c.answers);
    JobScanTrace trace;
    // The same call as scan(), with a trace to read afterwards.
    auto reply = run_job_scan(store.folder(), "secret-1", 1, api, evidence, stop, false, &trace);
    EXPECT_EQ(sent(before), c.sent);
    const Rows operations = store.operations();
    std::vector<std::string> statuses;
    for (const auto& operation : operations) statuses.push_back(operation[1]);
    EXPECT_EQ(statuses, c.statuses);
    if (c.outcome == "stored") {
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ(store.reviews().size(), 1u);
      // The Review row's fourth column holds the key of the newest operation, the new key when one
      // was begun.
      EXPECT_EQ(store.reviews()[0][3], operations.back()[0]) << "the Review is the last operation's";
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), "Job Scan failed: " + c.outcome);
      EXPECT_EQ(trace.maybe_charged, c.trace.maybe_charged);
      EXPECT_EQ(trace.charge_ruled_out, c.trace.charge_ruled_out);
    }
    // A final POST must carry a fresh key, the one stored on the newest operation.
    if (c.sent.back() == post) {
      EXPECT_NE(server.requests().back().header("Idempotency-Key"), kKey) << "a new key after the refused one";
      EXPECT_EQ(server.requests().back().header("Idempotency-Key"), operations.back()[0]);
    }
  }
}

// If saving the Review fails after the service answered, the operation keeps its request and stays
// pending, and the next Scan polls its key rather than posting again. A terminal error whose
// failed marking is refused also leaves it pending with its request.
TEST_F(JobScanTest, StoreThatFailsAfterTheServiceAnsweredKeepsTheOperationPendingForTheNextScan) {
  store.consent();
  // A result that cannot be stored: the operation keeps its request, and the next Scan
  // of the pair polls its key instead of paying again.
  exec_or_throw(store.raw(),
                "CREATE TRIGGER no_review BEFORE INSERT ON job_reviews BEGIN SELECT RAISE(ABORT, 'x'); END");
  // The trigger blocks every Review insert, so the result arrives but cannot be kept.
  server.push(result_answer(scan_result(70)));
  auto reply = scan();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), kReviewStoreError);
  const std::string key = store.operations().at(0).at(0);
  EXPECT_EQ(store.operations(), (Rows{{key, "pending", "1"}}));

  exec_or_throw(store.raw(), "DROP TRIGGER no_review");
  server.push(result_answer(scan_result(70)));
  reply = scan();
  ASSERT_TRUE(reply) << reply.error();
  // sent() from the start: the first Scan's POST, then this Scan's poll of the same key.
  EXPECT_EQ(sent(), (std::vector<std::string>{"POST /v1/scans", "GET /v1/scans/" + key}));
  EXPECT_EQ(store.operations(), (Rows{{key, "complete", "0"}}));

  // A terminal error whose marking fails: the store's text, and the operation stays
  // pending with its request.
  exec_or_throw(store.raw(),
                "CREATE TRIGGER no_failure BEFORE UPDATE OF status ON scan_operations WHEN NEW.status = 'failed' "
                "BEGIN SELECT RAISE(ABORT, 'x'); END");
  server.push(error_answer(402, "insufficient_balance", false));
  // scan(true) starts a second operation; the 402 on its first POST would end it, but the trigger
  // refuses the failed status.
  reply = scan(true);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), kReviewStoreError);
  // Row 1 is the new operation, still pending and holding its request.
  EXPECT_EQ(store.operations().at(1).at(1), "pending");
  EXPECT_EQ(store.operations().at(1).at(2), "1");
}

}  // namespace
}  // namespace qob::scan
