// Recovery of pending scans on a real store file against a scripted service.
#include "scan/scan_recovery.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "scan_store_fixture.hpp"

namespace qob::scan {
namespace {

using qob::testing::FakeClock;
using qob::testing::FakeHttpServer;
using qob::testing::ScriptedResponse;
using namespace testing;

// Three operation keys; most cases use only the first, and the store-failure test refers to all
// three through their listed order rather than this array's order.
const std::string kKeys[] = {"0b8f5c2e-1c1d-4a57-9d0e-2b2f9a1f3c41", "0b8f5c2e-1c1d-4a57-9d0e-2b2f9a1f3c42",
                             "0b8f5c2e-1c1d-4a57-9d0e-2b2f9a1f3c43"};

// Each test gets a store with jobs 1 to 3 and evidence and Profile 1, plus an API connection to a
// scripted fake server that waits on a fake clock.
struct RecoveryTest : ::testing::Test {
  ScanStore store;
  SelectedProfile evidence;
  FakeHttpServer server;
  FakeClock clock;
  // Members initialize in declaration order, so `server` and `clock` must stay declared above this
  // line for `connect` to receive constructed objects.
  ApiConnection api = qob::testing::connect(server, &clock);
  // Passed by reference into every recovery run, so a test can set it before calling `recover()`.
  std::atomic<bool> stop{false};

  void SetUp() override {
    for (std::int64_t id = 1; id <= 3; ++id) store.job(id, "JD " + std::to_string(id));
    evidence = store.profile(1);
  }

