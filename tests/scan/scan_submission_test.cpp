/*
 * These tests check `submit_scan` and `poll_scan` against a scripted fake HTTP server and a fake
 * clock that records each sleep. Submission POSTs the serialized input under an idempotency key
 * and retries retryable failures with the same bytes. It waits in slices of at most 100 ms so a
 * stop flag can end it, and writes the latest back-off per key into the connection's
 * `retry_backoff` record, which copies of the connection share. Polling sends one GET per call,
 * with no retry, no wait and no back-off entry. Each `Fixture` is new, so request counts and
 * elapsed time start at zero.
 */
#include "scan/scan_submission.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "records/scan_validation.hpp"
#include "support/api_test_support.hpp"
#include "support/fake_http_server.hpp"

namespace qob::scan {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeHttpServer;
using testing::ScriptedResponse;

// Serves both as the Idempotency-Key header of submissions and as the path segment of polls.
constexpr std::string_view kKey = "0b8f5c2e-1c1d-4a57-9d0e-2b2f9a1f3c44";

// A score of 84 with "strong_match" passes the result checks; one test breaks that pairing by
// lowering the score.
ScanResult valid_result() {
  ScanResult result;
  result.prompt_version = "p-3";
  result.review.schema_version = 2;
  result.review.evidence = {{"Builds services", "build services", "built three services", "cv"}};
  result.review.score = 84;
  result.review.summary = "A close match.";
  result.review.key_requirements = {"C++"};
  result.review.matches = {"C++"};
  result.match_level = "strong_match";
  result.model = "m-1";
  return result;
}

ScriptedResponse result_answer(const ScanResult& result) {
  return ScriptedResponse::json(200, serialize_scan_result(result));
}

// A 503 "busy" answer, retryable unless told otherwise, with an optional Retry-After header.
ScriptedResponse busy(std::optional<std::string> retry_after = std::nullopt, bool retryable = true) {
  auto response = ScriptedResponse::json(503, std::string(R"({"code": "busy", "retryable": )") +
                                                  (retryable ? "true" : "false") + "}");
  if (retry_after) response.headers.emplace_back("Retry-After", *retry_after);
  return response;
}

ScanInput small_input() { return {"CV text", "", "Job description", ReviewLanguage::en}; }

// `server` and `clock` are declared before `connection` so both exist when `connect` runs.
struct Fixture {
  FakeHttpServer server;
  FakeClock clock;
  ApiConnection connection = testing::connect(server, &clock);
  std::atomic<bool> stop{false};

  ApiResult<ScanResult> submit(const ScanInput& input = small_input()) {
    return submit_scan("cred-1", kKey, connection, input, stop);
  }
  // Empty when no back-off was recorded for `kKey`.
  std::optional<std::chrono::nanoseconds> backoff() const { return connection.retry_backoff->find(kKey); }
};

// The stop is seen before any request, so the error is non-retryable, nothing is sent and no
// back-off is written.
TEST(SubmitScan, AStopBeforeTheCallSendsNothing) {
  Fixture f;
  f.stop = true;
  auto result = f.submit();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), (ScanError{"stopped", false}));
  EXPECT_EQ(f.server.request_count(), 0u);
  EXPECT_FALSE(f.backoff().has_value());
}

// Nobody reads the back-off of a connection made without its record; the retry
// still waits it.
TEST(SubmitScan, RetriesOnAConnectionWithoutABackoffRecord) {
  Fixture f;
  // Drops the shared record; the retry below must still wait its 500 ms default.
  f.connection.retry_backoff.reset();
  f.server.push({busy(), result_answer(valid_result())});
  auto result = f.submit();
  ASSERT_TRUE(result.ok()) << result.error().code;
  EXPECT_EQ(f.server.request_count(), 2u);
  EXPECT_EQ(f.clock.elapsed(), 500ms);
}

