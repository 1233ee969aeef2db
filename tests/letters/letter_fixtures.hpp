#pragma once
// A Review pair whose every quote is found in the texts it quotes, and a letter that
// passes its checks: the starting points that the letter tests change one thing of.
#include <string>

#include "records/cover_letter_records.hpp"
#include "records/scan_validation.hpp"

namespace qob::letters::testing {

inline constexpr char kCv[] = "Led the data platform team.\nShipped Postgres migrations.";
inline constexpr char kSupplemental[] = "Volunteer mentor at Code Club.";
inline constexpr char kJd[] = "We need a lead for our data platform.\r\nPostgres experience required.";

inline scan::Evidence evidence(std::string jd_quote, std::string candidate_quote, std::string source = "cv") {
  return {"Matches the role", std::move(jd_quote), std::move(candidate_quote), std::move(source)};
}

inline scan::JobReview grounded_review() {
  scan::JobReview review;
  review.schema_version = 2;
  review.evidence = {evidence("data platform", "data platform team"),
                     evidence("Postgres experience", "Volunteer mentor", "supplemental")};
  review.constraint_conflicts = {evidence("lead", "Led")};
  review.score = 72;
  review.summary = "A solid fit.";
  review.key_requirements = {"Leadership", "Postgres"};
  review.matches = {"Leadership"};
  return review;
}

inline scan::ScanInput candidate(scan::ReviewLanguage language = scan::ReviewLanguage::en) {
  return {kCv, kSupplemental, kJd, language};
}

inline scan::ReviewPair grounded_pair() { return {candidate(), grounded_review()}; }

// The result that goes with grounded_review, for a saved Review row.
inline scan::ScanResult scan_result_of(const scan::JobReview& review) {
  scan::ScanResult result;
  result.prompt_version = "job-review-v1";
  result.configured_model = "reviewer-1";
  result.review = review;
  result.match_level = std::string(scan::match_band(review.score));
  result.model = "reviewer-1";
  return result;
}

inline scan::CoverLetterResult letter(std::string text = "Dear Hiring Manager,\n\nI lead data platforms.") {
  return {std::move(text), "letter-model", "letter-model-configured", "cover-letter-v1"};
}

}  // namespace qob::letters::testing
