#pragma once
// Saved Job Reviews: one per (job, evidence) pair, each the result of the scan
// operation that produced it, read back as the page sees them.
//
// Each read works on a connection its caller opened with store::open_store and answers
// its result or one fixed text.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/sqlite.hpp"
#include "records/scan_records.hpp"

namespace qob::scan {

// Every SQLite failure of the Reviews, the scan operations and the consent.
inline constexpr std::string_view kReviewStoreError = "QOB could not read or save local Job Reviews.";
inline Failure review_store_error() { return fail(std::string(kReviewStoreError)); }

// One stored Review as the page sees it. The status fields (validity, notice,
// reusable) stay empty here; only the comparison with the current Profile, job and
// analysis settings fills them.
struct SavedReview {
  std::string candidate_hash;           // the evidence row's content hash, live or scrubbed
  std::optional<std::string> jd_hash;   // of the operation that produced the Review
  std::optional<std::string> language;  // of that operation, as stored
  bool is_protected = false;
  std::vector<std::string> validity;
  std::optional<std::string> metadata_notice;
  bool reusable = false;
  std::int64_t id = 0;
  std::int64_t job_id = 0;
  std::int64_t evidence_id = 0;
  ScanResult result;

  friend bool operator==(const SavedReview&, const SavedReview&) = default;
};

// Eleven keys in this order; `result` is written again from the decoded record.
json::Ordered to_json(const SavedReview& review);
json::Ordered to_json(const std::vector<SavedReview>& reviews);

// Every stored Review whose operation and evidence rows exist and whose result
// decodes and passes its checks, the newest valid one of each pair; ordered by score
// (highest first), then job id, ties keeping newest id first. Any failure, a column
// of an unexpected type in any row included, fails the whole call.
Result<std::vector<SavedReview>> query_saved_reviews(sqlite::Connection& connection);
// The pair's element of query_saved_reviews, or none; fails exactly when it does.
// Only the pair's rows are read and decoded; the others' column types are checked.
Result<std::optional<SavedReview>> find_saved_review(sqlite::Connection& connection, std::int64_t job_id,
                                                     std::int64_t evidence_id);
// The same on a store connection of its own, closed again before this returns.
Result<std::optional<SavedReview>> find_saved_review(const std::filesystem::path& data_dir, std::int64_t job_id,
                                                     std::int64_t evidence_id);

}  // namespace qob::scan