  // Recovery opens the store by folder on its own connection, not through the fixture's raw one;
  // the credential given here is the one the poll's Bearer header is checked against.
  Result<RecoveryReport> recover() { return recover_pending_scans(store.folder(), "secret-1", api, stop); }
  // The keys in the order recovery polls them (the store's listing order).
  std::vector<std::string> listed() {
    // EXPECT rather than ASSERT because GoogleTest's ASSERT macros need a function returning void,
    // and this one returns the keys.
    auto connection = store::open_store(store.folder());
    EXPECT_TRUE(connection);
    auto pending = list_pending_scan_operations(*connection);
    EXPECT_TRUE(pending);
    std::vector<std::string> keys;
    for (const auto& operation : *pending) keys.push_back(operation.operation_key);
    return keys;
  }
};

// Each case starts from empty tables with one pending operation for the first key. The scripted
// answers must all be consumed and no more asked for, and the first request must be the GET poll.
// The report, the final status and the Review count are then checked.
TEST_F(RecoveryTest, EachPollEitherStoresMarksFailedOrLeavesThePendingOperationListed) {
  ScanResult unchecked = scan_result(90);
  unchecked.match_level = "low_match";
  struct Case {
    const char* what;
    // True ages the operation past the window so the store empties its request on the next open.
    bool request_gone;  // past the 30-minute window
    std::vector<ScriptedResponse> answers;  // the poll's first; then balances and a second poll
    RecoveryReport report;
    std::string status;
  };
  // A non-retryable refusal; whether it ends as failed depends on the balance read and the second
  // poll that follow it.
  const ScriptedResponse refused = error_answer(402, "insufficient_balance", false);
  const auto balance = balance_answer;
  // A report is {stored count, unresolved codes}. For example, "twice with credit" consumes four
  // answers (poll refused, balance 4, poll refused again, balance 4) and ends failed with no code.
  // "Then busy" stops after three answers and reports "busy" with the operation still pending.
  const Case cases[] = {
      {"a result", false, {result_answer(scan_result(70))}, {1, {}}, "complete"},
      {"a result for an emptied request", true, {result_answer(scan_result(70))}, {1, {}}, "complete"},
      // A refusal for credit with no credit there may hide a paid result.
      {"insufficient_balance", false, {refused, balance(0)}, {0, {"insufficient_balance"}}, "pending"},
      {"insufficient_balance, the balance unreadable",
       false,
       {refused, error_answer(503, "busy", true)},
       {0, {"insufficient_balance"}},
       "pending"},
      // With credit there: refused again, the service refused the key itself.
      {"insufficient_balance twice with credit", false, {refused, balance(4), refused, balance(4)}, {0, {}}, "failed"},
      {"insufficient_balance twice with credit, request gone",
       true,
       {refused, balance(4), refused, balance(4)},
       {0, {}},
       "failed"},
      {"insufficient_balance, then the paid result",
       true,
       {refused, balance(4), result_answer(scan_result(70))},
       {1, {}},
       "complete"},
      {"insufficient_balance, then busy",
       false,
       {refused, balance(4), error_answer(503, "busy", true)},
       {0, {"busy"}},
       "pending"},
      {"insufficient_balance, retryable",
       false,
       {error_answer(402, "insufficient_balance", true)},
       {0, {"insufficient_balance"}},
       "pending"},
      {"capacity, terminal only for a Job Scan",
       false,
       {error_answer(503, "capacity", false)},
       {0, {"capacity"}},
       "pending"},
      {"recovery_compensated", false, {error_answer(409, "recovery_compensated", false)}, {0, {}}, "failed"},
      {"provider_timeout", true, {error_answer(504, "provider_timeout", false)}, {0, {}}, "failed"},
      {"provider_timeout, retryable",
       false,
       {error_answer(504, "provider_timeout", true)},
       {0, {"provider_timeout"}},
       "pending"},
      {"never received, request still stored",
       false,
       {error_answer(404, "operation_not_found", false)},
       {0, {"operation_not_found"}},
       "pending"},
      // It can never be sent again, and left pending it would block its pair for good.
      {"never received, request gone", true, {error_answer(404, "operation_not_found", false)}, {0, {}}, "failed"},
      {"never received, request gone, retryable",
       true,
       {error_answer(404, "operation_not_found", true)},
       {0, {"operation_not_found"}},
       "pending"},
      {"a result failing its check",
       false,
       {ScriptedResponse::json(200, serialize_scan_result(unchecked))},
       {0, {"invalid_api_response"}},
       "pending"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Reviews are cleared as well as operations, since each case counts the Reviews its own run
    // wrote.
    exec_or_throw(store.raw(), "DELETE FROM job_reviews; DELETE FROM scan_operations;");
    // An operation past its window has its request emptied by the store's next open.
    store.pending(kKeys[0], 1, evidence, "JD 1", c.request_gone ? 3'600 : 60);
    // The server's request count accumulates across cases, so each case measures from this
    // baseline.
    const std::size_t before = server.request_count();
    server.push(c.answers);

    auto report = recover();
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(*report, c.report);
    // An exact match proves that a balance read or a second poll happened only when the case
    // scripted one.
    ASSERT_EQ(server.request_count() - before, c.answers.size());
    const auto poll = server.requests().at(before);
    EXPECT_EQ(poll.method + " " + poll.target, "GET /v1/scans/" + kKeys[0]);
    EXPECT_EQ(poll.header("Authorization"), "Bearer secret-1");
    EXPECT_EQ(store.status_of(kKeys[0]), c.status);
    EXPECT_EQ(store.reviews().size(), c.status == "complete" ? 1u : 0u);
    if (c.status != "pending") {
      // Column 2 is SQLite's `request<>''`, which reads "0" for an empty request, so every
      // resolved operation, complete or failed, must have lost its request.
      EXPECT_EQ(store.operations().at(0).at(2), "0") << "request emptied";
    }
  }
}

// The older pending operation's result counts as recovered and its operation becomes complete, yet
// Review 5 from the newer complete operation stays the only Review row.
TEST_F(RecoveryTest, ResultOfAnOlderOperationCountsAndLeavesTheNewerReview) {
  store.pending(kKeys[0], 1, evidence, "JD 1");
  store.reviewed(5, 1, evidence.evidence_id, scan_result(88), store::compute_jd_hash("JD 1"), "en");
  server.push(result_answer(scan_result(40)));

  auto report = recover();
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(*report, (RecoveryReport{1, {}}));
  EXPECT_EQ(store.reviews(), (Rows{{"5", "1", "1", "op-5"}}));
  EXPECT_EQ(store.status_of(kKeys[0]), "complete");
}

// A trigger aborts the write for whichever key is polled second. The run must then return the
// store error at once, with the first key's completion kept and the third key never polled.
TEST_F(RecoveryTest, StoreFailureEndsTheRunAtOnceKeepingWhatWasDoneBefore) {
  struct Case {
    const char* what;
    ScriptedResponse second_answer;
    std::string trigger;  // makes the second key's store step fail
  };
  const Case cases[] = {
      {"storing the second result", result_answer(scan_result(70)),
       "CREATE TRIGGER fail_second BEFORE INSERT ON job_reviews WHEN NEW.operation_key = '{}' BEGIN SELECT "
       "RAISE(ABORT, 'x'); END"},
      {"marking the second failed", error_answer(409, "recovery_compensated", false),
       "CREATE TRIGGER fail_second BEFORE UPDATE OF status ON scan_operations WHEN NEW.operation_key = '{}' AND "
       "NEW.status = 'failed' BEGIN SELECT RAISE(ABORT, 'x'); END"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    exec_or_throw(store.raw(),
                  "DROP TRIGGER IF EXISTS fail_second; DELETE FROM job_reviews; DELETE FROM scan_operations;");
    // Three pending operations for jobs 1 to 3 are written. `listed()` then gives the order
    // recovery will poll them in, so `order[1]` is the second polled whatever the keys' own
    // ordering.
    for (int i = 0; i < 3; ++i) store.pending(kKeys[i], i + 1, evidence, "JD " + std::to_string(i + 1));
    const auto order = listed();
    std::string trigger = c.trigger;
    // Replaces the `{}` placeholder in the trigger text with the second polled key.
    trigger.replace(trigger.find("{}"), 2, order[1]);
    exec_or_throw(store.raw(), trigger);
    const std::size_t before = server.request_count();
    // Nothing is scripted for the third: it must not be asked.
    server.push({result_answer(scan_result(70)), c.second_answer});

    auto report = recover();
    ASSERT_FALSE(report);
    // The same error comes back whether the failed write was inserting a Review or marking the
    // operation failed.
    EXPECT_EQ(report.error(), kReviewStoreError);
    EXPECT_EQ(server.request_count() - before, 2u) << "the third key is not polled";
    // The earlier completion and its Review survive the abort, so work done before the failure is
    // not undone.
    EXPECT_EQ(store.status_of(order[0]), "complete");
    EXPECT_EQ(store.reviews().size(), 1u);
    EXPECT_EQ(store.status_of(order[1]), "pending");
    EXPECT_EQ(store.status_of(order[2]), "pending");
  }
}

// With nothing pending, a stopped run reports {0, {}}. With two operations pending it reports
// "stopped" once, not once per key, and sends no request.
TEST_F(RecoveryTest, StopBeforeAPollLeavesTheRestPendingAndSaysSo) {
  stop = true;
  auto nothing = recover();
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, (RecoveryReport{0, {}})) << "nothing was left unpolled";

  store.pending(kKeys[0], 1, evidence, "JD 1");
  store.pending(kKeys[1], 2, evidence, "JD 2");
  auto stopped = recover();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, (RecoveryReport{0, {"stopped"}}));
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(store.status_of(kKeys[0]), "pending");
}

// A report with no codes becomes the bare count as JSON; any codes turn it into an error sentence
// that carries the count and the codes joined by ", ".
TEST(RecoveryReply, IsTheCountAloneOrTheSentenceWithTheCodes) {
  auto none = recovery_reply({0, {}});
  ASSERT_TRUE(none);
  EXPECT_EQ(json::dump(*none), "0");
  auto some = recovery_reply({3, {}});
  ASSERT_TRUE(some);
  EXPECT_EQ(json::dump(*some), "3");

  auto one = recovery_reply({2, {"busy"}});
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error(), "Recovered 2 pending results; unresolved: busy");
  auto two = recovery_reply({0, {"busy", "recovery_expired"}});
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error(), "Recovered 0 pending results; unresolved: busy, recovery_expired");
}

}  // namespace
}  // namespace qob::scan
