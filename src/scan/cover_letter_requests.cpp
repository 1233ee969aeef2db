/*
 * Carries out the Cover Letter exchanges on top of the shared response rules, then adds a check of
 * its own once a body reads. A letter must also pass find_cover_letter_result_error, and a present
 * policy must be usable; otherwise the answer becomes a non-retryable error.
 */
#include "scan/cover_letter_requests.hpp"

#include <string>

#include "platform/text.hpp"

namespace qob::scan {

ApiResult<CoverLetterResult> request_cover_letter(const ApiConnection& connection, std::string_view credential,
                                                  std::string_view operation_key,
                                                  std::optional<std::string_view> request_json) {
  // The path tells the two cases apart: the POST goes to the collection path and carries the key
  // in a header, while the GET carries it in the path, so key "abc" gives "v1/cover-letters/abc".
  const std::string path =
      request_json ? std::string("v1/cover-letters") : "v1/cover-letters/" + std::string(operation_key);
  auto endpoint = resolve_endpoint(connection, path);
  if (!endpoint) return endpoint.error();

  ApiCall call;
  call.credential = credential;
  // Without request_json the call keeps its defaults: GET, no idempotency key and an empty body.
  if (request_json) {
    call.method = http::Method::post;
    call.idempotency_key = operation_key;
    call.json_body = *request_json;
  }
  auto letter = read_api_response<CoverLetterResult>(send_api_request(connection, *endpoint, call),
                                                     deserialize_cover_letter_result);
  // A letter that reads but fails the check gives "invalid_output", unlike "invalid_api_response",
  // which is for a body the reader refuses.
  if (letter && find_cover_letter_result_error(*letter)) return invalid_output();
  return letter;
}

bool cover_letter_policy_usable(const CoverLetterPolicy& policy) {
  return !text::is_blank(policy.model) && (policy.credit_cost == 1 || policy.credit_cost == 9);
}

ApiResult<std::optional<CoverLetterPolicy>> fetch_cover_letter_policy(const ApiConnection& connection,
                                                                      std::string_view credential) {
  auto policy = get_api_record<std::optional<CoverLetterPolicy>>(connection, credential, "v1/cover-letters/policy",
                                                                 true, deserialize_cover_letter_policy);
  // A null policy passes through as none; only a policy that is present is checked.
  if (policy && *policy && !cover_letter_policy_usable(**policy)) return invalid_api_response();
  return policy;
}

Result<json::Ordered> cover_letter_policy_reply(const Result<ApiConnection>& connection, std::string_view credential) {
  if (!connection) return connection.failure();
  auto policy = fetch_cover_letter_policy(*connection, credential);
  if (!policy) return fail(std::string(kCoverLetterPolicyUnavailable));
  if (!*policy) return json::Ordered(nullptr);
  return to_json(**policy);
}

}  // namespace qob::scan
