/*
 * Tests the scan API client against fixed inputs and a scripted local HTTP server. The areas
 * covered are URL checks when a connection is built, the environment fallback, endpoint joining,
 * mapping status and body to a record or a ScanError, the response size cap, the credential
 * header, and Retry-After parsing. Most tests build a connection with testing::quick_settings or
 * testing::connect, queue ScriptedResponse answers with push, and call the client, which takes
 * those answers in push order. Assertions check both the returned value or error and what the
 * server recorded: request count, target and headers.
 */
#include "scan/api_client.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "records/scan_validation.hpp"
#include "scan/api_health.hpp"
#include "support/api_test_support.hpp"
#include "support/fake_http_server.hpp"

namespace qob::scan {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::ScopedEnv;
using testing::ScriptedResponse;

// Every refused URL in the table expects one of these two texts. A URL that parses but is not
// allowed gets the first. One that cannot be read as an absolute URL gets the second.
constexpr std::string_view kNeedsHttps = kApiUrlNeedsHttps;
constexpr std::string_view kNotAbsolute = kApiUrlNotAbsolute;

TEST(BuildApiConnection, AcceptsHttpsAndLoopbackHttpOnly) {
  struct Case {
    std::string input;
    std::string want;  // the base URL, or the failure text
  };
  const std::vector<Case> cases = {
      {"http://localhost:8787", "http://localhost:8787/"},
      {"http://127.0.0.2/x", "http://127.0.0.2/x/"},
      {"http://127.1", "http://127.0.0.1/"},
      {"http://0x7f.1:9/", "http://127.0.0.1:9/"},
      {"http://[::1]", "http://[::1]/"},
      {"http://[0:0:0:0:0:0:0:1]:80/a/b", "http://[::1]/a/b/"},
      {"HTTP://LocalHost/", "http://localhost/"},
      {"https://api.example.com/api", "https://api.example.com/api/"},
      {"https://api.example.com:443", "https://api.example.com/"},
      {"  https://api.example.com/v/  ", "https://api.example.com/v/"},
      {"http://localhost.", std::string(kNeedsHttps)},
      {"http://[::ffff:127.0.0.1]", std::string(kNeedsHttps)},
      {"http://128.0.0.1", std::string(kNeedsHttps)},
      {"http://example.com", std::string(kNeedsHttps)},
      {"http://localhost.example.com", std::string(kNeedsHttps)},
      {"https://api.example.com/?", std::string(kNeedsHttps)},
      {"https://api.example.com/?a=1", std::string(kNeedsHttps)},
      {"https://api.example.com/#", std::string(kNeedsHttps)},
      {"https://api.example.com/#top", std::string(kNeedsHttps)},
      {"https://user@api.example.com", std::string(kNeedsHttps)},
      {"https://:secret@api.example.com", std::string(kNeedsHttps)},
      {"http://user:pw@localhost/", std::string(kNeedsHttps)},
      {"ws://localhost/", std::string(kNeedsHttps)},
      {"ftp://localhost/", std::string(kNeedsHttps)},
      {"file:///tmp/api", std::string(kNeedsHttps)},
      {"mailto:api@example.com", std::string(kNeedsHttps)},
      {"", std::string(kNotAbsolute)},
      {"   ", std::string(kNotAbsolute)},
      {"/v1/", std::string(kNotAbsolute)},
      {"api.example.com", std::string(kNotAbsolute)},
      {"https://", std::string(kNotAbsolute)},
      {"http://[::1", std::string(kNotAbsolute)},
      {"https://api.example.com:99999/", std::string(kNotAbsolute)},
      {"https://api.example\xff.com/", std::string(kNotAbsolute)},
  };
  // A port out of range, such as 99999, counts as not absolute rather than as an HTTP problem.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto built = build_api_connection(c.input, testing::quick_settings());
    if (built) {
      EXPECT_EQ(built->base_url.href(), c.want);
      // Every accepted URL must also carry an attempt limit of 3 and a retry_backoff with no entry
      // for an arbitrary key. This shows that normalising the URL leaves the other settings alone.
      EXPECT_EQ(built->attempt_limit, 3u);
      EXPECT_FALSE(built->retry_backoff->find("any").has_value());
    } else {
      EXPECT_EQ(built.error(), c.want);
    }
  }
}

