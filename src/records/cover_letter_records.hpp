#pragma once
// What a Cover Letter travels in, and the checks that guard both ends of the exchange.
//
// A letter is asked for with a ReviewPair: the candidate texts and job description
// that were scanned, and the saved Review of that scan, whose every quote must still
// be found byte for byte in the text it quotes. The service answers with a
// CoverLetterResult, which is also what the store keeps for each letter. The policy
// names the letter model and what one letter costs.
//
// These records live beside the scan records because the scan-service client reads
// and checks them; the Cover Letter subsystem above owns everything else.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "records/scan_error.hpp"
#include "records/scan_records.hpp"

namespace qob::scan {

inline constexpr std::size_t kMaxLetterTextBytes = 65'536;
inline constexpr std::string_view kLetterPromptVersion = "cover-letter-v1";

// The body of a letter request and the request text kept with its pending operation.
struct ReviewPair {
  ScanInput candidate;
  JobReview review;

  friend bool operator==(const ReviewPair&, const ReviewPair&) = default;
};

struct CoverLetterResult {
  std::string text;
  std::string model;             // as the service reports it
  std::string configured_model;  // what the service was configured to use
  std::string prompt_version;    // only "cover-letter-v1" passes the check

  friend bool operator==(const CoverLetterResult&, const CoverLetterResult&) = default;
};

struct CoverLetterPolicy {
  std::string model;
  std::int32_t credit_cost = 0;

  friend bool operator==(const CoverLetterPolicy&, const CoverLetterPolicy&) = default;
};

// One stored letter as the page receives it.
struct SavedCoverLetter {
  std::int64_t id = 0;
  std::int64_t job_id = 0;
  std::string candidate_hash;
  CoverLetterResult result;

  friend bool operator==(const SavedCoverLetter&, const SavedCoverLetter&) = default;
};

// Writers, keys in declaration order: {"candidate", "review"}, {"text", "model",
// "configuredModel", "promptVersion"}, {"model", "creditCost"}, {"id", "jobId",
// "candidateHash", "result"}.
json::Ordered to_json(const ReviewPair& pair);
json::Ordered to_json(const CoverLetterResult& result);
json::Ordered to_json(const CoverLetterPolicy& policy);
json::Ordered to_json(const SavedCoverLetter& letter);
json::Ordered to_json(const std::vector<SavedCoverLetter>& letters);

// Compact JSON text, or none when a text in the record is not UTF-8: it could not be
// written without changing it, and what is stored must be what was sent.
std::optional<std::string> serialize_review_pair(const ReviewPair& pair);
std::optional<std::string> serialize_cover_letter_result(const CoverLetterResult& result);

// A letter from a service body or a stored column: four strings, all required, no
// other key, no key twice; or an array of exactly four strings.
Result<CoverLetterResult> deserialize_cover_letter_result(std::string_view text);
// The policy answer: {"model": string, "creditCost": 32-bit integer} or its two-value
// array. Keys other than these two are skipped whatever they hold, even repeated; a
// known key given twice fails. The literal null reads as no policy.
Result<std::optional<CoverLetterPolicy>> deserialize_cover_letter_policy(std::string_view text);

// Text not blank and at most 65,536 bytes, both models not blank and at most 256
// bytes, the prompt version exactly "cover-letter-v1". Else "invalid_output".
std::optional<ScanError> find_cover_letter_result_error(const CoverLetterResult& result);

// The candidate by the scan-input rules ("invalid_input"), then the Review by
// find_grounded_review_error.
std::optional<ScanError> find_letter_context_error(const ReviewPair& pair);

// find_job_review_error's failure unchanged; then a version-2 Review whose every quote
// is found ("invalid_output" otherwise).
std::optional<ScanError> find_grounded_review_error(const JobReview& review, const ScanInput& candidate);

// Every evidence item, then every conflict, in list order, until the first miss: the
// jdQuote must occur in the job description, the candidateQuote in the CV when its
// source is exactly "cv" and in the supplemental text otherwise. A quote occurs when
// its bytes appear as one contiguous run: case, white space and line ends exact.
bool check_quote_grounding(const std::vector<Evidence>& evidence, const std::vector<Evidence>& constraint_conflicts,
                           const ScanInput& candidate);

}  // namespace qob::scan
