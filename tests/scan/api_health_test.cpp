/*
 * Tests the health check, the strict readers for credit balance and analysis metadata, and the
 * quota, analysis and usage replies built on the scan API client. The health check sends GET
 * /healthz with no credential and reports reachability, the endpoint URL and a message. The
 * replies send the Bearer credential and turn a ScanError code into prefixed text. Each network
 * test queues answers on a FakeHttpServer in the order the calls consume them, then checks the
 * requests the server recorded.
 */
#include "scan/api_health.hpp"

#include <gtest/gtest.h>

#include <string>

#include "scan/scan_commands.hpp"
#include "support/api_test_support.hpp"
#include "support/captured_events.hpp"
#include "support/fake_http_server.hpp"

namespace qob::scan {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::ScopedEnv;
using testing::ScriptedResponse;

// Only the status is set; body and headers keep their defaults.
ScriptedResponse status_only(int status) {
  ScriptedResponse response;
  response.status = status;
  return response;
}

// The message is "HTTP " plus the status. 2xx counts as reachable, while 503 and a 301 do not, and
// the 301 is not followed. A 200 whose body stalls after one byte is still reported as reachable
// rather than as a timeout.
TEST(ApiHealthCheck, ReportsTheStatusAndNeverTheBody) {
  FakeHttpServer server;
  auto connection = testing::connect(server);
  // The reported URL is the resolved health endpoint, not the base URL.
  const std::string health_url = server.url() + "healthz";

  ScriptedResponse moved = status_only(301);
  moved.headers = {{"Location", server.url() + "elsewhere"}};
  ScriptedResponse endless_body = status_only(200);
  endless_body.body = std::string(10'000, 'x');
  endless_body.cut = ScriptedResponse::Cut::stall;
  endless_body.cut_at = 1;
  const std::vector<std::pair<ScriptedResponse, ApiHealth>> cases = {
      {status_only(204), {true, health_url, "HTTP 204"}},
      {status_only(503), {false, health_url, "HTTP 503"}},
      {moved, {false, health_url, "HTTP 301"}},
      {endless_body, {true, health_url, "HTTP 200"}},
  };
  for (const auto& [response, want] : cases) {
    server.push(response);
    EXPECT_EQ(check_api_health(connection), want);
  }
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), cases.size());
  for (const auto& request : seen) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/healthz");
    // The health check never carries a credential.
    EXPECT_EQ(request.header_count("Authorization"), 0u);
  }
}

// When no status arrives, the message names the cause: a 5-second timeout, a reply that is not
// HTTP, or a refused connection. The silent answer was pushed first, so it serves the first call.
TEST(ApiHealthCheck, NamesWhyNoAnswerCame) {
  FakeHttpServer server;
  ScriptedResponse silent;
  silent.never_answer = true;
  server.push(silent);
  ScriptedResponse garbage;
  // A raw reply with no valid status line.
  garbage.raw = "nonsense\r\n\r\n";
  server.push(garbage);
  auto connection = testing::connect(server);
  const std::string health_url = server.url() + "healthz";

  EXPECT_EQ(check_api_health(connection), (ApiHealth{false, health_url, "Connection timed out after 5 seconds"}));
  EXPECT_EQ(check_api_health(connection), (ApiHealth{false, health_url, "API health request failed"}));

  // The endpoint URL is still reported when the connection itself fails.
  const std::string closed = "http://127.0.0.1:" + std::to_string(FakeHttpServer::closed_port()) + "/";
  EXPECT_EQ(check_api_health(testing::connect(closed)),
            (ApiHealth{false, closed + "healthz", "Could not connect to the API endpoint"}));
}