// Each case sits in its own block, so its ScopedEnv ends before the next one begins. A set but
// empty QOB_API_URL is validated like any value and fails; it does not fall back.
TEST(OpenApiConnection, FallsBackToTheMakersServiceOnlyWhenUnsetOrNotUtf8) {
  {
    ScopedEnv unset("QOB_API_URL", std::nullopt);
    auto connection = open_api_connection(testing::quick_settings());
    ASSERT_TRUE(connection.ok());
    EXPECT_EQ(connection->base_url.href(), kDefaultApiUrl);
  }
  {
    // The loopback URL here would be accepted on its own. The fallback therefore happens only
    // because the value is not valid UTF-8.
    ScopedEnv not_utf8("QOB_API_URL", std::string("http://127.0.0.1/\xc3("));
    auto connection = open_api_connection(testing::quick_settings());
    ASSERT_TRUE(connection.ok());
    EXPECT_EQ(connection->base_url.href(), kDefaultApiUrl);
  }
  {
    ScopedEnv empty("QOB_API_URL", std::string());
    auto connection = open_api_connection(testing::quick_settings());
    ASSERT_FALSE(connection.ok());
    EXPECT_EQ(connection.error(), kNotAbsolute);
  }
  {
    ScopedEnv local("QOB_API_URL", std::string("http://127.0.0.1:8787/base"));
    auto connection = open_api_connection(testing::quick_settings());
    ASSERT_TRUE(connection.ok());
    EXPECT_EQ(connection->base_url.href(), "http://127.0.0.1:8787/base/");
  }
}

// The base was stored as "/api/" with a trailing slash. Because of that, relative paths such as
// "healthz" resolve to /api/healthz instead of replacing the "api" segment.
TEST(ResolveEndpoint, JoinsRelativePathsBelowTheBasePath) {
  auto connection = testing::connect("https://api.example.com/api");
  auto scans = resolve_endpoint(connection, "v1/scans/0b8f5c2e-1c1d-4a57-9d0e-2b2f9a1f3c44");
  ASSERT_TRUE(scans.ok());
  EXPECT_EQ(scans->href(), "https://api.example.com/api/v1/scans/0b8f5c2e-1c1d-4a57-9d0e-2b2f9a1f3c44");
  auto health = resolve_endpoint(connection, "healthz");
  ASSERT_TRUE(health.ok());
  EXPECT_EQ(health->href(), "https://api.example.com/api/healthz");
}

// What one scripted answer becomes, read as "any JSON value".
struct MappingCase {
  // Given to SCOPED_TRACE so that a failing expectation names its case.
  const char* name;
  // The answer the fake server gives to this case's single request.
  ScriptedResponse response;
  std::optional<ScanError> want;  // none: the body is accepted
};

// Only status, body and chunked are set; the other fields keep their defaults. Callers add
// headers, cuts or never_answer afterwards.
ScriptedResponse answer(int status, std::string body, bool chunked = false) {
  ScriptedResponse response;
  response.status = status;
  response.body = std::move(body);
  response.chunked = chunked;
  return response;
}

// A JSON string literal that is exactly `size` bytes long.
std::string json_text_of_size(std::size_t size) { return "\"" + std::string(size - 2, 'a') + "\""; }

