#pragma once
// Limits and consistency rules of the scan records. Each check is a pure function
// of one record that stops at its first failing rule and answers nothing (passes)
// or a ScanError that is never retryable: "invalid_input" for what the program
// would send, "invalid_output" for what the service returned or a saved Review
// holds. No check tells which field failed.
//
// Lengths are UTF-8 bytes of the untrimmed text and every maximum is inclusive;
// "blank" means nothing is left after trimming Unicode White_Space.
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "records/scan_error.hpp"
#include "records/scan_records.hpp"

namespace qob::scan {

inline constexpr std::size_t kMaxCvBytes = 262'144;
inline constexpr std::size_t kMaxJdBytes = 262'144;
inline constexpr std::size_t kMaxSupplementalBytes = 65'536;
inline constexpr std::size_t kMaxClaimBytes = 4'000;
inline constexpr std::size_t kMaxQuoteBytes = 1'000;
inline constexpr std::size_t kMaxEvidenceItems = 32;
inline constexpr std::size_t kMaxSummaryBytes = 8'000;
inline constexpr std::size_t kMaxListEntries = 32;
inline constexpr std::size_t kMaxListEntryBytes = 4'000;
inline constexpr std::size_t kMaxModelBytes = 256;
inline constexpr std::uint8_t kMaxScore = 100;

// Whether `text` is not blank and at most `max_bytes` long: the rule of every
// required text of the records, Cover Letters' included.
bool filled_within(std::string_view text, std::size_t max_bytes);

// The match band of a score of at most 100: "strong_match", "potential_match" or "low_match".
std::string_view match_band(std::uint8_t score);

// The record's error, or none when it passes.
std::optional<ScanError> find_scan_input_error(const ScanInput& input);
std::optional<ScanError> find_job_review_error(const JobReview& review);
std::optional<ScanError> find_scan_result_error(const ScanResult& result);

// Steps of find_job_review_error: true when the part passes.
bool is_valid_evidence_item(const Evidence& item);
bool are_valid_evidence_lists(const std::vector<Evidence>& evidence, const std::vector<Evidence>& conflicts);
bool has_valid_string_lists(const JobReview& review);

}  // namespace qob::scan