// The remote http URL cannot be built, yet api_server_health still replies successfully, with url
// as null and the build error as the message. The second check shows that a built health result
// writes url as a string.
TEST(ApiHealthCheck, AConnectionThatCannotBeBuiltHasNoUrl) {
  ScopedEnv remote("QOB_API_URL", std::string("http://example.com/"));
  testing::CapturedEvents events;
  app::App app(events, [] { return std::optional<std::filesystem::path>(); });
  auto reply = api_server_health(app);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(std::move(*reply).to_text(),
            R"({"reachable":false,"url":null,"message":"QOB_API_URL requires HTTPS; HTTP is limited to loopback development."})");
  EXPECT_EQ(json::dump(to_json(ApiHealth{true, "http://127.0.0.1:1/healthz", "HTTP 200"})),
            R"({"reachable":true,"url":"http://127.0.0.1:1/healthz","message":"HTTP 200"})");
}

// The value of remaining must be a non-negative integer that fits in 32 bits. reserved may be
// missing, which gives 0, but may not be null. Unknown members are skipped even when nested. A
// repeated member, a fraction, an exponent, negative zero, a string, an array, a bare number or
// anything after the object is refused.
TEST(CreditBalanceReader, SkipsUnknownMembersAndRefusesBadNumbers) {
  struct Case {
    std::string body;
    std::optional<CreditBalance> want;
  };
  // 4294967295 is the largest 32-bit unsigned value and is accepted; 4294967296 is refused. The
  // 35-byte body is the 28-byte object, a NUL and six more bytes, and the explicit length keeps
  // the NUL and what follows inside the string.
  const Case cases[] = {
      {R"({"remaining": 5})", CreditBalance{5, 0}},
      {R"({"remaining": 5, "reserved": 1, "plan": "x"})", CreditBalance{5, 1}},
      {R"({"plan": {"deep": [1]}, "reserved": 2, "remaining": 0})", CreditBalance{0, 2}},
      {R"({"remaining": 4294967295, "reserved": 4294967295})", CreditBalance{4294967295u, 4294967295u}},
      {R"({"remaining": 4294967296})", std::nullopt},
      {R"({"remaining": -1})", std::nullopt},
      {R"({"remaining": 5.0})", std::nullopt},
      {R"({"remaining": 5e0})", std::nullopt},
      {R"({"remaining": "5"})", std::nullopt},
      {R"({"remaining": 5, "reserved": null})", std::nullopt},
      {R"({"remaining": 5, "remaining": 6})", std::nullopt},
      {R"({"reserved": 1})", std::nullopt},
      {R"([5, 1])", std::nullopt},
      {R"(5)", std::nullopt},
      {R"({"remaining": 5} {})", std::nullopt},
      {std::string("{\"remaining\":5,\"reserved\":1}\0<html>", 35), std::nullopt},
      {R"({"remaining": -0})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto read = read_credit_balance(c.body);
    if (c.want) {
      ASSERT_TRUE(read.ok()) << read.error();
      EXPECT_EQ(*read, *c.want);
    } else {
      EXPECT_FALSE(read.ok());
    }
  }
}

// The body must hold exactly the string members model and promptVersion, in any order. An extra,
// missing, repeated or non-string member, an array or null is refused.
TEST(AnalysisMetadataReader, WantsExactlyModelAndPromptVersion) {
  auto read = read_analysis_metadata(R"({"promptVersion": "p-3", "model": "m-1"})");
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, (AnalysisMetadata{"m-1", "p-3"}));
  for (const char* body : {R"({"model": "m", "promptVersion": "p", "extra": 1})", R"({"model": "m"})",
                           R"({"model": "m", "model": "m", "promptVersion": "p"})",
                           R"({"model": "m", "promptVersion": 3})", R"(["m", "p"])", "null"}) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(read_analysis_metadata(body).ok());
  }
}

// quota_reply sends GET /v1/quota and fetch_analysis_settings sends GET /v1/analysis, both with
// the credential. The slow answer comes 500 ms after kShortLimit, so quota_reply's shorter limit
// turns it into api_unavailable.
TEST(QuotaAndAnalysisRequests, ReadTheirRecordWithTheCredentialAndAShortLimit) {
  FakeHttpServer server;
  auto connection = testing::connect(server);
  server.push(ScriptedResponse::json(200, R"({"remaining": 5})"));
  server.push(ScriptedResponse::json(200, R"({"remaining": -1})"));
  server.push(status_only(401));
  ScriptedResponse slow = ScriptedResponse::json(200, R"({"remaining": 5})");
  slow.delay = testing::kShortLimit + 500ms;  // beyond the short limit, within the client's
  server.push(slow);
  server.push(ScriptedResponse::json(200, R"({"model": "m-1", "promptVersion": "p-3"})"));
  server.push(ScriptedResponse::json(200, R"({"model": "m-1", "promptVersion": "p-3", "x": 1})"));

  auto ok = quota_reply(connection, "c-1");
  ASSERT_TRUE(ok.ok()) << ok.error();
  // reserved is missing from the body and appears as 0 in the reply.
  EXPECT_EQ(json::dump(*ok), R"({"remaining":5,"reserved":0})");
  auto negative = quota_reply(connection, "c-1");
  ASSERT_FALSE(negative.ok());
  // Quota failures become text with the ScanError code appended.
  EXPECT_EQ(negative.error(), "Job Scan quota unavailable: invalid_api_response");
  auto unauthorized = quota_reply(connection, "c-1");
  ASSERT_FALSE(unauthorized.ok());
  EXPECT_EQ(unauthorized.error(), "Job Scan quota unavailable: unauthorized");
  auto timed_out = quota_reply(connection, "c-1");
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error(), "Job Scan quota unavailable: api_unavailable");

  auto settings = fetch_analysis_settings(connection, "c-1");
  ASSERT_TRUE(settings.ok()) << settings.error().code;
  EXPECT_EQ(*settings, (AnalysisMetadata{"m-1", "p-3"}));
  auto extra = fetch_analysis_settings(connection, "c-1");
  ASSERT_FALSE(extra.ok());
  // Unlike quota_reply, fetch_analysis_settings returns the ScanError itself rather than text.
  EXPECT_EQ(extra.error(), (ScanError{"invalid_api_response", false}));

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 6u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // The first four requests are the quota calls, the timed-out one included; the last two are
    // analysis calls.
    EXPECT_EQ(seen[i].target, i < 4 ? "/v1/quota" : "/v1/analysis");
    EXPECT_EQ(seen[i].header("Authorization"), "Bearer c-1");
  }
}

