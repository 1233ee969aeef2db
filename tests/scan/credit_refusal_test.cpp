// The second look at a key refused for lack of credit, against a scripted service:
// what it asks, in which order, and when it calls the key refused by the service itself.
#include "scan/credit_refusal.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "scan/scan_submission.hpp"
#include "scan_store_fixture.hpp"

namespace qob::scan {
namespace {

using qob::testing::FakeHttpServer;
using qob::testing::ScriptedResponse;
using namespace testing;

constexpr const char* kKey = "0b8f5c2e-1c1d-4a57-9d0e-2b2f9a1f3c44";

TEST(CreditRecheck, CallsTheKeyRefusedOnlyWhenRefusedTwiceWhileTheBalanceCoversTheCost) {
  const ScriptedResponse refused = error_answer(402, "insufficient_balance", false);
  const auto balance = balance_answer;
  const std::string quota = "GET /v1/quota";
  const std::string poll = std::string("GET /v1/scans/") + kKey;
  struct Case {
    const char* what;
    std::uint32_t cost;
    std::vector<ScriptedResponse> answers;  // after the first refusal
    std::vector<std::string> asked;
    bool key_refused;
    std::string settled_by;  // the code of the answer to settle by, or "result"
  };
  const Case cases[] = {
      // Nothing is decided without credit: a service that checks the balance first
      // may hold a paid result behind the refusal.
      {"balance 0", 1, {balance(0)}, {quota}, false, "insufficient_balance"},
      {"balance below the cost", 9, {balance(8)}, {quota}, false, "insufficient_balance"},
      {"balance unreadable", 1, {ScriptedResponse::json(200, R"({"left":4})")}, {quota}, false,
       "insufficient_balance"},
      {"balance request failed", 1, {error_answer(503, "busy", true)}, {quota}, false, "insufficient_balance"},
      // With credit there the key is asked for once more.
      {"covering: refused again, still covering", 9, {balance(9), refused, balance(12)}, {quota, poll, quota}, true,
       "insufficient_balance"},
      {"covering: refused again, the credit spent since", 1, {balance(1), refused, balance(0)}, {quota, poll, quota},
       false, "insufficient_balance"},
      {"covering: refused again, balance then unreadable", 1,
       {balance(3), refused, ScriptedResponse::json(500, "")}, {quota, poll, quota}, false, "insufficient_balance"},
      {"covering: the paid result", 1, {balance(5), result_answer(scan_result(70))}, {quota, poll}, false, "result"},
      {"covering: another answer", 1, {balance(5), error_answer(503, "busy", true)}, {quota, poll}, false, "busy"},
      {"covering: refused again, but retryable", 1, {balance(5), error_answer(402, "insufficient_balance", true)},
       {quota, poll}, false, "insufficient_balance"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHttpServer server;
    const ApiConnection api = qob::testing::connect(server);
    server.push(c.answers);

    ApiResult<ScanResult> first = ScanError{"insufficient_balance", false};
    auto rechecked = recheck_credit_refusal<ScanResult>(api, "secret-1", c.cost, std::move(first),
                                                        [&] { return poll_scan("secret-1", kKey, api); });
    EXPECT_EQ(rechecked.key_refused, c.key_refused);
    EXPECT_EQ(rechecked.answer ? "result" : rechecked.answer.error().code, c.settled_by);
    std::vector<std::string> asked;
    for (const auto& request : server.requests()) {
      asked.push_back(request.method + " " + request.target);
      EXPECT_EQ(request.header("Authorization"), "Bearer secret-1");
    }
    EXPECT_EQ(asked, c.asked) << "nothing is ever sent but the balance and the key";
  }
}

// The guard lives in the second look itself, so its callers hand it every first answer.
TEST(CreditRecheck, AnyFirstAnswerButARefusalItCanPriceComesBackUntouchedWithNothingAsked) {
  struct Case {
    const char* what;
    ApiResult<ScanResult> first;
    std::optional<std::uint32_t> cost;
    bool cost_asked;
    std::string settled_by;  // the code of the answer to settle by, or "result"
  };
  const Case cases[] = {
      {"a result", scan_result(70), 1, false, "result"},
      {"another error", ScanError{"busy", true}, 1, false, "busy"},
      {"a retryable refusal for credit", ScanError{"insufficient_balance", true}, 1, false, "insufficient_balance"},
      {"a refusal whose cost cannot be known", ScanError{"insufficient_balance", false}, std::nullopt, true,
       "insufficient_balance"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHttpServer server;
    const ApiConnection api = qob::testing::connect(server);
    bool cost_asked = false;
    const CreditCost cost = [&] {
      cost_asked = true;
      return c.cost;
    };

    auto rechecked = recheck_credit_refusal<ScanResult>(api, "secret-1", cost, ApiResult<ScanResult>(c.first),
                                                        [&] { return poll_scan("secret-1", kKey, api); });
    EXPECT_FALSE(rechecked.key_refused);
    EXPECT_EQ(rechecked.answer ? "result" : rechecked.answer.error().code, c.settled_by);
    if (rechecked.answer) {
      EXPECT_EQ(*rechecked.answer, scan_result(70));
    }
    EXPECT_EQ(cost_asked, c.cost_asked) << "the cost may take a request of its own";
    EXPECT_EQ(server.request_count(), 0u);
  }
}

TEST(CreditRecheck, OnlyANonRetryableInsufficientBalanceIsACreditRefusal) {
  EXPECT_TRUE(is_credit_refusal({"insufficient_balance", false}));
  EXPECT_FALSE(is_credit_refusal({"insufficient_balance", true}));
  EXPECT_FALSE(is_credit_refusal({"capacity", false}));
  EXPECT_FALSE(is_credit_refusal({"Insufficient_balance", false}));
}

}  // namespace
}  // namespace qob::scan
