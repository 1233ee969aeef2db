#include "pipelines/scan_source.hpp"

namespace qob::pipelines {

Result<std::vector<collection::CollectionItemOutcome>> produce_scan_sources(
    const std::filesystem::path& folder, const std::vector<std::string>& urls, std::atomic<bool>& producer_stop,
    const app::CollectionStopFlag& run_stop, EventSink& events, const Clock& clock, ScanSourceChannel& channel,
    const collection::SeekCollectionSeams& seams, const BeforeHandOver& before_hand_over) {
  auto hand_over = [&](const collection::CollectionItemOutcome& item) {
    if (run_stop.is_set()) {
      // A cancelled run hands nothing more to the scan workers and ends at the next URL.
      producer_stop.exchange(true, std::memory_order_seq_cst);
      return;
    }
    const store::SavedJob* job = collection::saved_job(item);
    if (!job) return;
    if (before_hand_over) before_hand_over(*job);
    if (!channel.send(ScanSourceItem{job->id, clock.now()})) {
      producer_stop.exchange(true, std::memory_order_seq_cst);  // the loop has stopped listening
    }
  };
  auto stop_requested = [&producer_stop] { return producer_stop.load(std::memory_order_relaxed); };
  return collection::walk_seek_collection(folder, urls, stop_requested, events, clock, hand_over, seams);
}

}  // namespace qob::pipelines
