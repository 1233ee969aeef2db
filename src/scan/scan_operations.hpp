#pragma once
// The scan operations that produce Job Reviews.
//
// Every Job Scan that reaches the service is first written down as a scan operation:
// the operation key it is submitted under, the request itself and its status. While
// the operation is pending the same key can be submitted again or polled. The
// service's result is stored, in one transaction, as the single Review of its (job,
// evidence) pair, with an id that is never handed out twice.
//
// Each operation works on a connection its caller opened with store::open_store (or opens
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
#include "scan/saved_reviews.hpp"
#include "store/didaviz_store.hpp"

namespace qob::scan {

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
