#pragma once
// A collect-and-scan run: a source producer collects the listings on a thread of its
// own and hands every stored job over a bounded channel to the run's loop, which
// dispatches each one within the service's capacity and the credit budget to a scan
// worker thread running the Job Scan, settles what the workers return and reports
// progress after every wake-up.
//
// Threads of one run, none ever detached: the command's own thread runs the loop; the
// producer's thread closes the channel's sending end on every exit; the loop closes
// the receiving end when the run stops and at its end, then awaits every worker and
// joins the producer before it answers, on every path out, an exception included.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/collection_slot.hpp"
#include "pipelines/scan_dispatch.hpp"
#include "pipelines/scan_pipeline_progress.hpp"
#include "pipelines/scan_source.hpp"
#include "platform/clock.hpp"
#include "platform/event_sink.hpp"
#include "platform/result.hpp"
#include "scan/api_client.hpp"
#include "scan/job_scan_profiles.hpp"

namespace qob::pipelines {

inline constexpr std::string_view kInvalidSpendingConfirmation = "Invalid Scan spending confirmation.";
inline constexpr std::uint64_t kMaxSpendingConfirmation = 50;
inline constexpr std::string_view kPipelineConsentRequired = "Allow AI data transfer before scanning.";
inline constexpr std::string_view kWorkerTimingPrefix = "qob_scan_timing queue_ms=";
inline constexpr std::string_view kSourceProducerStoppedUnexpectedly = "Source producer stopped unexpectedly.";

// Everything a run's loop reaches outside its own state.
struct ScanPipelineSeams {
  DispatchSeams dispatch;
  // The producer's body, run on its own thread; the thread closes the channel's
  // sending end whenever the body returns or throws.
  std::function<Result<void>(std::atomic<bool>& producer_stop, ScanSourceChannel& channel)> producer;
  // One scan worker's body, run on a thread of its own; throwing is an abnormal end.
  std::function<ScanWorkerResult(const JobToStart& job)> worker;
};

// The collect-and-scan run behind the command: checks the listing count and the
// consent, fixes the budget (the fewest of the URLs, the remaining credits and the
// spending confirmation), then runs the loop with the real producer, service, store
// and Job Scan. One connection serves every request of the run.
Result<ScanPipelineProgress> run_scan_pipeline(std::optional<std::uint64_t> max_credits, const app::App& app,
                                               const std::filesystem::path& folder, const std::string& credential,
                                               const std::vector<std::string>& urls,
                                               const scan::SelectedProfile& evidence,
                                               const app::CollectionStopFlag& run_stop,
                                               const scan::ApiConnection& connection, unsigned concurrency);

// One scan worker: the Job Scan of the job (a still reusable saved Review is returned
// instead of spending a credit), timed from the hand-over. With QOB_SCAN_DIAGNOSTICS
// exactly "1" it writes "qob_scan_timing queue_ms={} worker_ms={} outcome={}".
ScanWorkerResult run_timed_scan(const std::filesystem::path& folder, const scan::ApiConnection& connection,
                                const std::string& credential, const scan::SelectedProfile& evidence,
                                const app::CollectionStopFlag& run_stop, const Clock& clock,
                                const JobToStart& job);

// The loop and the end of the run, after the setup has fixed the budget: the final
// record, or the failure text of the loop or of the producer.
Result<ScanPipelineProgress> drive_scan_pipeline(EventSink& events, const Clock& clock,
                                                 const app::CollectionStopFlag& run_stop, unsigned concurrency,
                                                 std::uint64_t budget, const ScanPipelineSeams& seams);

}  // namespace qob::pipelines
