/*
 * Checks read_capacity, which turns a capacity body into a Capacity, and fetch_capacity, which
 * queries a fake HTTP server and maps each answer to a capacity or a ScanError. Reading takes an
 * object or an array in field order, fills missing fields from Capacity{}, skips unknown keys and
 * then refuses values out of range. The server answers the scripted responses in the order they
 * were pushed, so the calls in the second test pair with them one to one.
 */
#include "scan/api_capacity.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/api_test_support.hpp"
#include "support/fake_http_server.hpp"

namespace qob::scan {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::ScriptedResponse;

// Arguments follow the array form's positions: concurrency, reconciliationRequired,
// availableSlots, startsPerMinute, startsRemaining, retryAfterSeconds, balance.
Capacity capacity_of(std::uint64_t concurrency, bool reconciliation, std::uint64_t slots, std::uint64_t per_minute,
                     std::uint64_t remaining, std::uint64_t retry_after,
                     std::optional<CreditBalance> balance = std::nullopt) {
  return Capacity{concurrency, reconciliation, slots, per_minute, remaining, retry_after, balance};
}

TEST(CapacityReader, ReadsEitherFormAndChecksEveryField) {
  struct Case {
    std::string body;
    std::optional<Capacity> want;
  };
  // Going by the cases below, Capacity{} means concurrency 1, no reconciliation, 1 slot, 10 starts
  // per minute with 1 remaining, no wait and no balance.
  const Capacity builtin;
  // Range rules shown: concurrency 1 to 16, availableSlots at most concurrency, startsPerMinute at
  // least 1, startsRemaining at most startsPerMinute, retryAfterSeconds at most 600. A balance
  // must be an object, its reserved count defaults to 0, and null means none. A repeated known key
  // is refused.
  const Case cases[] = {
      {"{}", builtin},
      {"[]", builtin},
      {R"({"concurrency": 4, "reconciliationRequired": true, "availableSlots": 2, "startsPerMinute": 30,)"
       R"( "startsRemaining": 29, "retryAfterSeconds": 5, "balance": {"remaining": 9, "reserved": 2}})",
       capacity_of(4, true, 2, 30, 29, 5, CreditBalance{9, 2})},
      {R"([4, true, 2, 30, 29, 5, {"remaining": 9}])", capacity_of(4, true, 2, 30, 29, 5, CreditBalance{9, 0})},
      {R"([3, false, 3])", capacity_of(3, false, 3, 10, 1, 0)},  // trailing fields take their defaults
      {R"({"concurrency": 16, "availableSlots": 0, "retryAfterSeconds": 600, "balance": null, "plan": [1]})",
       capacity_of(16, false, 0, 10, 1, 600)},
      {R"({"startsPerMinute": 1, "startsRemaining": 0})", capacity_of(1, false, 1, 1, 0, 0)},
      {R"({"note": 1, "note": 2})", builtin},  // a repeated unknown key is skipped with the rest
      // Refused: out of range after reading.
      {R"({"concurrency": 17})", std::nullopt},
      {R"({"concurrency": 0})", std::nullopt},
      {R"({"retryAfterSeconds": 601})", std::nullopt},
      {R"({"concurrency": 2, "availableSlots": 3})", std::nullopt},
      {R"({"startsPerMinute": 0, "startsRemaining": 0})", std::nullopt},
      {R"({"startsPerMinute": 3, "startsRemaining": 4})", std::nullopt},
      // Refused: unreadable.
      {R"({"concurrency": 2, "concurrency": 2})", std::nullopt},
      {R"({"availableSlots": -1})", std::nullopt},
      {R"({"availableSlots": 1.0})", std::nullopt},
      {R"({"availableSlots": "1"})", std::nullopt},
      {R"({"reconciliationRequired": 1})", std::nullopt},
      {R"({"balance": {"remaining": -1}})", std::nullopt},
      {R"({"balance": {"remaining": 1, "remaining": 2}})", std::nullopt},
      {R"({"balance": [1, 0]})", std::nullopt},
      {R"([1, false, 1, 10, 1, 0, null, 0])", std::nullopt},
      {"null", std::nullopt},
      {"", std::nullopt},
      {R"({} [])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto read = read_capacity(c.body);
    if (c.want) {
      ASSERT_TRUE(read.ok()) << read.error();
      EXPECT_EQ(*read, *c.want);
    } else {
      EXPECT_FALSE(read.ok());
    }
  }
}

TEST(CapacityRequest, AsksWithTheCredentialAndMapsEveryAnswer) {
  FakeHttpServer server;
  auto connection = testing::connect(server);
  ScriptedResponse missing = ScriptedResponse::json(404, R"({"code": "busy", "retryable": true})");
  server.push(missing);  // 404 is the built-in capacity, whatever its body says
  server.push(ScriptedResponse::json(200, R"({"concurrency": 2, "balance": {"remaining": 3}})"));
  server.push(ScriptedResponse::json(200, R"({"concurrency": 17})"));
  server.push(ScriptedResponse::json(503, R"({"code": "busy", "retryable": true})"));
  server.push(ScriptedResponse::json(503, ""));
  server.push(ScriptedResponse::json(401, "<html>"));
  ScriptedResponse slow = ScriptedResponse::json(200, "{}");
  slow.delay = testing::kShortLimit + 500ms;  // past the short limit, within the client's
  server.push(slow);

  // The 404 gives Capacity{}; the 200 body then sets concurrency and balance while the other
  // fields keep their defaults.
  auto builtin = fetch_capacity(connection, "c-1");
  ASSERT_TRUE(builtin.ok()) << builtin.error().code;
  EXPECT_EQ(*builtin, Capacity{});
  auto read = fetch_capacity(connection, "c-1");
  ASSERT_TRUE(read.ok()) << read.error().code;
  EXPECT_EQ(*read, capacity_of(2, false, 1, 10, 1, 0, CreditBalance{3, 0}));

  // In push order: a 200 whose body breaks a range rule is invalid_api_response, a 503 with a JSON
  // code passes that code and flag through, a 503 without a body and the slow answer are
  // api_unavailable and retryable, and the 401 with a non-JSON body is unauthorized.
  const ScanError expected[] = {{"invalid_api_response", false},
                                {"busy", true},
                                {"api_unavailable", true},
                                {"unauthorized", false},
                                {"api_unavailable", true}};
  for (const auto& want : expected) {
    auto failed = fetch_capacity(connection, "c-1");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), want);
  }

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 7u);
  // Every call, whatever its answer, sent a GET to /v1/capacity with the credential as a Bearer
  // token.
  for (const auto& request : seen) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/v1/capacity");
    EXPECT_EQ(request.header("Authorization"), "Bearer c-1");
  }
}

}  // namespace
}  // namespace qob::scan
