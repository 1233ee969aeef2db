/*
 * Builds the connection to the scan service and the parts that every call shares. These are
 * checking and normalising the base URL, resolving endpoint paths against it, and assembling the
 * HTTP request from an ApiCall. They also turn an outcome into a success body or a ScanError, and
 * read Retry-After into a bounded wait. An ApiConnection carries the base URL ending in a slash,
 * the HTTP client, a BackoffRecord held through a shared_ptr, the attempt limit, the request
 * timeout and the clock. BackoffRecord guards its map with a mutex, so it can be recorded to and
 * read from concurrently.
 */
#include "scan/api_client.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "platform/http_date.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

namespace qob::scan {

using namespace std::chrono_literals;

// A later record for the same key replaces the earlier backoff, whether shorter or longer.
void BackoffRecord::record(std::string_view key, std::chrono::nanoseconds backoff) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(key);
  if (found != entries_.end()) {
    found->second = backoff;
  } else {
    entries_.emplace(std::string(key), backoff);
  }
}

// Returns a copy taken under the lock, so the value is unaffected by later records.
std::optional<std::chrono::nanoseconds> BackoffRecord::find(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

ConnectionSettings default_connection_settings() {
  ConnectionSettings settings;
  // Proxy settings are read from the environment each time defaults are built.
  settings.client.proxy = http::proxy_settings_from_environment();
  return settings;
}

ConnectionSettings default_connection_settings(const app::App& app) {
  ConnectionSettings settings = default_connection_settings();
  settings.client.abandon = app.ending();
  return settings;
}

Result<ApiConnection> build_api_connection(std::string_view base_url) {
  return build_api_connection(base_url, default_connection_settings());
}

Result<ApiConnection> build_api_connection(std::string_view base_url, const ConnectionSettings& settings) {
  auto parsed = url::Url::parse(base_url);
  if (!parsed) {
    // Our parser reads only the web schemes; file:, mailto: and the like still make an
    // absolute URL, refused for its scheme like every scheme but https and loopback http.
    if (auto scheme = url::scheme_of(base_url); scheme && !url::default_port(*scheme)) {
      return fail(std::string(kApiUrlNeedsHttps));
    }
    return fail(std::string(kApiUrlNotAbsolute));
  }
  url::Url base = std::move(*parsed);
  // Plain http is allowed only to a loopback host. Plain http to any other host, or any user info,
  // query or fragment, gives kApiUrlNeedsHttps.
  const bool allowed_scheme = base.scheme() == "https" || (base.scheme() == "http" && base.is_loopback());
  if (!base.username().empty() || !base.password().empty() || base.query().has_value() ||
      base.fragment().has_value() || !allowed_scheme) {
    return fail(std::string(kApiUrlNeedsHttps));
  }
  // The trailing slash keeps the last path segment during relative resolution. With a base path of
  // /api and no slash, "v1/capacity" would replace "api" instead of following it.
  if (!base.pathname().ends_with('/')) {
    auto with_slash = url::Url::parse(base.href() + "/");
    if (!with_slash) return fail(std::string(kApiUrlNotAbsolute));
    base = std::move(*with_slash);
  }

  auto client = http::Client::create(settings.client);
  if (!client) return fail(api_connection_error());
  // Each new connection gets its own empty BackoffRecord.
  return ApiConnection{std::move(base), std::move(*client), std::make_shared<BackoffRecord>(), kScanAttemptLimit,
                       settings.request_timeout, settings.clock};
}

Result<ApiConnection> open_api_connection() { return open_api_connection(default_connection_settings()); }

Result<ApiConnection> open_api_connection(const app::App& app) {
  return open_api_connection(default_connection_settings(app));
}

Result<ApiConnection> open_api_connection(const ConnectionSettings& settings) {
  const char* value = std::getenv("QOB_API_URL");
  // An unset or non-UTF-8 QOB_API_URL falls back to the default URL. A readable value that fails
  // the checks is an error, not a fallback.
  if (value == nullptr || !text::is_valid_utf8(value)) return build_api_connection(kDefaultApiUrl, settings);
  return build_api_connection(value, settings);
}

ApiResult<url::Url> resolve_endpoint(const ApiConnection& connection, std::string_view path) {
  // The path is resolved relative to the base, so a path starting with '/' would drop the base
  // path. A parse failure is a configuration error.
  auto endpoint = url::Url::parse(path, connection.base_url);
  if (!endpoint) return api_configuration();
  return std::move(*endpoint);
}

http::Outcome send_api_request(const ApiConnection& connection, const url::Url& endpoint, const ApiCall& call) {
  http::Request request;
  request.method = call.method;
  request.url = endpoint.href();
  // Headers are added only when the call supplies them. The body and Content-Type go out only for
  // POST, so a json_body on any other method is not sent.
  if (call.credential) request.headers.push_back({"Authorization", "Bearer " + std::string(*call.credential)});
  if (call.idempotency_key) request.headers.push_back({"Idempotency-Key", std::string(*call.idempotency_key)});
  if (call.method == http::Method::post) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = call.json_body;
  }
  // Only calls that ask for it take the connection's request timeout; the others keep the
  // request's own default.
  if (call.own_timeout) request.timeout = connection.request_timeout;
  request.body_limit = kMaxResponseBytes;
  request.read_body = call.read_body;
  return connection.client.send(request);
}

