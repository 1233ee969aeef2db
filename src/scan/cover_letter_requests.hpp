#pragma once
// The scan service's two Cover Letter exchanges: a letter asked for under a new
// operation key (POST) or the outcome of that request asked for again by its key
// (GET), and the letter policy (model and credit cost) the page shows.
//
// Neither touches the local store or takes the collection slot. A letter request is
// sent once: no second attempt, no Retry-After, nothing in the back-off record; an
// uncertain outcome is settled later by asking for the key again.
#include <optional>
#include <string_view>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "records/cover_letter_records.hpp"
#include "scan/api_client.hpp"

namespace qob::scan {

inline constexpr std::string_view kCoverLetterPolicyUnavailable =
    "Could not load Cover Letter model and credit cost. Try again.";

// With `request_json` (the ReviewPair as serialize_review_pair wrote it, sent as it
// stands so the stored request and the body are the same bytes): POST
// "v1/cover-letters" with the key as "Idempotency-Key". Without: GET
// "v1/cover-letters/{key}". The key goes into the header and the path unchanged.
// A letter that reads but fails find_cover_letter_result_error gives "invalid_output".
ApiResult<CoverLetterResult> request_cover_letter(const ApiConnection& connection, std::string_view credential,
                                                  std::string_view operation_key,
                                                  std::optional<std::string_view> request_json);

// Whether the page may use the policy: a model that is not blank and a cost of
// exactly 1 or 9 credits.
bool cover_letter_policy_usable(const CoverLetterPolicy& policy);

// GET "v1/cover-letters/policy" within the connection's short limit. No policy when
// the service answers null; a policy that is not usable gives "invalid_api_response".
ApiResult<std::optional<CoverLetterPolicy>> fetch_cover_letter_policy(const ApiConnection& connection,
                                                                      std::string_view credential);

// The policy command's reply on a connection that may have failed to build: the
// connection's text unchanged, the policy as received (or null), or the one policy
// failure text for every service failure.
Result<json::Ordered> cover_letter_policy_reply(const Result<ApiConnection>& connection, std::string_view credential);

}  // namespace qob::scan