// A failed build result is passed straight in, and both replies return its error text as is,
// without their usual prefix.
TEST(QuotaAndUsageReplies, PassAConnectionFailureOnUnchanged) {
  auto broken = build_api_connection("https://api.example.com/?x", testing::quick_settings());
  auto quota = quota_reply(broken, "c");
  ASSERT_FALSE(quota.ok());
  EXPECT_EQ(quota.error(), kApiUrlNeedsHttps);
  auto usage = usage_reply(broken, "c", std::nullopt);
  ASSERT_FALSE(usage.ok());
  EXPECT_EQ(usage.error(), kApiUrlNeedsHttps);
}

// Accepted forms: 36 characters with hyphens, 32 bare hex digits, the hyphenated form in braces,
// or after a lowercase "urn:uuid:". Hex digits may be of either case. Braces or the urn prefix
// without hyphens, an uppercase prefix, a wrong length, a misplaced hyphen, a non-hex digit, a
// leading space or an unbalanced brace are refused.
TEST(UsageCursor, AcceptsTheStandardUuidForms) {
  const std::pair<const char*, bool> cases[] = {
      {"0b8f5c2e-1c1d-4a57-9d0e-2b2f9a1f3c44", true},
      {"0B8F5C2E-1C1D-4A57-9D0E-2B2F9A1F3C44", true},
      {"0b8f5c2e1c1d4a579d0e2b2f9a1f3c44", true},
      {"{0b8f5c2e-1c1d-4a57-9d0e-2b2f9a1f3c44}", true},
      {"urn:uuid:0b8f5c2e-1c1d-4a57-9D0E-2b2f9a1f3c44", true},
      {"00000000-0000-0000-0000-000000000000", true},
      {"abc", false},
      {"", false},
      {"{0b8f5c2e1c1d4a579d0e2b2f9a1f3c44}", false},
      {"urn:uuid:0b8f5c2e1c1d4a579d0e2b2f9a1f3c44", false},
      {"URN:UUID:0b8f5c2e-1c1d-4a57-9d0e-2b2f9a1f3c44", false},
      {"0b8f5c2e-1c1d-4a57-9d0e-2b2f9a1f3c4", false},
      {"0b8f5c2e-1c1d-4a57-9d0e-2b2f9a1f3c44a", false},
      {"0b8f5c2e-1c1d-4a579d0e-2b2f9a1f3c44-", false},
      {"0b8f5c2e-1c1d-4a57-9d0e-2b2f9a1f3g44", false},
      {" 0b8f5c2e-1c1d-4a57-9d0e-2b2f9a1f3c44", false},
      {"{0b8f5c2e-1c1d-4a57-9d0e-2b2f9a1f3c44", false},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(is_uuid_text(text), want) << text;
  }
}

// The cursor is sent as given, braces percent-encoded. A cursor that is not UUID text is refused
// with invalid_input before any request. The body comes back re-serialised with members sorted by
// key.
TEST(UsageRequest, SendsTheCursorUnchangedAndRewritesTheDocument) {
  FakeHttpServer server;
  auto connection = testing::connect(server);
  server.push(ScriptedResponse::json(200, R"({"items": [{"b": 1, "a": 2}], "next": null, "items": 7})"));
  ScriptedResponse slow = ScriptedResponse::json(200, R"([1, "two", {"z": null, "y": 1.5}])");
  slow.delay = testing::kShortLimit + 500ms;  // no short limit here: the client's own limit applies
  server.push(slow);
  server.push(ScriptedResponse::json(200, R"("\u00e9")"));
  server.push(status_only(503));

  auto first = usage_reply(connection, "c-2", std::nullopt);
  ASSERT_TRUE(first.ok()) << first.error();
  // The repeated "items" member keeps its last value, 7, and the array before it is dropped.
  EXPECT_EQ(json::dump(*first), R"({"items":7,"next":null})");

  auto second = usage_reply(connection, "c-2", std::string("0B8F5C2E-1C1D-4A57-9D0E-2B2F9A1F3C44"));
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(json::dump(*second), R"([1,"two",{"y":1.5,"z":null}])");

  auto third = usage_reply(connection, "c-2", std::string("{0b8f5c2e-1c1d-4a57-9d0e-2b2f9a1f3c44}"));
  ASSERT_TRUE(third.ok()) << third.error();
  EXPECT_EQ(json::dump(*third), "\"\xc3\xa9\"");

  auto refused = usage_reply(connection, "c-2", std::string("abc"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Usage unavailable: invalid_input");

  auto failed = usage_reply(connection, "c-2", std::nullopt);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Usage unavailable: api_unavailable");

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 4u);  // the refused cursor sent nothing
  EXPECT_EQ(seen[0].target, "/v1/usage");
  EXPECT_EQ(seen[1].target, "/v1/usage?cursor=0B8F5C2E-1C1D-4A57-9D0E-2B2F9A1F3C44");
  EXPECT_EQ(seen[2].target, "/v1/usage?cursor=%7B0b8f5c2e-1c1d-4a57-9d0e-2b2f9a1f3c44%7D");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer c-2");
}

}  // namespace
}  // namespace qob::scan
