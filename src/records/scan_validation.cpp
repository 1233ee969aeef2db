#include "records/scan_validation.hpp"

#include <string>

#include "platform/text.hpp"

namespace qob::scan {

bool filled_within(std::string_view text, std::size_t max_bytes) {
  return !text::is_blank(text) && text.size() <= max_bytes;
}

std::string_view match_band(std::uint8_t score) {
  if (score >= 80) return "strong_match";
  if (score >= 60) return "potential_match";
  return "low_match";
}

std::optional<ScanError> validate_scan_input(const ScanInput& input) {
  bool passes = !text::is_blank(input.cv) && !text::is_blank(input.jd) && input.cv.size() <= kMaxCvBytes &&
                input.jd.size() <= kMaxJdBytes && input.supplemental.size() <= kMaxSupplementalBytes;
  if (!passes) return invalid_input();
  return std::nullopt;
}

bool validate_evidence_item(const Evidence& item) {
  return filled_within(item.claim, kMaxClaimBytes) && filled_within(item.jd_quote, kMaxQuoteBytes) &&
         filled_within(item.candidate_quote, kMaxQuoteBytes) &&
         (item.candidate_source == "cv" || item.candidate_source == "supplemental");
}

bool validate_evidence_lists(const std::vector<Evidence>& evidence, const std::vector<Evidence>& conflicts) {
  for (const auto& item : evidence) {
    if (!validate_evidence_item(item)) return false;
  }
  for (const auto& item : conflicts) {
    if (!validate_evidence_item(item)) return false;
  }
  return true;
}

bool validate_string_list(const JobReview& review) {
  for (const auto* list : {&review.key_requirements, &review.matches, &review.gaps, &review.unknowns}) {
    if (list->size() > kMaxListEntries) return false;
    for (const auto& entry : *list) {
      if (!filled_within(entry, kMaxListEntryBytes)) return false;
    }
  }
  return true;
}

std::optional<ScanError> validate_job_review(const JobReview& review) {
  bool passes = (review.schema_version == 1 || review.schema_version == 2) &&
                review.evidence.size() <= kMaxEvidenceItems &&
                review.constraint_conflicts.size() <= kMaxEvidenceItems &&
                validate_evidence_lists(review.evidence, review.constraint_conflicts) && review.score <= kMaxScore &&
                filled_within(review.summary, kMaxSummaryBytes) && validate_string_list(review);
  if (!passes) return invalid_output();
  return std::nullopt;
}

std::optional<ScanError> validate_scan_result(const ScanResult& result) {
  if (auto failed = validate_job_review(result.review)) return failed;
  if (result.match_level != match_band(result.review.score)) return invalid_output();
  if (!filled_within(result.model, kMaxModelBytes)) return invalid_output();
  return std::nullopt;
}

}  // namespace qob::scan