TEST(ReadApiResponse, MapsStatusAndBodyToTheRecordOrAScanError) {
  auto html = answer(401, "<html><body>Sign in</body></html>");
  html.headers = {{"Content-Type", "text/html"}};
  auto redirect = answer(301, "");
  redirect.headers = {{"Location", "https://elsewhere.example/"}};
  // A 5000-byte body whose connection is closed at cut_at, 1000, so the body arrives incomplete.
  auto cut = answer(200, json_text_of_size(5000));
  cut.cut = ScriptedResponse::Cut::close;
  cut.cut_at = 1000;
  auto silent = answer(200, "{}");
  // The request is accepted but no reply is ever sent, so only the request timeout can end the
  // read.
  silent.never_answer = true;

  // The rules these cases pin down: a 2xx body is accepted as any JSON value, even one shaped like
  // an error. A non-2xx error body must hold exactly code and retryable, with retryable a boolean,
  // as an object or a two-element array. A known code is returned as given; an unknown or
  // differently cased code becomes invalid_api_response. Any other non-2xx body gives
  // api_unavailable, retryable for 502 and 503 but not 429, except 401, which gives unauthorized.
  // A body over kMaxResponseBytes gives invalid_api_response whatever the status.
  std::vector<MappingCase> cases = {
      {"503 busy", answer(503, R"({"code": "busy", "retryable": true})"), ScanError{"busy", true}},
      {"503 empty", answer(503, ""), ScanError{"api_unavailable", true}},
      {"429 empty", answer(429, ""), ScanError{"api_unavailable", false}},
      {"401 HTML", html, ScanError{"unauthorized", false}},
      {"401 empty", answer(401, ""), ScanError{"unauthorized", false}},
      {"401 with a service error", answer(401, R"({"code": "busy", "retryable": true})"), ScanError{"busy", true}},
      {"400 with a third member", answer(400, R"({"code": "busy", "retryable": true, "detail": "x"})"),
       ScanError{"api_unavailable", false}},
      {"400 with a repeated member", answer(400, R"({"code": "busy", "code": "busy", "retryable": true})"),
       ScanError{"api_unavailable", false}},
      {"400 without retryable", answer(400, R"({"code": "busy"})"), ScanError{"api_unavailable", false}},
      {"502 retryable as text", answer(502, R"({"code": "busy", "retryable": "true"})"),
       ScanError{"api_unavailable", true}},
      {"503 with trailing text", answer(503, R"({"code": "busy", "retryable": true} x)"),
       ScanError{"api_unavailable", true}},
      {"503 with trailing white space", answer(503, "{\"code\": \"capacity\", \"retryable\": false}\r\n \t"),
       ScanError{"capacity", false}},
      {"500 array form", answer(500, R"(["rate_limit", true])"), ScanError{"rate_limit", true}},
      {"404 unknown code", answer(404, R"({"code": "teapot", "retryable": true})"),
       ScanError{"invalid_api_response", false}},
      {"404 code in another case", answer(404, R"({"code": "Busy", "retryable": true})"),
       ScanError{"invalid_api_response", false}},
      {"409 accepted code", answer(409, R"({"code": "idempotency_conflict", "retryable": false})"),
       ScanError{"idempotency_conflict", false}},
      {"301 not followed", redirect, ScanError{"api_unavailable", false}},
      {"200 error object", answer(200, R"({"code": "busy", "retryable": true})"), std::nullopt},
      {"200 at the cap", answer(200, json_text_of_size(kMaxResponseBytes)), std::nullopt},
      {"200 one byte over the cap", answer(200, json_text_of_size(kMaxResponseBytes + 1)),
       ScanError{"invalid_api_response", false}},
      {"503 over the cap", answer(503, std::string(kMaxResponseBytes + 1, ' ')),
       ScanError{"invalid_api_response", false}},
      {"200 chunked", answer(200, json_text_of_size(20'000), true), std::nullopt},
      {"200 not JSON", answer(200, "ok"), ScanError{"invalid_api_response", false}},
      {"200 closed mid-body", cut, ScanError{"api_unavailable", true}},
      {"no answer within the limit", silent, ScanError{"api_unavailable", true}},
  };

  FakeHttpServer server;
  // Only the silent server needs the short limit; a slow build may take longer than
  // it to send and read the bodies at the cap, which must not count as no answer.
  auto quick = testing::connect(server);
  auto patient_settings = testing::quick_settings();
  // Same settings as quick, except for a two-minute request timeout.
  patient_settings.request_timeout = std::chrono::minutes(2);
  auto patient = build_api_connection(server.url(), patient_settings);
  ASSERT_TRUE(patient) << patient.error();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.push(c.response);
    const ApiConnection& connection = c.response.never_answer ? quick : *patient;
    // read_usage_document serves as the record reader, so a 2xx outcome depends only on whether
    // the body is JSON and within the cap.
    auto read = get_api_record<json::Value>(connection, "cred", "v1/usage", true, read_usage_document);
    if (c.want) {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error(), *c.want);
    } else {
      EXPECT_TRUE(read.ok()) << read.error().code;
    }
  }
  // The count equals the number of cases, so each call made exactly one request, even for
  // retryable errors.
  EXPECT_EQ(server.request_count(), cases.size());
}

// This is the same body the "200 error object" case accepts. Here the read_credit_balance reader
// refuses it, so a 2xx body must satisfy the caller's reader, and a failure there is a
// non-retryable invalid_api_response.
TEST(ReadApiResponse, A2xxBodyMustBeTheExpectedRecord) {
  FakeHttpServer server;
  auto connection = testing::connect(server);
  server.push(answer(200, R"({"code": "busy", "retryable": true})"));
  auto read = get_api_record<CreditBalance>(connection, "cred", "v1/quota", true, read_credit_balance);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), (ScanError{"invalid_api_response", false}));
}

