#include "pipelines/automatic_scans.hpp"

namespace qob::pipelines {

json::Ordered to_json(const ScanBatchSummary& summary) {
  json::Ordered out = json::Ordered::object();
  out["successful"] = summary.successful;
  out["reused"] = summary.reused;
  out["skipped"] = summary.skipped;
  out["failed"] = summary.failed;
  out["stopReason"] = json::or_null(summary.stop_reason);
  return out;
}

void emit_job_scan_progress(EventSink& events, const ScanBatchSummary& summary) {
  emit_event(events, kJobScanProgressEvent, to_json(summary));
}

}  // namespace qob::pipelines
