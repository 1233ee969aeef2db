#pragma once
// Collect-and-scan's source producer: the listings are collected in order, and every
// stored job is handed to the run's loop over a channel bounded to twice the run's
// concurrency, so the producer waits while the scans fall behind.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/collection_slot.hpp"
#include "collection/seek_collection.hpp"
#include "platform/channel.hpp"
#include "platform/clock.hpp"
#include "platform/event_sink.hpp"
#include "platform/result.hpp"

namespace qob::pipelines {

// One stored job handed to the run's loop.
struct ScanSourceItem {
  std::int64_t job_id = 0;
  // Taken just before the send, so a wait for room in the channel counts as queue time.
  Clock::Instant queued_at;
};
using ScanSourceChannel = BoundedChannel<ScanSourceItem>;

// Runs on the producer's thread for each stored job just before it is sent.
using BeforeHandOver = std::function<void(const store::SavedJob& job)>;

// The collection behind the producer. The walk ends at the next URL once
// `producer_stop` is set (by the loop, or here once the run is cancelled or the
// channel's receiving end is closed); each stored job is sent on `channel`, blocking
// while it is full, unless the run's own flag is set.
Result<std::vector<collection::CollectionItemOutcome>> produce_scan_sources(
    const std::filesystem::path& folder, const std::vector<std::string>& urls, std::atomic<bool>& producer_stop,
    const app::CollectionStopFlag& run_stop, EventSink& events, const Clock& clock, ScanSourceChannel& channel,
    const collection::SeekCollectionSeams& seams = {}, const BeforeHandOver& before_hand_over = {});

}  // namespace qob::pipelines