TEST(SubmitScan, RefusesABodyOverItsLimitBeforeSending) {
  Fixture f;
  // The serialized size of the unpadded input; padding the CV with 'c', which needs no escaping,
  // grows the body byte for byte, so `size - frame` extra characters give exactly `size`.
  const std::size_t frame = serialize_scan_input(small_input()).size();
  auto input_of_size = [&](std::size_t size) {
    ScanInput input = small_input();
    input.cv += std::string(size - frame, 'c');
    EXPECT_EQ(serialize_scan_input(input).size(), size);
    return input;
  };
  // One byte over the limit is refused as non-retryable invalid input, and nothing reaches the
  // server.
  auto over = f.submit(input_of_size(kMaxScanRequestBytes + 1));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), (ScanError{"invalid_input", false}));
  EXPECT_EQ(f.server.request_count(), 0u);

  ScanInput not_utf8 = small_input();
  // A lone 0xE9 byte is not valid UTF-8, so the input cannot be written and is refused before
  // sending.
  not_utf8.jd = "caf\xe9";
  auto unwritable = f.submit(not_utf8);
  ASSERT_FALSE(unwritable.ok());
  EXPECT_EQ(unwritable.error(), (ScanError{"invalid_input", false}));
  EXPECT_EQ(f.server.request_count(), 0u);

  f.server.push(result_answer(valid_result()));
  // Exactly at the limit, the body is sent and must arrive unchanged.
  const ScanInput at_limit = input_of_size(kMaxScanRequestBytes);
  auto sent = f.submit(at_limit);
  ASSERT_TRUE(sent.ok()) << sent.error().code;
  ASSERT_EQ(f.server.request_count(), 1u);
  EXPECT_EQ(f.server.requests()[0].body, serialize_scan_input(at_limit));
}

TEST(SubmitScan, RetriesRetryableFailuresWithTheSameKeyAndBytes) {
  Fixture f;
  // Three busy answers give waits of 500 then 1,000 ms; the third failure comes back without a
  // further wait, and the record then holds 1,500 ms.
  f.server.push({busy(), busy(), busy()});
  auto result = f.submit();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), (ScanError{"busy", true}));
  EXPECT_EQ(f.clock.elapsed(), 1500ms);  // 500 ms after the first, 1,000 ms after the second
  // Each recorded sleep stays within one 100 ms slice, which is what lets a stop interrupt a long
  // wait.
  for (auto slice : f.clock.sleeps()) EXPECT_LE(slice, 100ms);
  EXPECT_EQ(f.backoff(), std::chrono::nanoseconds(1500ms));

  const auto seen = f.server.requests();
  ASSERT_EQ(seen.size(), 3u);
  const std::string body = serialize_scan_input(small_input());
  for (const auto& request : seen) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/v1/scans");
    EXPECT_EQ(request.body, body);
    EXPECT_EQ(request.header("Idempotency-Key"), std::string(kKey));
    EXPECT_EQ(request.header("Authorization"), "Bearer cred-1");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
  }
}

