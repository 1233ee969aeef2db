/*
 * Tests request_cover_letter and cover_letter_policy_reply against a local scripted HTTP server
 * that answers queued responses in order and records every request it receives. A POST/GET pair
 * checks the wire form of both kinds of letter request, and a table of cases maps each answer to a
 * letter or a ScanError. Each of those cases also checks that exactly one request went out and no
 * retry backoff was left for the key. The policy tests check which policy bodies are passed on
 * unchanged and that every other answer fails with the single text kCoverLetterPolicyUnavailable.
 */
#include "scan/cover_letter_requests.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

#include <string>
#include <vector>

#include "letters/letter_fixtures.hpp"
#include "support/api_test_support.hpp"
#include "support/fake_http_server.hpp"

namespace qob::scan {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::ScriptedResponse;

constexpr char kKey[] = "3f2b8c1e-5d4a-4e7b-9c0d-1a2b3c4d5e6f";
// The four keys of a letter answer; every successful case is checked against its text "Dear
// team,".
const std::string kLetterBody =
    R"({"text":"Dear team,","model":"m","configuredModel":"c","promptVersion":"cover-letter-v1"})";

TEST(RequestCoverLetter, PostsTheGivenBodyOnceUnderTheKeyAndGetsByTheKeyWithoutIt) {
  FakeHttpServer server;
  // Two responses are queued, one for each of the two calls below, in call order.
  server.push({ScriptedResponse::json(200, kLetterBody), ScriptedResponse::json(200, kLetterBody)});
  // The base URL ends in "api/", and the targets asserted below start with "/api/v1/", so request
  // paths are appended to the base path.
  auto connection = testing::connect(server.url() + "api/");
  const std::string body = *serialize_review_pair(letters::testing::grounded_pair());

  // A body makes the call a POST carrying that body; std::nullopt makes it a GET for the letter
  // already stored under the key.
  auto posted = request_cover_letter(connection, "cred", kKey, body);
  auto fetched = request_cover_letter(connection, "cred", kKey, std::nullopt);
  ASSERT_TRUE(posted);
  ASSERT_TRUE(fetched);
  EXPECT_EQ(*posted, (CoverLetterResult{"Dear team,", "m", "c", "cover-letter-v1"}));
  EXPECT_EQ(*fetched, *posted);

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/v1/cover-letters");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer cred");
  EXPECT_EQ(requests[0].header("Idempotency-Key"), kKey);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body, body);

  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].target, std::string("/api/v1/cover-letters/") + kKey);
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer cred");
  // The GET carries neither the idempotency key nor a content type, and it has no body.
  EXPECT_EQ(requests[1].header_count("Idempotency-Key"), 0u);
  EXPECT_EQ(requests[1].header_count("Content-Type"), 0u);
  EXPECT_EQ(requests[1].body, "");
}

struct AnswerCase {
  const char* name;
  std::function<ScriptedResponse()> response;  // made when the case runs: some are megabytes
  std::optional<ScanError> expected;           // none: the letter of kLetterBody
};
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class LetterAnswer : public ::testing::TestWithParam<AnswerCase> {};

// A good letter is queued behind the scripted answer, so any second attempt would show up as a
// request count of 2.
TEST_P(LetterAnswer, MapsEveryAnswerOfOneSendAndNeverSendsAgain) {
  FakeHttpServer server;
  server.push(GetParam().response());
  server.push(ScriptedResponse::json(200, kLetterBody));  // what a second attempt would get
  auto connection = testing::connect(server);
  auto answer = request_cover_letter(connection, "cred", kKey, "{}");
  if (GetParam().expected) {
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), *GetParam().expected);
  } else {
    ASSERT_TRUE(answer) << answer.error().code;
    EXPECT_EQ(answer->text, "Dear team,");
  }
  EXPECT_EQ(server.request_count(), 1u);
  // Even the retryable answers, such as busy with Retry-After, leave no backoff entry for the key
  // after this single send.
  EXPECT_FALSE(connection.retry_backoff->find(kKey));
}

// The response is built only when the case runs; retry_after adds a "Retry-After: 1" header.
std::function<ScriptedResponse()> answer(int status, std::string body, bool retry_after = false) {
  return [=] {
    ScriptedResponse response = ScriptedResponse::json(status, body);
    if (retry_after) response.headers.push_back({"Retry-After", "1"});
    return response;
  };
}

// A letter body made exactly `size` bytes long with white space after the value.
std::function<ScriptedResponse()> padded_letter(std::size_t size) {
  return [=] {
    std::string body = kLetterBody;
    // Padding with spaces after the closing brace keeps the JSON valid. At kMaxResponseBytes the
    // letter is accepted; one byte more gives invalid_api_response.
    body.resize(size, ' ');
    return ScriptedResponse::json(200, body);
  };
}

