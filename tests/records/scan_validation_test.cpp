/*
 * Checks find_scan_result_error, find_job_review_error and find_scan_input_error against their
 * limits. Each case makes one change to a record that passes, then expects either no error or a
 * single non-retryable code: invalid_output for results, invalid_input for inputs. Size limits are
 * judged on the text as given, before any trimming. Blank means only white space, and no-break and
 * ideographic spaces count as white space while the zero-width space does not. Match level must be
 * the score's band: 80 to 100 strong_match, 60 to 79 potential_match, 0 to 59 low_match.
 */
#include "records/scan_validation.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace qob::scan {
namespace {

// n copies of a character given as UTF-8 bytes.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// candidate_source "cv" is one of the two sources the cases accept, the other being
// "supplemental"; both must be lower case with no spaces.
Evidence good_evidence() { return {"claim", "jd quote", "cv quote", "cv"}; }

// Every list holds one item so cases can edit index 0, and score 85 lies in the strong_match band
// to agree with match_level; prompt_version and configured_model stay empty, which also passes.
ScanResult good_result() {
  ScanResult result;
  result.review.schema_version = 2;
  result.review.evidence = {good_evidence()};
  result.review.constraint_conflicts = {good_evidence()};
  result.review.score = 85;
  result.review.summary = "summary";
  result.review.key_requirements = {"req"};
  result.review.matches = {"match"};
  result.review.gaps = {"gap"};
  result.review.unknowns = {"unknown"};
  result.match_level = "strong_match";
  result.model = "model";
  return result;
}

struct ResultCase {
  const char* name;
  std::function<void(ScanResult&)> change;
  bool passes;
};

TEST(ValidateScanResult, JudgesEachLimitOnTheUntrimmedText) {
  // Each list stops at 32 items, empty text counts as blank, and text limits fall just past the
  // shown sizes: a claim between 2,000 and 2,001 two-byte characters, quotes 1,000 bytes, summary
  // 8,000, gap 4,000, model 256. Schema versions 1 and 2 pass while 0 and 3 fail.
  const ResultCase cases[] = {
      {"unchanged", [](ScanResult&) {}, true},
      {"no prompt version or configured model", [](ScanResult& r) { r.prompt_version.reset(); r.configured_model.reset(); }, true},
      {"schema version 1", [](ScanResult& r) { r.review.schema_version = 1; }, true},
      {"schema version 0", [](ScanResult& r) { r.review.schema_version = 0; }, false},
      {"schema version 3", [](ScanResult& r) { r.review.schema_version = 3; }, false},
      {"no evidence at all", [](ScanResult& r) { r.review.evidence.clear(); r.review.constraint_conflicts.clear(); }, true},
      {"32 evidence items", [](ScanResult& r) { r.review.evidence.assign(32, good_evidence()); }, true},
      {"33 evidence items", [](ScanResult& r) { r.review.evidence.assign(33, good_evidence()); }, false},
      {"32 conflicts", [](ScanResult& r) { r.review.constraint_conflicts.assign(32, good_evidence()); }, true},
      {"33 conflicts", [](ScanResult& r) { r.review.constraint_conflicts.assign(33, good_evidence()); }, false},
      {"claim of 2,000 two-byte characters", [](ScanResult& r) { r.review.evidence[0].claim = repeat("\xC3\xA9", 2000); }, true},
      {"claim of 2,001 two-byte characters", [](ScanResult& r) { r.review.evidence[0].claim = repeat("\xC3\xA9", 2001); }, false},
      {"blank claim", [](ScanResult& r) { r.review.evidence[0].claim = " \t\n"; }, false},
      {"jd quote of 1,000 bytes", [](ScanResult& r) { r.review.evidence[0].jd_quote = std::string(1000, 'q'); }, true},
      {"jd quote of 1,001 bytes", [](ScanResult& r) { r.review.evidence[0].jd_quote = std::string(1001, 'q'); }, false},
      {"candidate quote of 1,000 bytes plus a trailing space", [](ScanResult& r) { r.review.evidence[0].candidate_quote = std::string(1000, 'q') + " "; }, false},
      {"blank candidate quote in a conflict", [](ScanResult& r) { r.review.constraint_conflicts[0].candidate_quote = "\xE3\x80\x80"; }, false},
      {"source supplemental", [](ScanResult& r) { r.review.evidence[0].candidate_source = "supplemental"; }, true},
      {"source CV", [](ScanResult& r) { r.review.evidence[0].candidate_source = "CV"; }, false},
      {"source with a space", [](ScanResult& r) { r.review.evidence[0].candidate_source = " cv"; }, false},
      {"source Supplemental", [](ScanResult& r) { r.review.constraint_conflicts[0].candidate_source = "Supplemental"; }, false},
      {"score 101 with strong_match", [](ScanResult& r) { r.review.score = 101; }, false},
      {"score 255", [](ScanResult& r) { r.review.score = 255; }, false},
      {"summary of 8,000 bytes", [](ScanResult& r) { r.review.summary = std::string(8000, 's'); }, true},
      {"summary of 8,001 bytes", [](ScanResult& r) { r.review.summary = std::string(8001, 's'); }, false},
      {"blank summary", [](ScanResult& r) { r.review.summary = "\xC2\xA0"; }, false},
      {"32 requirements", [](ScanResult& r) { r.review.key_requirements.assign(32, "r"); }, true},
      {"33 requirements", [](ScanResult& r) { r.review.key_requirements.assign(33, "r"); }, false},
      {"33 empty unknowns", [](ScanResult& r) { r.review.unknowns.assign(33, ""); }, false},
      {"empty lists", [](ScanResult& r) { r.review.key_requirements.clear(); r.review.matches.clear(); r.review.gaps.clear(); r.review.unknowns.clear(); }, true},
      {"gap of 4,000 bytes", [](ScanResult& r) { r.review.gaps[0] = std::string(4000, 'g'); }, true},
      {"gap of 4,001 bytes", [](ScanResult& r) { r.review.gaps[0] = std::string(4001, 'g'); }, false},
      {"blank match", [](ScanResult& r) { r.review.matches.push_back("\n"); }, false},
      {"empty unknown", [](ScanResult& r) { r.review.unknowns[0] = ""; }, false},
      {"model of 256 bytes", [](ScanResult& r) { r.model = std::string(256, 'm'); }, true},
      {"model of 257 bytes", [](ScanResult& r) { r.model = std::string(257, 'm'); }, false},
      {"blank model", [](ScanResult& r) { r.model = " "; }, false},
      {"empty model", [](ScanResult& r) { r.model = ""; }, false},
      {"match level with a space", [](ScanResult& r) { r.match_level = "strong_match "; }, false},
  };
  for (const auto& c : cases) {
    // A fresh copy per case keeps one case's change from leaking into the next.
    ScanResult result = good_result();
    c.change(result);
    auto error = find_scan_result_error(result);
    if (c.passes) {
      EXPECT_EQ(error, std::nullopt) << c.name;
    } else {
      // Every refusal yields the same code, so the table alone cannot show which rule fired;
      // keeping each case to one change of a passing record is what ties a refusal to its rule.
      EXPECT_EQ(error, (ScanError{"invalid_output", false})) << c.name;
    }
  }
}

TEST(ValidateScanResult, MatchLevelMustBeTheBandOfTheScore) {
  // Each band edge is tried from both sides; 101 fails even with strong_match because it lies
  // above the top band.
  const std::tuple<int, const char*, bool> cases[] = {
      {100, "strong_match", true},   {80, "strong_match", true},     {79, "potential_match", true},
      {60, "potential_match", true}, {59, "low_match", true},        {0, "low_match", true},
      {80, "potential_match", false}, {79, "strong_match", false},   {59, "potential_match", false},
      {60, "low_match", false},      {0, "Low_match", false},        {101, "strong_match", false},
  };
  for (const auto& [score, level, passes] : cases) {
    ScanResult result = good_result();
    // score is held as a std::uint8_t, so 101 is stored unchanged and only the check refuses it.
    result.review.score = static_cast<std::uint8_t>(score);
    result.match_level = level;
    EXPECT_EQ(find_scan_result_error(result).has_value(), !passes) << score << " " << level;
  }
}

// The review check applies the review rules of the result check, shown here with an empty summary.
TEST(ValidateJobReview, IsTheReviewPartOfTheResultCheck) {
  JobReview review = good_result().review;
  EXPECT_EQ(find_job_review_error(review), std::nullopt);
  review.schema_version = 1;
  EXPECT_EQ(find_job_review_error(review), std::nullopt);
  review.summary = "";
  EXPECT_EQ(find_job_review_error(review), invalid_output());
}

struct InputCase {
  const char* name;
  std::function<void(ScanInput&)> change;
  bool passes;
};

TEST(ValidateScanInput, JudgesBlanksAndByteLimits) {
  // cv and jd must be non-blank and at most 262,144 bytes counted before trimming, so a line feed
  // after a full cv tips it over; supplemental may be empty or blank but is capped at 65,536
  // bytes.
  const InputCase cases[] = {
      {"unchanged", [](ScanInput&) {}, true},
      {"cv of 262,144 bytes", [](ScanInput& i) { i.cv = std::string(262144, 'c'); }, true},
      {"cv of 262,145 bytes", [](ScanInput& i) { i.cv = std::string(262145, 'c'); }, false},
      {"cv of 262,144 bytes and a trailing line feed", [](ScanInput& i) { i.cv = std::string(262144, 'c') + "\n"; }, false},
      {"jd of 262,144 bytes", [](ScanInput& i) { i.jd = std::string(262144, 'j'); }, true},
      {"jd of 262,145 bytes", [](ScanInput& i) { i.jd = std::string(262145, 'j'); }, false},
      {"empty supplemental", [](ScanInput& i) { i.supplemental = ""; }, true},
      {"blank supplemental", [](ScanInput& i) { i.supplemental = " \n\t"; }, true},
      {"supplemental of 65,536 bytes", [](ScanInput& i) { i.supplemental = std::string(65536, 's'); }, true},
      {"supplemental of 65,537 bytes", [](ScanInput& i) { i.supplemental = std::string(65537, 's'); }, false},
      {"cv of no-break spaces", [](ScanInput& i) { i.cv = repeat("\xC2\xA0", 3); }, false},
      {"cv of ideographic spaces", [](ScanInput& i) { i.cv = repeat("\xE3\x80\x80", 3); }, false},
      {"empty cv", [](ScanInput& i) { i.cv = ""; }, false},
      {"blank jd", [](ScanInput& i) { i.jd = "\r\n"; }, false},
      {"zero-width space is not white space", [](ScanInput& i) { i.cv = "\xE2\x80\x8B"; }, true},
  };
  for (const auto& c : cases) {
    // This base input passes, so each case's outcome comes from its single change.
    ScanInput input{"cv", "supplemental", "jd", ReviewLanguage::en};
    c.change(input);
    auto error = find_scan_input_error(input);
    if (c.passes) {
      EXPECT_EQ(error, std::nullopt) << c.name;
    } else {
      EXPECT_EQ(error, (ScanError{"invalid_input", false})) << c.name;
    }
  }
}

}  // namespace
}  // namespace qob::scan