// Retry-After overrides the default schedule. Seconds are taken as given, and zero waits 1 s. A
// date waits its distance from the fake wall clock (90.5 s here). A far-off date is held to 600 s,
// a past date waits 1 s like zero, and an unreadable value falls back to the 500 ms default.
TEST(SubmitScan, WaitsWhatRetryAfterSaysWhateverTheAttempt) {
  struct Case {
    const char* name;
    std::string retry_after;
    std::chrono::milliseconds wait;
  };
  // The fake wall clock stands at 12:00:00.5 on 2024-05-01.
  const Case cases[] = {
      {"seconds", "3", 3s},
      {"zero", "0", 1s},
      {"HTTP date", "Wed, 01 May 2024 12:01:31 GMT", 90500ms},
      {"HTTP date in year 9999", "Fri, 31 Dec 9999 23:59:59 GMT", 600s},
      {"HTTP date in year 997", "Mon, 06 Nov 0997 08:49:37 GMT", 1s},
      {"malformed", "soon", 500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // A 429 answer marked retryable, so the second scripted answer is requested.
    auto limited = ScriptedResponse::json(429, R"({"code": "rate_limit", "retryable": true})");
    limited.headers.emplace_back("Retry-After", c.retry_after);
    f.server.push({limited, result_answer(valid_result())});
    auto result = f.submit();
    ASSERT_TRUE(result.ok()) << result.error().code;
    EXPECT_EQ(*result, valid_result());
    EXPECT_EQ(f.clock.elapsed(), c.wait);
    EXPECT_EQ(f.server.request_count(), 2u);
    // The answer of the second attempt had no Retry-After: its own default stands.
    EXPECT_EQ(f.backoff(), std::chrono::nanoseconds(1000ms));
  }
}

TEST(SubmitScan, ReturnsAtOnceWhenTheFailureIsFinal) {
  {
    Fixture f;
    // A non-retryable busy returns after one request with no wait, yet its Retry-After of 3 s is
    // still written to the record.
    f.server.push(busy("3", /*retryable=*/false));
    auto result = f.submit();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), (ScanError{"busy", false}));
    EXPECT_EQ(f.server.request_count(), 1u);
    EXPECT_EQ(f.clock.elapsed(), 0ms);
    EXPECT_EQ(f.backoff(), std::chrono::nanoseconds(3s));
  }
  {
    Fixture f;
    ScanResult wrong_band = valid_result();
    wrong_band.review.score = 50;  // "strong_match" no longer fits the score
    // The mismatched result is final as `invalid_api_response`; the valid second answer is never
    // requested.
    f.server.push({result_answer(wrong_band), result_answer(valid_result())});
    auto result = f.submit();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), (ScanError{"invalid_api_response", false}));
    EXPECT_EQ(f.server.request_count(), 1u);
    EXPECT_EQ(f.backoff(), std::chrono::nanoseconds(500ms));
  }
  {
    Fixture f;
    // A 401 with an empty body still maps to "unauthorized" and is not retried.
    f.server.push(ScriptedResponse::json(401, ""));
    auto result = f.submit();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), (ScanError{"unauthorized", false}));
    EXPECT_EQ(f.server.request_count(), 1u);
  }
}

TEST(SubmitScan, KeepsTryingWhenNoAnswerComesAtAll) {
  FakeClock clock;
  // A port with nothing listening gives no answer at all; that counts as retryable
  // `api_unavailable` and follows the same 500 plus 1,000 ms schedule as busy answers.
  auto connection = testing::connect("http://127.0.0.1:" + std::to_string(FakeHttpServer::closed_port()) + "/", &clock);
  std::atomic<bool> stop{false};
  auto result = submit_scan("cred", kKey, connection, small_input(), stop);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), (ScanError{"api_unavailable", true}));
  EXPECT_EQ(clock.elapsed(), 1500ms);
  EXPECT_EQ(connection.retry_backoff->find(kKey), std::chrono::nanoseconds(1500ms));
}

TEST(SubmitScan, AStopDuringALongWaitEndsItWithinOneSlice) {
  Fixture f;
  f.server.push({busy("600"), result_answer(valid_result())});
  std::chrono::milliseconds stopped_at{-1};
  // The hook fires on each fake sleep; the -1 sentinel makes it set `stop` once, at the first
  // slice at or past 42 s into the 600 s wait.
  f.clock.on_sleep = [&](std::chrono::milliseconds elapsed) {
    if (stopped_at.count() < 0 && elapsed >= 42'000ms) {
      f.stop = true;
      stopped_at = elapsed;
    }
  };
  auto result = f.submit();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), (ScanError{"stopped", false}));
  EXPECT_EQ(f.server.request_count(), 1u);
  // The wait must end within one 100 ms slice of the stop, with no second request and the 600 s
  // back-off left recorded.
  EXPECT_LE(f.clock.elapsed() - stopped_at, 100ms);
  EXPECT_EQ(f.backoff(), std::chrono::nanoseconds(600s));
}

