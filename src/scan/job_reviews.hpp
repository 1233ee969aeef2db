#pragma once
// Job Reviews and the scan operations that produce them.
//
// Every Job Scan that reaches the service is first written down as a scan operation:
// the operation key it is submitted under, the request itself and its status. While
// the operation is pending the same key can be submitted again or polled. The
// service's result is stored, in one transaction, as the single Review of its (job,
// evidence) pair, with an id that is never handed out twice.
//
// Each operation works on a connection its caller opened with open_store (or opens
// its own where it says so) and answers its result or one fixed text.
#include <chrono>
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
#include "scan/api_client.hpp"
#include "scan/api_health.hpp"
#include "scan/job_scan_profiles.hpp"
#include "store/didaviz_store.hpp"

namespace qob::scan {

// Every SQLite failure of the Reviews, the scan operations and the consent.
inline constexpr std::string_view kReviewStoreError = "QOB could not read or save local Job Reviews.";
inline Failure review_store_error() { return fail(std::string(kReviewStoreError)); }

// ---- Saved Reviews ----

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
// Every row is mapped, but only the pair's results are decoded.
Result<std::optional<SavedReview>> find_saved_review(sqlite::Connection& connection, std::int64_t job_id,
                                                     std::int64_t evidence_id);

// ---- Comparison status ----

// Reasons, in the order in which they are added.
inline constexpr std::string_view kReasonProfileChanged = "Profile changed";
inline constexpr std::string_view kReasonJdChanged = "JD changed";
inline constexpr std::string_view kReasonLanguageDiffers = "Review language differs";
inline constexpr std::string_view kReasonModelChanged = "Model changed";
inline constexpr std::string_view kReasonModelIdentityUnknown = "Actual model identity unknown";
inline constexpr std::string_view kReasonPromptChanged = "Prompt changed";

inline constexpr std::string_view kLegacyReviewNotice =
    "This saved Review predates comparison metadata. Its original JD, language or prompt cannot be verified. The "
    "saved result remains available.";
inline constexpr std::string_view kSettingsUnknownNotice =
    "Current analysis settings are unavailable. The saved result remains available.";

// Every Review of query_saved_reviews, in its order, compared with what a new Job
// Scan would use: the current evidence id and Review language, each job's stored
// description, and the service's current model and prompt (`settings`; none when
// they are unknown, which makes no Review reusable). Reviews with reasons stay in
// the list. A job that cannot be read fails the whole call with the job-read text.
Result<std::vector<SavedReview>> list_saved_reviews(sqlite::Connection& connection,
                                                    std::int64_t current_evidence_id,
                                                    ReviewLanguage current_language,
                                                    const std::optional<AnalysisMetadata>& settings);
// The first element of `reviews` with both ids; null when there is none. Points into
// `reviews`.
const SavedReview* find_review_of_pair(const std::vector<SavedReview>& reviews, std::int64_t job_id,
                                       std::int64_t evidence_id);

// ---- Scan operations ----

inline constexpr std::int64_t kRecoveryWindowSeconds = 1'800;

inline constexpr std::string_view kPendingScanInvalid = "Pending Job Scan is invalid.";
inline constexpr std::string_view kPendingScanOutsideWindow =
    "A pending Scan is outside its 30-minute recovery window. After Admin remedies its accounting, use Recover "
    "pending results before explicitly starting this comparison again.";
inline constexpr std::string_view kScanInputOversized = "Job Scan input is invalid or oversized.";
inline constexpr std::string_view kScanInputInvalid = "Job Scan input is invalid.";
inline constexpr std::string_view kScanOutputInvalid = "Job Scan output is invalid.";
inline constexpr std::string_view kSavedReviewUnavailable = "Saved Review is unavailable.";

// The operation a Job Scan submits or polls.
struct PendingScan {
  std::string operation_key;
  ScanInput request;
};

// One pending operation as listed: its key and whether its request is still stored
// (it is emptied 1,800 s after creation). Written as [key, boolean].
struct PendingScanOperation {
  std::string operation_key;
  bool has_request = false;

  friend bool operator==(const PendingScanOperation&, const PendingScanOperation&) = default;
};

json::Ordered to_json(const PendingScanOperation& operation);
json::Ordered to_json(const std::vector<PendingScanOperation>& operations);

// The operation behind a pair's newest Review.
struct ReviewOperation {
  std::int64_t rowid = 0;
  std::string operation_key;
};

// Resumes the pair's pending operation while it is younger than 1,800 s (its
// stored request, not checked again), refuses when it is older, and otherwise
// records a new operation whose stored request is the exact text later submitted.
// No transaction: of two racing inserts for one pair the unique pending index lets
// one through. Nothing is written on failure.
Result<PendingScan> begin_or_resume_scan(sqlite::Connection& connection, const store::SavedJob& job,
                                         const SelectedProfile& evidence);
// Stores a result as its pair's one Review and completes the operation, unless a
// newer operation (greater rowid) already stored the pair's Review: then only the
// operation is completed. Answers the pair's Review as read after the commit. The
// file is unchanged by any failure up to the commit.
Result<SavedReview> store_completed_scan(sqlite::Connection& connection, std::string_view operation_key,
                                         const ScanResult& result);
sqlite::SqlResult<std::optional<ReviewOperation>> latest_review_operation(sqlite::Connection& connection,
                                                                          std::int64_t job_id,
                                                                          std::int64_t evidence_id);
// In the order SQLite returns them.
Result<std::vector<PendingScanOperation>> list_pending_scan_operations(sqlite::Connection& connection);
// Whether any listed operation belongs to the pair. A key that cannot be looked up
// (its row gone included) counts as no and the search goes on.
bool scan_operation_matches_any(const std::vector<PendingScanOperation>& pending, sqlite::Connection& connection,
                                std::int64_t job_id, std::int64_t evidence_id);
// The back-off the service connection last recorded for the pair's newest pending
// operation; none on any failure. Opens and closes its own store connection.
std::optional<std::chrono::nanoseconds> find_inflight_pending_scan(const ApiConnection& api,
                                                                   const std::filesystem::path& data_dir,
                                                                   std::int64_t job_id, std::int64_t evidence_id);
// Marks an operation failed and empties its request, whatever its status was: the
// step after an error that can never succeed on a retry. The number of rows changed
// (0 when no operation has the key), or the database error.
sqlite::SqlResult<int> mark_scan_operation_failed(sqlite::Connection& connection, std::string_view operation_key);
// The same on a store connection of its own, opened and closed again: fails with
// open_store's text, or kReviewStoreError when the update fails.
Result<void> mark_scan_operation_failed(const std::filesystem::path& data_dir, std::string_view operation_key);

}  // namespace qob::scan
