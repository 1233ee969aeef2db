/*
 * Turns the service's small answers into records and command replies. Each fetch resolves an
 * endpoint against the connection's base URL, sends one request through send_api_request and
 * passes the outcome to read_api_response with a strict reader of its own, so status handling and
 * error codes match every other request. Only the health check reads the outcome itself, keeping
 * just the status. The reply functions sit on top and turn a ScanError into the command's text by
 * adding a prefix to its code.
 */
#include "scan/api_health.hpp"

#include <algorithm>
#include <array>

#include "platform/text.hpp"

namespace qob::scan {

json::Ordered to_json(const ApiHealth& health) {
  json::Ordered out = json::Ordered::object();
  out["reachable"] = health.reachable;
  out["url"] = json::or_null(health.url);
  out["message"] = health.message;
  return out;
}

json::Ordered to_json(const CreditBalance& balance) {
  json::Ordered out = json::Ordered::object();
  out["remaining"] = balance.remaining;
  out["reserved"] = balance.reserved;
  return out;
}

// The whole body is parsed first, and its root is then read by the same rules as a nested value,
// so both readers agree on what a balance is.
Result<CreditBalance> read_credit_balance(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return doc.failure();
  return read_credit_balance_value(*doc, doc->root());
}

Result<CreditBalance> read_credit_balance_value(const json::Document& doc, const json::Value& value) {
  static constexpr std::array<std::string_view, 2> kKeys = {"remaining", "reserved"};
  // A value that is not an object fails here, with a failure naming "struct CreditBalance".
  if (!value.is_object()) return fail(json::invalid_type(value, "struct CreditBalance"));
  auto record = json::Record::open(doc, value, "CreditBalance", kKeys, json::UnknownKeys::skip);
  if (!record) return record.failure();
  auto remaining_value = record->required(0);
  if (!remaining_value) return remaining_value.failure();
  // "remaining" must be present and accepted by read_u32; any refusal fails the whole record, with
  // no fallback to 0.
  auto remaining = json::read_u32(**remaining_value);
  if (!remaining) return remaining.failure();
  // "reserved" starts at 0 and is replaced only when the field is present; a present but
  // unreadable "reserved" fails the record instead of counting as 0.
  CreditBalance balance{*remaining, 0};
  if (const json::Value* reserved_value = record->field(1)) {
    auto reserved = json::read_u32(*reserved_value);
    if (!reserved) return reserved.failure();
    balance.reserved = *reserved;
  }
  return balance;
}

Result<AnalysisMetadata> read_analysis_metadata(std::string_view body) {
  static constexpr std::array<std::string_view, 2> kKeys = {"model", "promptVersion"};
  auto doc = json::parse(body);
  if (!doc) return doc.failure();
  if (!doc->root().is_object()) return fail(json::invalid_type(doc->root(), "struct AnalysisMetadata"));
  // Unlike the balance reader, this one refuses unknown members, so a body with any key besides
  // the two fails.
  auto record = json::Record::open(*doc, doc->root(), "AnalysisMetadata", kKeys, json::UnknownKeys::refuse);
  if (!record) return record.failure();
  AnalysisMetadata metadata;
  // Index 0 is "model" and index 1 is "promptVersion", following kKeys; reordering kKeys would
  // swap the two fields.
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    auto value = record->required(i);
    if (!value) return value.failure();
    auto text = json::read_string(**value);
    if (!text) return text.failure();
    (i == 0 ? metadata.model : metadata.prompt_version) = std::move(*text);
  }
  return metadata;
}

Result<json::Value> read_usage_document(std::string_view body) {
  // The reader keeps the last value of a repeated key, and its objects hold their keys
  // in ascending order, which is how the document is written again.
  auto doc = json::parse(body);
  if (!doc) return doc.failure();
  return std::move(doc->root());
}

namespace {

// 8-4-4-4-12 hexadecimal digits with hyphens, or 32 digits without.
bool is_plain_uuid(std::string_view id) {
  // For example, 32 hex digits with no hyphens pass here, while a 36-character text needs a hyphen
  // at exactly positions 8, 13, 18 and 23 and hex digits everywhere else.
  if (id.size() == 32) return std::all_of(id.begin(), id.end(), text::is_ascii_hex_digit);
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? id[i] != '-' : !text::is_ascii_hex_digit(id[i])) return false;
  }
  return true;
}

// The length test keeps a 32-digit text out, so the brace and "urn:uuid:" forms accept only the
// hyphenated shape.
bool is_hyphenated_uuid(std::string_view text) { return text.size() == 36 && is_plain_uuid(text); }

}  // namespace

