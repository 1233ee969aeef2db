#pragma once
// Local storage: how much disk the data folder takes, the user's protection of a
// job's Reviews against bulk clean-up, and the removal of Reviews (one pair, or
// every Review bulk clean-up may take) with the finished scan operations only they
// needed, followed by compaction of the database file.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/sqlite.hpp"

namespace qob::store {

// Above this many bytes the page warns about the folder's size.
inline constexpr std::uint64_t kStorageWarningBytes = 1'000'000'000;

inline constexpr std::string_view kMeasureStorageError =
    "Could not measure QOB local storage. Check folder permissions and retry.";
inline constexpr std::string_view kReviewCleanupError =
    "Could not clean local Reviews. Existing data remains available; retry after active work finishes.";
inline constexpr std::string_view kPendingScanCleanupError = "Resolve the pending Scan before deleting this result.";
inline constexpr std::string_view kReviewGoneError = "Review is no longer available.";
inline constexpr std::string_view kCompactionError =
    "Reviews were removed, but disk compaction could not finish. Refresh storage usage and retry later.";

struct StorageUsage {
  std::uint64_t bytes = 0;
  bool warning = false;  // bytes > kStorageWarningBytes

  friend bool operator==(const StorageUsage&, const StorageUsage&) = default;
};

struct ReviewCleanupResult {
  std::uint64_t removed = 0;
  StorageUsage usage;  // measured after the compaction
};

// {"bytes","warning"} and {"removed","usage"}, in that order.
json::Ordered to_json(const StorageUsage& usage);
json::Ordered to_json(const ReviewCleanupResult& result);

// Total length (st_size) of every file under `folder`, depth first. Entries that
// are symbolic links add nothing and are not followed; `folder` itself is listed
// even when it is a link. The first entry that cannot be listed or read fails the
// whole walk with its error.
Expected<std::uint64_t, std::error_code> folder_size(const std::filesystem::path& folder);

// folder_size as the page sees it; opens no database connection.
Result<StorageUsage> measure_local_storage(const std::filesystem::path& folder);

// Marks a stored job's Reviews as protected (or not) against bulk clean-up. An
// unknown job fails with the read-job text and writes nothing.
Result<void> set_job_protection(const std::filesystem::path& folder, std::int64_t job_id, bool is_protected);

// Whether a Review with this id is stored (false: no row; an error: anything else).
sqlite::SqlResult<bool> review_exists(sqlite::Connection& connection, std::int64_t review_id);

// Points of a clean-up where tests hold locks or kill the process.
enum class CleanupStep {
  opened,         // the store is open; nothing is locked yet
  first_removed,  // inside the transaction, after the first Review's DELETE
  committed,      // the removal is committed; compaction is next
};

// With a review id: removes every Review of that Review's (job, evidence) pair.
// Without: every Review whose job is unprotected, not shortlisted and whose pair
// has no pending scan. Then compacts the file and measures the folder.
Result<ReviewCleanupResult> cleanup_reviews(const std::filesystem::path& folder, std::optional<std::int64_t> review_id,
                                            const std::function<void(CleanupStep)>& checkpoint = {});

}  // namespace qob::store