// A 201 is taken like 200. A U+3000 ideographic space counts as blank text, and a fifth key or an
// error body under 200 is invalid_api_response. A known error code keeps its own retryable flag,
// while an unknown code becomes invalid_api_response. Empty or HTML bodies map by status: 503
// gives retryable api_unavailable, 401 gives unauthorized, and 429 gives api_unavailable that is
// not retryable.
INSTANTIATE_TEST_SUITE_P(
    Cases, LetterAnswer,
    ::testing::Values(
        AnswerCase{"letter", answer(201, kLetterBody), std::nullopt},
        AnswerCase{"letter_padded_to_the_cap", padded_letter(kMaxResponseBytes), std::nullopt},
        AnswerCase{"letter_one_byte_past_the_cap", padded_letter(kMaxResponseBytes + 1),
                   ScanError{"invalid_api_response", false}},
        AnswerCase{"prompt_version_2",
                   answer(200, R"({"text":"T","model":"m","configuredModel":"c","promptVersion":"cover-letter-v2"})"),
                   ScanError{"invalid_output", false}},
        AnswerCase{"blank_text",
                   answer(200,
                          R"({"text":"\u3000","model":"m","configuredModel":"c","promptVersion":"cover-letter-v1"})"),
                   ScanError{"invalid_output", false}},
        AnswerCase{"fifth_key",
                   answer(200, R"({"text":"T","model":"m","configuredModel":"c",)"
                               R"("promptVersion":"cover-letter-v1","credits":1})"),
                   ScanError{"invalid_api_response", false}},
        AnswerCase{"body_null", answer(200, "null"), ScanError{"invalid_api_response", false}},
        AnswerCase{"error_body_with_200", answer(200, R"({"code":"busy","retryable":true})"),
                   ScanError{"invalid_api_response", false}},
        AnswerCase{"idempotency_conflict", answer(409, R"({"code":"idempotency_conflict","retryable":false})"),
                   ScanError{"idempotency_conflict", false}},
        AnswerCase{"busy_with_retry_after", answer(503, R"({"code":"busy","retryable":true})", true),
                   ScanError{"busy", true}},
        AnswerCase{"unknown_code", answer(404, R"({"code":"gone","retryable":true})"),
                   ScanError{"invalid_api_response", false}},
        AnswerCase{"503_empty", answer(503, "", true), ScanError{"api_unavailable", true}},
        AnswerCase{"401_html", answer(401, "<html>Sign in</html>"), ScanError{"unauthorized", false}},
        AnswerCase{"429_empty", answer(429, ""), ScanError{"api_unavailable", false}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RequestCoverLetter, ALostAnswerIsUnavailableAndRetryableAfterOneSend) {
  FakeHttpServer server;
  ScriptedResponse cut = ScriptedResponse::json(200, kLetterBody);
  cut.cut = ScriptedResponse::Cut::close;
  // The connection is closed after 10 bytes of the answer, so the client sees a truncated
  // response.
  cut.cut_at = 10;
  server.push(cut);
  ScriptedResponse silent;
  // This response is never sent, so only a client-side limit can end the second call.
  silent.never_answer = true;
  server.push(silent);

  auto connection = testing::connect(server);
  auto cut_short = request_cover_letter(connection, "cred", kKey, "{}");
  ASSERT_FALSE(cut_short);
  EXPECT_EQ(cut_short.error(), (ScanError{"api_unavailable", true}));

  // The client's total limit, shortened, bounds a request that has no limit of its own.
  auto settings = testing::quick_settings();
  settings.client.total_timeout = 300ms;
  auto short_limit = build_api_connection(server.url(), settings);
  ASSERT_TRUE(short_limit);
  auto no_answer = request_cover_letter(*short_limit, "cred", kKey, "{}");
  ASSERT_FALSE(no_answer);
  EXPECT_EQ(no_answer.error(), (ScanError{"api_unavailable", true}));
  // Each of the two calls reached the server exactly once; neither was sent again.
  EXPECT_EQ(server.request_count(), 2u);

  // closed_port gives a port with no listener, so the connection is refused before any HTTP
  // exchange.
  auto nobody = testing::connect("http://127.0.0.1:" + std::to_string(FakeHttpServer::closed_port()) + "/");
  auto refused = request_cover_letter(nobody, "cred", kKey, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (ScanError{"api_unavailable", true}));
  // A credential that cannot go out as a header value is refused before sending.
  auto bad_header = request_cover_letter(connection, "cred\r\nX: 1", kKey, std::nullopt);
  ASSERT_FALSE(bad_header);
  EXPECT_EQ(bad_header.error(), (ScanError{"api_unavailable", true}));
  // The count is still 2: neither the refused call nor the bad-header call reached this server.
  EXPECT_EQ(server.request_count(), 2u);
}

// ---- the policy ----

struct PolicyCase {
  const char* name;
  ScriptedResponse response;
  std::optional<std::string> reply;  // the reply as JSON text; none: the failure text
};
void PrintTo(const PolicyCase& c, std::ostream* os) { *os << c.name; }

class PolicyReply : public ::testing::TestWithParam<PolicyCase> {};

// Every case sends exactly one GET to /api/v1/cover-letters/policy with the bearer credential.
TEST_P(PolicyReply, PassesAUsablePolicyOnAsReceivedAndFailsEverythingElseWithOneText) {
  FakeHttpServer server;
  server.push(GetParam().response);
  auto reply = cover_letter_policy_reply(testing::connect(server.url() + "api/"), "cred");
  if (GetParam().reply) {
    ASSERT_TRUE(reply) << reply.error();
    // The reply is compared as dumped JSON. In cost_1, the input puts creditCost first, yet the
    // reply lists model first and keeps the spaces in " m ".
    EXPECT_EQ(json::dump(*reply), *GetParam().reply);
  } else {
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), kCoverLetterPolicyUnavailable);
  }
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/v1/cover-letters/policy");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer cred");
}