bool is_uuid_text(std::string_view text) {
  // Braces need exactly 38 characters; braces around 32 bare digits make 34, which falls through
  // to is_plain_uuid and is refused for its length.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    return is_hyphenated_uuid(text.substr(1, 36));
  }
  constexpr std::string_view kUrn = "urn:uuid:";
  if (text.starts_with(kUrn)) return is_hyphenated_uuid(text.substr(kUrn.size()));
  return is_plain_uuid(text);
}

ApiHealth check_api_health(const Result<ApiConnection>& connection) {
  if (!connection) return ApiHealth{false, std::nullopt, connection.error()};
  auto endpoint = resolve_endpoint(*connection, "healthz");
  // An endpoint that cannot be resolved also gives no URL, but with the generic failure text
  // rather than an error code.
  if (!endpoint) return ApiHealth{false, std::nullopt, std::string(kHealthFailed)};
  // From here the URL is always the one asked for, and reachable stays false unless a status comes
  // back.
  ApiHealth health{false, endpoint->href(), ""};
  ApiCall call;
  call.own_timeout = true;
  // The body is not read, since only the status matters.
  call.read_body = false;
  auto outcome = send_api_request(*connection, *endpoint, call);
  // Each kind of missing answer maps to one fixed message, and reachable stays false.
  if (auto* failure = std::get_if<http::NoResponse>(&outcome)) {
    switch (*failure) {
      case http::NoResponse::timed_out:
        health.message = kHealthTimedOut;
        break;
      case http::NoResponse::could_not_connect:
        health.message = kHealthCouldNotConnect;
        break;
      case http::NoResponse::other:
        health.message = kHealthFailed;
        break;
    }
    return health;
  }
  const int status = std::get<http::Response>(outcome).status;
  // Only a 2xx status counts as reachable, but any status becomes the message; a 503, for example,
  // gives reachable false and "HTTP 503".
  health.reachable = status >= 200 && status <= 299;
  health.message = "HTTP " + std::to_string(status);
  return health;
}

ApiResult<CreditBalance> fetch_quota(const ApiConnection& connection, std::string_view credential) {
  // own_timeout is true, so the connection's short limit applies instead of the client's.
  return get_api_record<CreditBalance>(connection, credential, "v1/quota", true, read_credit_balance);
}

// check_quota and fetch_credit_balance send the same request as fetch_quota under other names.
ApiResult<CreditBalance> check_quota(const ApiConnection& connection, std::string_view credential) {
  return fetch_quota(connection, credential);
}

ApiResult<CreditBalance> fetch_credit_balance(const ApiConnection& connection, std::string_view credential) {
  return fetch_quota(connection, credential);
}

ApiResult<AnalysisMetadata> fetch_analysis_settings(const ApiConnection& connection, std::string_view credential) {
  return get_api_record<AnalysisMetadata>(connection, credential, "v1/analysis", true, read_analysis_metadata);
}

ApiResult<json::Value> fetch_usage(const ApiConnection& connection, std::string_view credential,
                                   const std::optional<std::string>& cursor) {
  auto endpoint = resolve_endpoint(connection, "v1/usage");
  if (!endpoint) return endpoint.error();
  // The cursor is checked before anything is sent and goes into the query unchanged; with no
  // cursor the bare path is asked for.
  if (cursor) {
    if (!is_uuid_text(*cursor)) return invalid_input();
    endpoint->set_search_params({{"cursor", *cursor}});
  }
  // own_timeout is not set, so unlike quota and analysis this request runs under the client's
  // limit.
  ApiCall call;
  call.credential = credential;
  return read_api_response<json::Value>(send_api_request(connection, *endpoint, call), read_usage_document);
}

Result<json::Ordered> quota_reply(const Result<ApiConnection>& connection, std::string_view credential) {
  if (!connection) return connection.failure();
  auto balance = check_quota(*connection, credential);
  // Only the error's code is kept; a 401 with no error body, for example, gives "Job Scan quota
  // unavailable: unauthorized".
  if (!balance) return fail("Job Scan quota unavailable: " + balance.error().code);
  return to_json(*balance);
}

Result<json::Ordered> usage_reply(const Result<ApiConnection>& connection, std::string_view credential,
                                  const std::optional<std::string>& cursor) {
  if (!connection) return connection.failure();
  auto usage = fetch_usage(*connection, credential, cursor);
  if (!usage) return fail("Usage unavailable: " + usage.error().code);
  return json::to_ordered(*usage);
}

}  // namespace qob::scan
