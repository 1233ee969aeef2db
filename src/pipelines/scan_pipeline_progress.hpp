#pragma once
// What a collect-and-scan run reports: its counters, the queue-wait percentiles, and
// the "scan-pipeline-progress" event that carries them to the page. The final record
// is also the reply of collect_and_scan.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/event_sink.hpp"
#include "platform/json.hpp"

namespace qob::pipelines {

inline constexpr std::string_view kScanPipelineProgressEvent = "scan-pipeline-progress";

struct ScanPipelineProgress {
  std::uint64_t queued = 0;     // handed over by the producer, not yet dispatched
  std::uint64_t running = 0;    // scan workers in flight
  std::uint64_t reserved = 0;   // jobs holding a credit reservation
  std::uint64_t completed = 0;  // Job Scans that stored a new Review
  std::uint64_t reused = 0;     // jobs answered with a saved, still reusable Review
  std::uint64_t failed = 0;     // final failures and workers that ended abnormally
  bool stopped = false;
  std::optional<std::string> error;  // the last failure text or stop code
  std::uint64_t timing_samples = 0;
  std::optional<std::uint64_t> queue_wait_p50_ms;
  std::optional<std::uint64_t> queue_wait_p95_ms;

  friend bool operator==(const ScanPipelineProgress&, const ScanPipelineProgress&) = default;
};

// The eleven keys in declaration order, every one written (null where absent).
json::Ordered to_json(const ScanPipelineProgress& progress);

// Nearest rank: the sample at rank ceil(n * percent / 100), at least 1 and at most n,
// of the samples in ascending order; none without samples. The rank is capped at n
// so that a percent above 100 names the largest sample instead of reading past the
// end. The caller's samples keep their order.
std::optional<std::uint64_t> nearest_rank_percentile(std::span<const std::uint64_t> samples, std::uint64_t percent);

// A lost event never ends the run that sent it.
void emit_scan_pipeline_progress(EventSink& events, const ScanPipelineProgress& progress) noexcept;

}  // namespace qob::pipelines