// The longest result that passes every check once written: every limited text at its
// limit, and every text byte a control character, which JSON writes only as a
// six-byte escape. The two texts no check limits get the room of "model".
ScanResult longest_valid_result() {
  const auto text = [](std::size_t bytes) { return std::string(bytes, '\x01'); };
  // An evidence item whose three texts are at their byte limits. This one item fills every slot in
  // both lists.
  const Evidence item{text(kMaxClaimBytes), text(kMaxQuoteBytes), text(kMaxQuoteBytes), "supplemental"};
  ScanResult result;
  result.prompt_version = text(kMaxModelBytes);
  result.configured_model = text(kMaxModelBytes);
  result.review.schema_version = 2;
  // Both evidence lists are filled to the item limit so that each one contributes its largest
  // size.
  result.review.evidence.assign(kMaxEvidenceItems, item);
  result.review.constraint_conflicts.assign(kMaxEvidenceItems, item);
  result.review.score = 79;  // two digits and the longest band name
  result.review.summary = text(kMaxSummaryBytes);
  for (auto* list : {&result.review.key_requirements, &result.review.matches, &result.review.gaps,
                     &result.review.unknowns}) {
    list->assign(kMaxListEntries, text(kMaxListEntryBytes));
  }
  result.match_level = "potential_match";
  result.model = text(kMaxModelBytes);
  return result;
}

// Ties kMaxResponseBytes to the serialised size of the longest valid result. If any field limit
// changes without the cap changing, the equality below fails, so no valid result can ever exceed
// the cap.
TEST(ReadScanApiResponse, TheLongestValidResultIsReceivedAndOneByteMoreIsNot) {
  const ScanResult longest = longest_valid_result();
  ASSERT_FALSE(find_scan_result_error(longest).has_value());
  const std::string body = serialize_scan_result(longest);
  EXPECT_EQ(body.size(), kMaxResponseBytes);

  FakeHttpServer server;
  auto connection = testing::connect(server);
  auto endpoint = resolve_endpoint(connection, "v1/scans/key");
  ASSERT_TRUE(endpoint.ok());
  ApiCall call;
  call.credential = "cred";
  server.push(answer(200, body));
  // Goes through send_api_request and read_scan_api_response directly instead of get_api_record.
  auto received = read_scan_api_response(send_api_request(connection, *endpoint, call));
  ASSERT_TRUE(received.ok()) << received.error().code;
  // The round trip must give back an equal result, so the six-byte escapes decode back to the
  // original bytes.
  EXPECT_TRUE(*received == longest);

  // Still the same valid result, but one byte past the cap.
  server.push(answer(200, body + " "));
  // The trailing space leaves the JSON valid, so this refusal can come only from the size cap.
  auto refused = read_scan_api_response(send_api_request(connection, *endpoint, call));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), (ScanError{"invalid_api_response", false}));
}

// The credential is written after "Bearer " byte for byte, spaces and "+/=" included.
TEST(SendApiRequest, SendsTheCredentialUnchangedOrNothingAtAll) {
  FakeHttpServer server;
  auto connection = testing::connect(server);
  server.push(answer(200, "{}"));
  auto read = get_api_record<json::Value>(connection, "tok en/+=", "v1/usage", false, read_usage_document);
  ASSERT_TRUE(read.ok());
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer tok en/+=");
  // The target is the base path "/" followed by the relative endpoint.
  EXPECT_EQ(server.requests()[0].target, "/v1/usage");

  // A credential that cannot be a header value is never sent, and no header is forged.
  auto refused = get_api_record<json::Value>(connection, "x\r\nIdempotency-Key: forged", "v1/usage", false,
                                             read_usage_document);
  // A credential containing CR LF is refused before any connection is made, as the unchanged count
  // of 1 shows. The refusal is reported as retryable api_unavailable.
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), (ScanError{"api_unavailable", true}));
  EXPECT_EQ(server.request_count(), 1u);

  // Nothing answers on closed_port, so the connect fails and maps to the same retryable
  // api_unavailable.
  auto closed = testing::connect("http://127.0.0.1:" + std::to_string(FakeHttpServer::closed_port()) + "/");
  auto unreachable = get_api_record<json::Value>(closed, "cred", "v1/usage", false, read_usage_document);
  ASSERT_FALSE(unreachable.ok());
  EXPECT_EQ(unreachable.error(), (ScanError{"api_unavailable", true}));
}