// Four threads submit different keys through copies of one connection. Each key's 500 ms entry is
// then found through the original, which shows the copies write to a shared record.
TEST(SubmitScan, CallsForDifferentKeysShareOneConnection) {
  FakeHttpServer server;
  ApiConnection connection = testing::connect(server);
  const std::vector<std::string> keys = {"k-1", "k-2", "k-3", "k-4"};
  for (std::size_t i = 0; i < keys.size(); ++i) server.push(result_answer(valid_result()));
  std::vector<std::thread> workers;
  std::atomic<int> succeeded{0};
  std::atomic<bool> stop{false};
  for (const auto& key : keys) {
    workers.emplace_back([&, key] {
      ApiConnection copy = connection;  // workers hold copies of the run's connection
      if (submit_scan("cred", key, copy, small_input(), stop)) ++succeeded;
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(succeeded.load(), 4);
  for (const auto& key : keys) EXPECT_EQ(connection.retry_backoff->find(key), std::chrono::nanoseconds(500ms));
}

TEST(PollScan, AsksOnceAndChecksTheResult) {
  Fixture f;
  // Four answers are scripted for four polls, consumed in order: not found, retryable busy, a
  // result whose blank model fails its check, then a valid result.
  f.server.push(ScriptedResponse::json(404, R"({"code": "operation_not_found", "retryable": false})"));
  f.server.push(busy());
  ScanResult wrong = valid_result();
  wrong.model = " ";
  f.server.push(result_answer(wrong));
  f.server.push(result_answer(valid_result()));

  auto unknown = poll_scan("cred-1", kKey, f.connection);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), (ScanError{"operation_not_found", false}));
  auto retryable = poll_scan("cred-1", kKey, f.connection);
  ASSERT_FALSE(retryable.ok());
  EXPECT_EQ(retryable.error(), (ScanError{"busy", true}));
  auto invalid = poll_scan("cred-1", kKey, f.connection);
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error(), (ScanError{"invalid_api_response", false}));
  auto found = poll_scan("cred-1", kKey, f.connection);
  ASSERT_TRUE(found.ok()) << found.error().code;
  EXPECT_EQ(*found, valid_result());

  // Polls never wait or write a back-off entry, and none of them sends an Idempotency-Key header.
  EXPECT_EQ(f.clock.elapsed(), 0ms);
  EXPECT_FALSE(f.backoff().has_value());
  const auto seen = f.server.requests();
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& request : seen) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/v1/scans/" + std::string(kKey));
    EXPECT_EQ(request.header("Authorization"), "Bearer cred-1");
    EXPECT_EQ(request.header_count("Idempotency-Key"), 0u);
  }
}

// The largest result that passes its checks, written with plain text, must arrive.
TEST(PollScan, ReceivesTheLargestValidResult) {
  // Every field is filled to its maximum. The result must still pass its checks and serialize to
  // more than 131,072 bytes, so the poll must accept a body of that size.
  ScanResult largest = valid_result();
  const Evidence item{std::string(kMaxClaimBytes, 'c'), std::string(kMaxQuoteBytes, 'j'),
                      std::string(kMaxQuoteBytes, 'q'), "supplemental"};
  largest.review.evidence.assign(kMaxEvidenceItems, item);
  largest.review.constraint_conflicts.assign(kMaxEvidenceItems, item);
  largest.review.summary = std::string(kMaxSummaryBytes, 's');
  for (auto* list : {&largest.review.key_requirements, &largest.review.matches, &largest.review.gaps,
                     &largest.review.unknowns}) {
    list->assign(kMaxListEntries, std::string(kMaxListEntryBytes, 'e'));
  }
  largest.model = std::string(kMaxModelBytes, 'm');
  ASSERT_FALSE(find_scan_result_error(largest).has_value());
  ASSERT_GT(serialize_scan_result(largest).size(), 131'072u);

  Fixture f;
  f.server.push(result_answer(largest));
  auto found = poll_scan("cred-1", kKey, f.connection);
  ASSERT_TRUE(found.ok()) << found.error().code;
  EXPECT_EQ(*found, largest);
}

}  // namespace
}  // namespace qob::scan