PolicyCase policy(const char* name, const std::string& body, std::optional<std::string> reply) {
  return {name, ScriptedResponse::json(200, body), std::move(reply)};
}

// The policy answer is held back by delay before it is sent.
ScriptedResponse late(std::chrono::milliseconds delay) {
  ScriptedResponse response = ScriptedResponse::json(200, R"({"model":"m","creditCost":1})");
  response.delay = delay;
  return response;
}

// Only creditCost 1 and 9 pass, and only as plain integers, so 1.0 and 1e0 fail. A model of only
// spaces fails, unknown keys are dropped even when they repeat, a repeated model fails, and a
// literal null passes on as "null". An answer within a quarter of kShortLimit passes; one sent 500
// ms after the limit fails.
INSTANTIATE_TEST_SUITE_P(
    Cases, PolicyReply,
    ::testing::Values(
        policy("cost_1", R"({"creditCost":1,"model":" m "})", R"({"model":" m ","creditCost":1})"),
        policy("cost_9", R"({"model":"m","creditCost":9})", R"({"model":"m","creditCost":9})"),
        policy("cost_0", R"({"model":"m","creditCost":0})", std::nullopt),
        policy("cost_2", R"({"model":"m","creditCost":2})", std::nullopt),
        policy("cost_8", R"({"model":"m","creditCost":8})", std::nullopt),
        policy("cost_10", R"({"model":"m","creditCost":10})", std::nullopt),
        policy("cost_minus_1", R"({"model":"m","creditCost":-1})", std::nullopt),
        policy("cost_2_to_31", R"({"model":"m","creditCost":2147483648})", std::nullopt),
        policy("cost_1_0", R"({"model":"m","creditCost":1.0})", std::nullopt),
        policy("cost_1e0", R"({"model":"m","creditCost":1e0})", std::nullopt),
        policy("model_of_spaces", R"({"model":"  ","creditCost":1})", std::nullopt),
        policy("extra_keys", R"({"model":"m","x":{"y":1,"y":2},"x":[],"creditCost":9})",
               R"({"model":"m","creditCost":9})"),
        policy("repeated_model", R"({"model":"m","creditCost":9,"model":"n"})", std::nullopt),
        policy("null", " null ", "null"),
        PolicyCase{"error_status", ScriptedResponse::json(503, R"({"code":"busy","retryable":true})"), std::nullopt},
        PolicyCase{"answer_within_the_limit", late(testing::kShortLimit / 4), R"({"model":"m","creditCost":1})"},
        PolicyCase{"answer_past_the_limit", late(testing::kShortLimit + 500ms), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// A plain-http URL makes build_api_connection fail, and the policy reply passes that text on
// without any request.
TEST(PolicyReplyConnection, PassesTheConnectionTextOnAndSendsNothing) {
  auto refused = build_api_connection("http://qob-scan.example/", testing::quick_settings());
  auto reply = cover_letter_policy_reply(refused, "cred");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), kApiUrlNeedsHttps);
}

}  // namespace
}  // namespace qob::scan