// A Retry-After value is either delta seconds, with at most one leading "+" and any leading zeros,
// or one of the three HTTP date forms with GMT as the zone and the correct weekday. The result is
// clamped to 1 to 600 seconds. Digits that fit in 64 bits clamp to 600; one more than that limit
// fails the parse.
TEST(ParseRetryAfter, ReadsSecondsAndHttpDatesWithinOneToSixHundredSeconds) {
  // 2024-05-01 12:00:00.5 UTC, a Wednesday.
  testing::FakeClock clock;
  // The fake clock sits half a second past a whole second. A date 91 seconds after that whole
  // second gives 90.5 s (90500ms), one 2 seconds after gives 1.5 s, and one 1 second after gives
  // 0.5 s, which is raised to the 1 s floor.
  const auto now = clock.wall_now();
  struct Case {
    std::string value;
    std::optional<std::chrono::nanoseconds> want;
  };
  const std::vector<Case> cases = {
      {"0", 1s},
      {"+0", 1s},
      {"1", 1s},
      {"+7", 7s},
      {"007", 7s},
      {"599", 599s},
      {"600", 600s},
      {"601", 600s},
      {"18446744073709551615", 600s},
      {"18446744073709551616", std::nullopt},
      {"1.5", std::nullopt},
      {"-1", std::nullopt},
      {"+", std::nullopt},
      {"++7", std::nullopt},
      {"", std::nullopt},
      {"7 ", std::nullopt},
      {"7s", std::nullopt},
      {"Wed, 01 May 2024 14:00:00 GMT", 600s},
      {"Wed, 01 May 2024 11:00:00 GMT", 1s},
      {"Wed, 01 May 2024 12:00:00 GMT", 1s},
      {"Wed, 01 May 2024 12:00:01 GMT", 1s},   // half a second ahead
      {"Wed, 01 May 2024 12:00:02 GMT", 1500ms},
      {"Wed, 01 May 2024 12:01:31 GMT", 90500ms},
      {"Wednesday, 01-May-24 12:01:31 GMT", 90500ms},
      {"Wed May  1 12:01:31 2024", 90500ms},
      {"Thu, 01 May 2024 12:01:31 GMT", std::nullopt},  // wrong weekday
      // Dates that a nanosecond clock cannot hold are still read for what they are.
      {"Fri, 31 Dec 9999 23:59:59 GMT", 600s},
      {"Sun Nov 06 08:49:37 9194", 600s},
      {"Fri, 01 Jan 3672 00:00:00 GMT", 600s},
      {"Mon, 06 Nov 0997 08:49:37 GMT", 1s},
      {"Wed, 01 May 2024 12:01:31 UTC", std::nullopt},
  };
  // Dates far in the future clamp to 600 s without overflow, and dates in the distant past clamp
  // to 1 s.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse_retry_after(c.value, now), c.want);
  }
}

// Header names match regardless of case, and only the first Retry-After is read. If that value
// holds a byte of 0x80 or above, or a control byte such as 0x01, the result is none; the parser
// does not move on to the next header.
TEST(ParseRetryAfter, UsesTheFirstHeaderAndIgnoresOneWithUnprintableBytes) {
  testing::FakeClock clock;
  http::Response response;
  response.headers = {{"retry-after", "5"}, {"Retry-After", "9"}};
  EXPECT_EQ(retry_after_of(response, clock.wall_now()), std::chrono::nanoseconds(5s));
  response.headers = {{"Retry-After", "5\x80"}, {"Retry-After", "9"}};
  EXPECT_EQ(retry_after_of(response, clock.wall_now()), std::nullopt);
  response.headers = {{"Retry-After", "5\x01"}};
  EXPECT_EQ(retry_after_of(response, clock.wall_now()), std::nullopt);
  response.headers = {{"Retry-After", "5\t"}};  // a tab is allowed, yet is not a number
  EXPECT_EQ(retry_after_of(response, clock.wall_now()), std::nullopt);
  // With no header at all there is no delay.
  response.headers = {};
  EXPECT_EQ(retry_after_of(response, clock.wall_now()), std::nullopt);
}

}  // namespace
}  // namespace qob::scan