std::optional<ScanError> parse_scan_error_body(std::string_view body) {
  // Any parse or shape problem gives none rather than an error, so the caller falls back on the
  // status code.
  static constexpr std::array<std::string_view, 2> kKeys = {"code", "retryable"};
  auto doc = json::parse(body);
  if (!doc) return std::nullopt;
  auto record = json::Record::open(*doc, doc->root(), "ScanError", kKeys, json::UnknownKeys::refuse);
  if (!record) return std::nullopt;
  auto code_value = record->required(0);
  auto retryable_value = record->required(1);
  if (!code_value || !retryable_value) return std::nullopt;
  auto code = json::read_string(**code_value);
  auto retryable = json::read_bool(**retryable_value);
  if (!code || !retryable) return std::nullopt;
  return ScanError{std::move(*code), *retryable};
}

ApiResult<std::string> successful_body(http::Outcome&& outcome) {
  auto* response = std::get_if<http::Response>(&outcome);
  if (response == nullptr) return api_unavailable();
  // A body that is too large is a bad response, while an unread or failed body counts as the
  // service being unavailable.
  switch (response->body_state) {
    case http::BodyState::complete:
      break;
    case http::BodyState::too_large:
      return invalid_api_response();
    case http::BodyState::read_failed:
    case http::BodyState::not_read:
      return api_unavailable();
  }
  const int status = response->status;
  // Any 2xx status returns the body without looking further.
  if (status >= 200 && status <= 299) return std::move(response->body);
  auto error = parse_scan_error_body(response->body);
  // When the body is not a ScanError, a 401 gives "unauthorized" and any other status
  // "api_unavailable", retryable only for 5xx. For example, a 503 with an HTML body is retryable,
  // while a 400 is not.
  if (!error) return api_error(status == 401 ? "unauthorized" : "api_unavailable", status >= 500 && status <= 599);
  // A well-formed error whose code is outside kAcceptedServiceCodes is a bad response. An accepted
  // code keeps the body's own retryable flag.
  if (!is_accepted_code(error->code)) return invalid_api_response();
  return std::move(*error);
}

ApiResult<ScanResult> read_scan_api_response(http::Outcome&& outcome) {
  return read_api_response<ScanResult>(std::move(outcome), deserialize_scan_result_body);
}

namespace {

constexpr std::chrono::nanoseconds kShortest = 1s;
constexpr std::chrono::nanoseconds kLongest = 600s;

}  // namespace

std::optional<std::chrono::nanoseconds> parse_retry_after(std::string_view value, Clock::WallTime now) {
  // "+7", "0", "600": an optional "+" and at least one digit, below 2^64.
  constexpr auto kAnySeconds = std::numeric_limits<std::uint64_t>::max();
  if (auto seconds = text::parse_decimal(value, kAnySeconds, text::LeadingPlus::allowed)) {
    // Zero is raised to the one-second floor, and 600 or more is capped at 600 seconds. So "+7"
    // waits 7 s, "0" waits 1 s and "900" waits 600 s.
    if (*seconds == 0) return kShortest;
    return *seconds >= 600 ? kLongest : std::chrono::nanoseconds(std::chrono::seconds(*seconds));
  }
  // Anything that is not a number is tried as an HTTP date. The wait is capped at 600 s through
  // time_until and raised to at least 1 s by std::max.
  auto date = parse_http_date(value, now);
  if (!date) return std::nullopt;
  return std::max(time_until(*date, now, kLongest), kShortest);
}

std::optional<std::chrono::nanoseconds> retry_after_of(const http::Response& response, Clock::WallTime now) {
  const std::string* value = response.first_header("Retry-After");
  // Only the first Retry-After header counts.
  if (value == nullptr) return std::nullopt;
  // A value holding any control or non-ASCII byte other than tab is ignored whole rather than
  // parsed.
  for (char c : *value) {
    auto byte = static_cast<unsigned char>(c);
    if (!(byte == '\t' || (byte >= 32 && byte <= 126))) return std::nullopt;
  }
  return parse_retry_after(*value, now);
}

}  // namespace qob::scan
