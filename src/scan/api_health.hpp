#pragma once
// The small requests to the scan service: the health check behind the page's status
// light, the credit balance, the usage history and the current analysis settings.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "scan/api_client.hpp"

namespace qob::scan {

struct ApiHealth {
  bool reachable = false;
  std::optional<std::string> url;  // the health URL asked; none when no connection was built
  std::string message;

  friend bool operator==(const ApiHealth&, const ApiHealth&) = default;
};

struct CreditBalance {
  std::uint32_t remaining = 0;
  std::uint32_t reserved = 0;

  friend bool operator==(const CreditBalance&, const CreditBalance&) = default;
};

struct AnalysisMetadata {
  std::string model;
  std::string prompt_version;

  friend bool operator==(const AnalysisMetadata&, const AnalysisMetadata&) = default;
};

inline constexpr std::string_view kHealthTimedOut = "Connection timed out after 5 seconds";
inline constexpr std::string_view kHealthCouldNotConnect = "Could not connect to the API endpoint";
inline constexpr std::string_view kHealthFailed = "API health request failed";

// {"reachable", "url" (null when absent), "message"}, in this order.
json::Ordered to_json(const ApiHealth& health);
// {"remaining", "reserved"}, both always present.
json::Ordered to_json(const CreditBalance& balance);

// A JSON object with "remaining" and optionally "reserved" (0 when absent); other
// members are skipped.
Result<CreditBalance> read_credit_balance(std::string_view body);
// The same record as one value of a document that holds more (`doc` tells repeated keys).
Result<CreditBalance> read_credit_balance_value(const json::Document& doc, const json::Value& value);
// A JSON object with exactly "model" and "promptVersion".
Result<AnalysisMetadata> read_analysis_metadata(std::string_view body);
// Any JSON value, written again with object members in ascending key order and a
// repeated key keeping its last value.
Result<json::Value> read_usage_document(std::string_view body);

// A usage cursor in one of the standard UUID text forms: 32 hexadecimal digits, with
// or without the hyphens of 8-4-4-4-12, the hyphenated form in braces or after
// "urn:uuid:"; digits of either case.
bool is_uuid_text(std::string_view text);

// GET "healthz" without a credential, 5 s, status only. Never fails: a connection that
// could not be built is reported with its text and no URL.
ApiHealth check_api_health(const Result<ApiConnection>& connection);

ApiResult<CreditBalance> fetch_quota(const ApiConnection& connection, std::string_view credential);
ApiResult<CreditBalance> check_quota(const ApiConnection& connection, std::string_view credential);
ApiResult<CreditBalance> fetch_credit_balance(const ApiConnection& connection, std::string_view credential);
ApiResult<AnalysisMetadata> fetch_analysis_settings(const ApiConnection& connection, std::string_view credential);
// GET "v1/usage", with the query pair "cursor" when one is given; a cursor that is not
// a UUID gives "invalid_input" and nothing is sent.
ApiResult<json::Value> fetch_usage(const ApiConnection& connection, std::string_view credential,
                                   const std::optional<std::string>& cursor);

// The replies of the quota and usage commands on a connection that may have failed to
// build: the connection's text unchanged, or the command's prefix and the error code.
Result<json::Ordered> quota_reply(const Result<ApiConnection>& connection, std::string_view credential);
Result<json::Ordered> usage_reply(const Result<ApiConnection>& connection, std::string_view credential,
                                  const std::optional<std::string>& cursor);

}  // namespace qob::scan
