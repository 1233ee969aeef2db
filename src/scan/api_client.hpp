#pragma once
// The connection to the scan service and the one set of rules by which any of its
// answers becomes the expected record or a ScanError.
//
// A command builds its own connection and drops it when it replies; a pipeline run
// builds one and shares copies of it among its workers. Copies share the HTTP client
// and the back-off record.
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "app/app.hpp"
#include "platform/clock.hpp"
#include "platform/http.hpp"
#include "platform/result.hpp"
#include "platform/url.hpp"
#include "records/scan_error.hpp"
#include "records/scan_records.hpp"
#include "records/scan_validation.hpp"

namespace qob::scan {

// The maker's service, used when QOB_API_URL is unset or not valid UTF-8.
inline constexpr std::string_view kDefaultApiUrl = "https://api.qob.app/";

inline constexpr std::string_view kApiUrlNotAbsolute = "QOB_API_URL must be an absolute HTTPS or loopback HTTP URL.";
inline constexpr std::string_view kApiUrlNeedsHttps =
    "QOB_API_URL requires HTTPS; HTTP is limited to loopback development.";
inline constexpr std::string_view kApiConnectionFailed = "Could not initialize QOB API connection.";

// The longest scan result that passes its checks, as compact JSON. Every limited text
// is at its limit, and every byte of it is a control character, which JSON can write
// only as a six-byte escape ("\u0001"); no text byte takes more (a two-byte character
// escaped is six bytes, a four-byte one twelve). Keys and the fixed values are plain
// ASCII, and the longest score with its band is 79 with "potential_match". The two
// texts no check limits, "promptVersion" and "configuredModel", get the room of
// "model". The service writes compact JSON; white space between tokens is not counted.
namespace response_bound {
constexpr std::size_t text(std::size_t bytes) { return 2 + 6 * bytes; }  // with its quotation marks
constexpr std::size_t list(std::size_t count, std::size_t item) { return 2 + count * item + (count - 1); }
constexpr std::size_t kEvidence =
    std::string_view(R"({"claim":,"jdQuote":,"candidateQuote":,"candidateSource":"supplemental"})").size() +
    text(kMaxClaimBytes) + 2 * text(kMaxQuoteBytes);
constexpr std::size_t kReview =
    std::string_view(R"({"schemaVersion":2,"evidence":,"constraintConflicts":,"score":79,"summary":,)"
                     R"("keyRequirements":,"matches":,"gaps":,"unknowns":})")
        .size() +
    2 * list(kMaxEvidenceItems, kEvidence) + text(kMaxSummaryBytes) +
    4 * list(kMaxListEntries, text(kMaxListEntryBytes));
constexpr std::size_t kResult =
    std::string_view(R"({"promptVersion":,"configuredModel":,"review":,"matchLevel":"potential_match","model":})")
        .size() +
    3 * text(kMaxModelBytes) + kReview;
}  // namespace response_bound

// Most bytes of a response body read, for every request of the service: the longest
// valid scan result (5,434,275 bytes), so a valid answer is never refused for its
// size. The other records the service answers with are shorter at their worst (a
// Cover Letter stays under 400 KB); the usage document has no limits of its own.
inline constexpr std::size_t kMaxResponseBytes = response_bound::kResult;
static_assert(kMaxResponseBytes == 5'434'275);
inline constexpr unsigned kScanAttemptLimit = 3;

// A service answer: the expected value, or the ScanError it stands for.
template <typename T>
using ApiResult = Expected<T, ScanError>;

inline ScanError api_unavailable(bool retryable = true) { return api_error("api_unavailable", retryable); }
inline ScanError invalid_api_response() { return api_error("invalid_api_response", false); }
inline ScanError api_configuration() { return api_error("api_configuration", false); }
inline ScanError stopped() { return api_error("stopped", false); }

// The back-off last chosen for each operation key by scan submission. Entries are
// only ever inserted or replaced; the lock is held for that alone.
class BackoffRecord {
 public:
  void record(std::string_view key, std::chrono::nanoseconds backoff);
  std::optional<std::chrono::nanoseconds> find(std::string_view key) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::chrono::nanoseconds, std::less<>> entries_;
};

// What a connection is built with besides its URL. The defaults are the program's;
// tests shorten the limits and point the clock at a fake.
struct ConnectionSettings {
  http::ClientSettings client;
  std::chrono::milliseconds request_timeout{5'000};  // requests that bring their own limit
  const Clock* clock = &system_clock();
};

// The program's settings: proxies from the environment, the full limits, real clocks.
ConnectionSettings default_connection_settings();
// The same for a command of `app`: its requests are given up once the application
// begins to end, so that none holds the exit up.
ConnectionSettings default_connection_settings(const app::App& app);

struct ApiConnection {
  url::Url base_url;  // absolute, path ending in "/", no credentials, query or fragment
  http::Client client;
  std::shared_ptr<BackoffRecord> retry_backoff;
  unsigned attempt_limit = kScanAttemptLimit;
  std::chrono::milliseconds request_timeout{5'000};
  const Clock* clock = &system_clock();
};

// QOB_API_URL, or the maker's URL when it is unset or not valid UTF-8, through
// build_api_connection. An empty value is used as it is (and refused).
Result<ApiConnection> open_api_connection();
Result<ApiConnection> open_api_connection(const ConnectionSettings& settings);
Result<ApiConnection> open_api_connection(const app::App& app);
// Checks the base URL and builds the client; fails with one of the three texts above.
Result<ApiConnection> build_api_connection(std::string_view base_url);
Result<ApiConnection> build_api_connection(std::string_view base_url, const ConnectionSettings& settings);
inline std::string api_connection_error() { return std::string(kApiConnectionFailed); }

// An endpoint path (relative, no leading "/") resolved against the base URL;
// "api_configuration" when it cannot be.
ApiResult<url::Url> resolve_endpoint(const ApiConnection& connection, std::string_view path);

// How one request goes out.
struct ApiCall {
  http::Method method = http::Method::get;
  std::optional<std::string_view> credential;       // sent as "Authorization: Bearer {credential}"
  std::optional<std::string_view> idempotency_key;  // sent as "Idempotency-Key"
  std::string_view json_body;                       // POST body, sent as application/json
  bool own_timeout = false;                         // the connection's short limit, not the client's
  bool read_body = true;
};

http::Outcome send_api_request(const ApiConnection& connection, const url::Url& endpoint, const ApiCall& call);

// The service's error body {"code", "retryable"} (or [code, retryable]), read strictly.
std::optional<ScanError> parse_scan_error_body(std::string_view body);

// The body of a 2xx answer read to its end, or the ScanError that the outcome stands
// for: no answer or a broken body "api_unavailable" (retryable), an oversized body
// "invalid_api_response", any other status its error body or, failing that,
// "unauthorized" for 401 and "api_unavailable" otherwise, retryable for 5xx.
ApiResult<std::string> successful_body(http::Outcome&& outcome);

// The common rules with `reader` (std::string_view -> Result<T>) for the 2xx body; a
// body that the reader refuses gives "invalid_api_response".
template <typename T, typename Reader>
ApiResult<T> read_api_response(http::Outcome&& outcome, Reader&& reader) {
  auto body = successful_body(std::move(outcome));
  if (!body) return body.error();
  Result<T> record = reader(std::string_view(*body));
  if (!record) return invalid_api_response();
  return std::move(*record);
}

ApiResult<ScanResult> read_scan_api_response(http::Outcome&& outcome);

// GET `path` with the bearer credential and read the expected record.
template <typename T, typename Reader>
ApiResult<T> get_api_record(const ApiConnection& connection, std::string_view credential, std::string_view path,
                            bool own_timeout, Reader&& reader) {
  auto endpoint = resolve_endpoint(connection, path);
  if (!endpoint) return endpoint.error();
  ApiCall call;
  call.credential = credential;
  call.own_timeout = own_timeout;
  return read_api_response<T>(send_api_request(connection, *endpoint, call), std::forward<Reader>(reader));
}

// A Retry-After value: a whole number of seconds (0 counts as 1, at most 600) or an
// HTTP date measured from `now` (at least 1 s, at most 600 s, fractions kept).
std::optional<std::chrono::nanoseconds> parse_retry_after(std::string_view value, Clock::WallTime now);
// The first Retry-After header of `response`; a value with bytes outside visible
// ASCII and tab counts as no header.
std::optional<std::chrono::nanoseconds> retry_after_of(const http::Response& response, Clock::WallTime now);

}  // namespace qob::scan
