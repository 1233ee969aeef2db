#pragma once
// The automatic Job Scan: page through live search results for one keyword and
// location, store the job of every listing not met before in the run (or find it
// stored), and run a Job Scan of each against the selected Profile. A job with a
// reusable saved Review is answered from it without spending a credit.
//
// The run holds the collection slot from just after its search is made until it
// replies. It ends normally (with a stop reason) when it is cancelled, the credit
// balance reads 0, a page brings nothing new, or, unless it is continuous, 20 fresh
// Job Scans have succeeded; any other end is an error text. After every listing it
// deals with, and once more at a normal end, the page gets its counts as the event
// "job-scan-progress".
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "app/collection_slot.hpp"
#include "pipelines/live_job_source.hpp"
#include "platform/event_sink.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "records/profile_records.hpp"

namespace qob::pipelines {

inline constexpr std::string_view kJobScanProgressEvent = "job-scan-progress";
inline constexpr std::uint32_t kScanTarget = 20;

inline constexpr std::string_view kJobSourceStopped = "Job source stopped unexpectedly.";
inline constexpr std::string_view kPaginationExhausted = "SEEK pagination exceeded its supported range.";

// Why a run ended normally.
inline constexpr std::string_view kStopStopped = "stopped";
inline constexpr std::string_view kStopInsufficientBalance = "insufficient_balance";
inline constexpr std::string_view kStopJdExhausted = "jd_exhausted";
inline constexpr std::string_view kStopTargetReached = "target_reached";

// The run's counts: the reply and the payload of every progress event. Counters only
// grow, one at a time; the stop reason is set once, when the run decides to end.
struct ScanBatchSummary {
  std::uint32_t successful = 0;  // fresh Job Scans that stored a Review
  std::uint32_t reused = 0;      // answered from a reusable saved Review
  std::uint32_t skipped = 0;     // listings whose job description was incomplete
  std::uint32_t failed = 0;      // failed inspections and Job Scans that did not end the run
  std::optional<std::string> stop_reason;

  friend bool operator==(const ScanBatchSummary&, const ScanBatchSummary&) = default;
};

// {"successful", "reused", "skipped", "failed", "stopReason"}, every key written,
// the stop reason null while the run goes on.
json::Ordered to_json(const ScanBatchSummary& summary);

// Broadcasts the counts as "job-scan-progress"; a failure to emit is ignored.
void emit_job_scan_progress(EventSink& events, const ScanBatchSummary& summary);

// The body of start_job_scan: makes the live source for the search, then runs as
// run_automatic_scan_over.
Result<ScanBatchSummary> run_automatic_scan(app::App& app, app::CollectionSlot& slot, const std::string& credential,
                                            std::string_view keyword, std::string_view location, bool continuous,
                                            const scan::ExpectedContext& expected);

// The run over a job source already made: takes the slot, checks the Profile and the
// consent, and pages through the source. The service is the one QOB_API_URL names.
Result<ScanBatchSummary> run_automatic_scan_over(app::App& app, app::CollectionSlot& slot,
                                                 std::shared_ptr<const JobSource> source,
                                                 const std::string& credential, bool continuous,
                                                 const scan::ExpectedContext& expected);

}  // namespace qob::pipelines
