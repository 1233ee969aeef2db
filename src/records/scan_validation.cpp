/*
 * Implements the record limits as pure boolean steps that combine into the three find_*_error
 * functions. Each step ends at its first failing rule. ScanInput can only produce invalid_input,
 * and JobReview and ScanResult can only produce invalid_output.
 */
#include "records/scan_validation.hpp"

#include <string>

#include "platform/text.hpp"

namespace qob::scan {

bool filled_within(std::string_view text, std::size_t max_bytes) {
  // Blankness is tested before size. A 5,000-byte claim of real text fails the 4,000-byte limit,
  // and a text of spaces fails as blank at any limit.
  return !text::is_blank(text) && text.size() <= max_bytes;
}

// The lower bounds are inclusive: 80 and up is strong, 60 to 79 is potential, and below 60 is low.
// For example, 79 gives potential_match.
std::string_view match_band(std::uint8_t score) {
  if (score >= 80) return "strong_match";
  if (score >= 60) return "potential_match";
  return "low_match";
}

std::optional<ScanError> find_scan_input_error(const ScanInput& input) {
  // supplemental may be blank and only its size is bounded, while cv and jd must both be filled.
  bool passes = !text::is_blank(input.cv) && !text::is_blank(input.jd) && input.cv.size() <= kMaxCvBytes &&
                input.jd.size() <= kMaxJdBytes && input.supplemental.size() <= kMaxSupplementalBytes;
  if (!passes) return invalid_input();
  return std::nullopt;
}

bool is_valid_evidence_item(const Evidence& item) {
  return filled_within(item.claim, kMaxClaimBytes) && filled_within(item.jd_quote, kMaxQuoteBytes) &&
         filled_within(item.candidate_quote, kMaxQuoteBytes) &&
         (item.candidate_source == "cv" || item.candidate_source == "supplemental");
}

bool are_valid_evidence_lists(const std::vector<Evidence>& evidence, const std::vector<Evidence>& conflicts) {
  for (const auto& item : evidence) {
    if (!is_valid_evidence_item(item)) return false;
  }
  for (const auto& item : conflicts) {
    if (!is_valid_evidence_item(item)) return false;
  }
  return true;
}

bool has_valid_string_lists(const JobReview& review) {
  for (const auto* list : {&review.key_requirements, &review.matches, &review.gaps, &review.unknowns}) {
    if (list->size() > kMaxListEntries) return false;
    for (const auto& entry : *list) {
      if (!filled_within(entry, kMaxListEntryBytes)) return false;
    }
  }
  return true;
}

std::optional<ScanError> find_job_review_error(const JobReview& review) {
  // The list counts are checked before the per-item checks, and && ends the check at the first
  // false.
  bool passes = (review.schema_version == 1 || review.schema_version == 2) &&
                review.evidence.size() <= kMaxEvidenceItems &&
                review.constraint_conflicts.size() <= kMaxEvidenceItems &&
                are_valid_evidence_lists(review.evidence, review.constraint_conflicts) && review.score <= kMaxScore &&
                filled_within(review.summary, kMaxSummaryBytes) && has_valid_string_lists(review);
  if (!passes) return invalid_output();
  return std::nullopt;
}

std::optional<ScanError> find_scan_result_error(const ScanResult& result) {
  // Review errors are reported first, so the band is compared only when the score is at most 100.
  if (auto failed = find_job_review_error(result.review)) return failed;
  // The stored band must be the one the score gives, so a score of 85 with matchLevel
  // "potential_match" is refused.
  if (result.match_level != match_band(result.review.score)) return invalid_output();
  if (!filled_within(result.model, kMaxModelBytes)) return invalid_output();
  return std::nullopt;
}

}  // namespace qob::scan
