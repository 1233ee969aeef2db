#include "pipelines/scan_pipeline_progress.hpp"

#include <algorithm>
#include <vector>

namespace qob::pipelines {

json::Ordered to_json(const ScanPipelineProgress& progress) {
  json::Ordered out = json::Ordered::object();
  out["queued"] = progress.queued;
  out["running"] = progress.running;
  out["reserved"] = progress.reserved;
  out["completed"] = progress.completed;
  out["reused"] = progress.reused;
  out["failed"] = progress.failed;
  out["stopped"] = progress.stopped;
  out["error"] = json::or_null(progress.error);
  out["timingSamples"] = progress.timing_samples;
  out["queueWaitP50Ms"] = json::or_null(progress.queue_wait_p50_ms);
  out["queueWaitP95Ms"] = json::or_null(progress.queue_wait_p95_ms);
  return out;
}

std::optional<std::uint64_t> nearest_rank_percentile(std::span<const std::uint64_t> samples, std::uint64_t percent) {
  if (samples.empty()) return std::nullopt;
  const std::uint64_t n = samples.size();
  // At or above 100 the rank is n; below it n * percent cannot overflow for any list
  // that fits in memory.
  std::uint64_t rank = percent >= 100 ? n : (n * percent + 99) / 100;
  rank = std::clamp<std::uint64_t>(rank, 1, n);
  std::vector<std::uint64_t> sorted(samples.begin(), samples.end());
  auto nth = sorted.begin() + static_cast<std::ptrdiff_t>(rank - 1);
  std::nth_element(sorted.begin(), nth, sorted.end());
  return *nth;
}

void emit_scan_pipeline_progress(EventSink& events, const ScanPipelineProgress& progress) noexcept {
  try {
    emit_event(events, kScanPipelineProgressEvent, to_json(progress));
  } catch (...) {
    // Building the payload can only fail for want of memory; the run goes on without it.
  }
}

}  // namespace qob::pipelines
