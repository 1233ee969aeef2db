#pragma once
// A SEEK collection run: a list of job URLs in, one outcome per distinct URL out. A
// URL already stored as a job's canonical URL is reused; any other is read live
// through the browser helper (paced) and a complete job is stored. After each URL
// the page gets a "seek-collection-progress" event with that URL's outcome.
//
// Two variants share every rule: run_seek_collection answers collect_seek_jobs;
// run_seek_collection_for_scan also hands each stored job to the scan workers of
// collect-and-scan over a bounded channel. Both block their thread for the whole
// run and hold no database connection between steps.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/collection_slot.hpp"
#include "collection/browser_protocol.hpp"
#include "collection/seek_source.hpp"
#include "platform/channel.hpp"
#include "platform/clock.hpp"
#include "platform/event_sink.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "store/didaviz_store.hpp"

namespace qob::collection {

inline constexpr std::size_t kMaxListingsPerCollection = 50;
inline constexpr std::string_view kTooManyListings = "Choose at most 50 listings per collection.";
inline constexpr std::string_view kSeekCollectionProgressEvent = "seek-collection-progress";

// What became of one URL's job.
namespace job_save {
// Stored: reused, newly inserted, or the row that already held this job.
struct Saved {
  store::SavedJob job;
};
// The page gave no complete job (incomplete, access challenge, authentication); nothing stored.
struct NotSaved {
  DetailOutcome outcome;
};
}  // namespace job_save

using JobSaveResult = std::variant<job_save::Saved, job_save::NotSaved>;

// {"kind":"saved","job":{...}} or {"kind":"notSaved","outcome":{...}}
json::Ordered to_json(const JobSaveResult& result);

// The result for one URL: exactly one of `outcome` and `error` is present.
// `diagnostics` are those the live job-detail request returned, whenever it
// returned a result (also when the job was then saved or storing it failed).
struct CollectionItemOutcome {
  std::string url;  // exactly as the caller gave it
  std::optional<JobSaveResult> outcome;
  std::optional<std::string> error;
  std::optional<BrowserDiagnostics> diagnostics;
};

// Every key written, in the order url, outcome, error, diagnostics.
json::Ordered to_json(const CollectionItemOutcome& item);
// The reply of collect_seek_jobs: a JSON array of the outcomes, written item by
// item so that the jobs' descriptions are not held once more as a JSON tree.
std::string dump_collection_outcomes(const std::vector<CollectionItemOutcome>& items);

// Hands one stored job to the scan workers of collect-and-scan.
struct ScanSourceItem {
  std::int64_t job_id = 0;
  // Taken just before the send, so a wait for room in the channel counts as queue time.
  Clock::Instant queued_at;
};

// Where a run reaches outside. The default is the program's.
struct SeekCollectionSeams {
  // Runs the helper's live-detail operation. Default: default_helper_runner(), the
  // real helper behind the process-wide pacing.
  HelperOperationRunner helper;
};

// The body of collect_seek_jobs. Fails as a whole (and emits nothing) only for more
// than 50 URLs or when the stored jobs cannot be read at the start; every later
// failure stays with its URL. A stop ends the run at the next URL and is no failure.
Result<std::vector<CollectionItemOutcome>> run_seek_collection(const std::filesystem::path& folder,
                                                               const std::vector<std::string>& urls,
                                                               const app::CollectionStopFlag& stop, EventSink& events, const Clock& clock,
                                                               const SeekCollectionSeams& seams = {});

// The source producer of collect-and-scan. The loop watches `producer_stop` (set by
// the pipeline, or here once the run is cancelled or the channel's receiving end is
// closed); each saved job is sent on `channel`, blocking while it is full, unless
// the run's own flag is set.
Result<std::vector<CollectionItemOutcome>> run_seek_collection_for_scan(
    const std::filesystem::path& folder, const std::vector<std::string>& urls, std::atomic<bool>& producer_stop,
    const app::CollectionStopFlag& run_stop, EventSink& events, const Clock& clock, BoundedChannel<ScanSourceItem>& channel,
    const SeekCollectionSeams& seams = {});

// Stores a complete job; any other outcome is "notSaved" and touches nothing. When
// the job's identity is already stored, the row that holds it is the answer.
Result<JobSaveResult> persist_detail_outcome(const std::filesystem::path& folder, DetailOutcome outcome);

// The first stored job that holds the same job: same source, and the same canonical
// URL or the same external id (both present). Null when none does.
const store::SavedJob* find_stored_job_match(const std::vector<store::SavedJob>& stored,
                                             const store::CollectedJob& job);

}  // namespace qob::collection
