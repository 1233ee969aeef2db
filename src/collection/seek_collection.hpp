#pragma once
// A SEEK collection run: a list of job URLs in, one outcome per distinct URL out. A
// URL already stored as a job's canonical URL is reused; any other is read live
// through the browser helper (paced) and a complete job is stored. After each URL
// the page gets a "seek-collection-progress" event with that URL's outcome.
//
// run_seek_collection answers collect_seek_jobs; walk_seek_collection is the same
// walk for a caller that takes each outcome as it comes (collect-and-scan's source
// producer). Both block their thread for the whole run and hold no database
// connection between steps.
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

// Where a run reaches outside. The default is the program's.
struct SeekCollectionSeams {
  // Runs the helper's live-detail operation. Default: the real helper behind the
  // process-wide pacing, its waits on the run's clock.
  HelperOperationRunner helper;
};

// The body of collect_seek_jobs. Fails as a whole (and emits nothing) only for more
// than 50 URLs or when the stored jobs cannot be read at the start; every later
// failure stays with its URL. A stop ends the run at the next URL and is no failure.
Result<std::vector<CollectionItemOutcome>> run_seek_collection(const std::filesystem::path& folder,
                                                               const std::vector<std::string>& urls,
                                                               const app::CollectionStopFlag& stop, EventSink& events, const Clock& clock,
                                                               const SeekCollectionSeams& seams = {});

// Called on the run's thread with each URL's outcome, after its event.
using CollectionItemHandler = std::function<void(const CollectionItemOutcome&)>;

// The walk behind run_seek_collection, for a caller that decides itself when to stop
// (`stop_requested`, asked before each URL) and takes each outcome as it comes
// (`on_item`): collect-and-scan's source producer.
Result<std::vector<CollectionItemOutcome>> walk_seek_collection(const std::filesystem::path& folder,
                                                                const std::vector<std::string>& urls,
                                                                const std::function<bool()>& stop_requested,
                                                                EventSink& events, const Clock& clock,
                                                                const CollectionItemHandler& on_item,
                                                                const SeekCollectionSeams& seams = {});

// The stored job of an outcome: reused or saved; none for anything else.
const store::SavedJob* saved_job(const CollectionItemOutcome& item);

// Stores a complete job; any other outcome is "notSaved" and touches nothing. When
// the job's identity is already stored, the row that holds it is the answer.
Result<JobSaveResult> persist_detail_outcome(const std::filesystem::path& folder, DetailOutcome outcome);

// The first stored job that holds the same job: same source, and the same canonical
// URL or the same external id (both present). Null when none does.
const store::SavedJob* find_stored_job_match(const std::vector<store::SavedJob>& stored,
                                             const store::CollectedJob& job);

}  // namespace qob::collection
