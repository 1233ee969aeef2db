/*
 * Tests the scan pipeline progress record in three parts: its JSON form, a nearest-rank percentile
 * helper, and the event that sends the record to a sink. The JSON test checks the key order and
 * that an unset error and unset percentiles become null. The percentile table checks ranks and
 * caps and that the input keeps its order. The event test checks the event name and payload, and
 * that a sink which throws does not pass its exception out.
 */
#include "pipelines/scan_pipeline_progress.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qob::pipelines {
namespace {

TEST(ScanPipelineProgress, WritesElevenKeysInOrderWithNulls) {
  EXPECT_EQ(json::dump(to_json(ScanPipelineProgress{})),
            R"({"queued":0,"running":0,"reserved":0,"completed":0,"reused":0,"failed":0,"stopped":false,)"
            R"("error":null,"timingSamples":0,"queueWaitP50Ms":null,"queueWaitP95Ms":null})");
  // The last field is the largest 64-bit unsigned value, to check it is written as an exact
  // integer.
  ScanPipelineProgress full{1, 2, 3, 4, 5, 6, true, "Job Scan failed: busy", 7, 8, 18446744073709551615u};
  EXPECT_EQ(json::dump(to_json(full)),
            R"({"queued":1,"running":2,"reserved":3,"completed":4,"reused":5,"failed":6,"stopped":true,)"
            R"("error":"Job Scan failed: busy","timingSamples":7,"queueWaitP50Ms":8,)"
            R"("queueWaitP95Ms":18446744073709551615})");
}

TEST(NearestRankPercentile, PicksTheSampleAtTheRankAndNeverReadsPastTheEnd) {
  struct Case {
    std::vector<std::uint64_t> samples;
    std::uint64_t percent;
    std::optional<std::uint64_t> want;
  };
  // The expected values follow rank = ceil(n x percent / 100), clamped to 1..n, over the sorted
  // samples. For example, 20 samples at 95% give rank 19, which is the value 190.
  const Case cases[] = {
      {{}, 50, std::nullopt},
      {{}, 95, std::nullopt},
      {{42}, 50, 42},
      {{42}, 95, 42},
      {{5, 1, 3, 2}, 50, 2},
      {{5, 1, 3, 2}, 95, 5},
      {{5, 1, 3, 2}, 0, 1},    // the rank is at least 1
      {{5, 1, 3, 2}, 25, 1},   // 4 x 25 / 100 = 1 exactly
      {{5, 1, 3, 2}, 26, 2},   // rounded up
      {{5, 1, 3, 2}, 100, 5},
      // Above 100 the rank would pass n: capped, the largest sample.
      {{5, 1, 3, 2}, 101, 5},
      {{5, 1, 3, 2}, 250, 5},
      {{5, 1, 3, 2}, 18446744073709551615u, 5},
      {{7, 7, 7}, 50, 7},
      {{10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 130, 140, 150, 160, 170, 180, 190, 200}, 95, 190},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.samples.size() << " samples, " << c.percent << "%");
    const std::vector<std::uint64_t> before = c.samples;
    EXPECT_EQ(nearest_rank_percentile(c.samples, c.percent), c.want);
    EXPECT_EQ(c.samples, before);  // the caller's order is kept
  }
}

// Keeps every event name and payload in arrival order. The mutex guards the list in case emit is
// called concurrently.
class CapturingSink final : public EventSink {
 public:
  void emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(mutex_);
    events.emplace_back(std::string(event), std::move(payload));
  }
  std::vector<std::pair<std::string, std::string>> events;

 private:
  std::mutex mutex_;
};

// Throws on every emit, so the test can show that emit_scan_pipeline_progress keeps the failure
// inside.
class ThrowingSink final : public EventSink {
 public:
  void emit(std::string_view, std::string) override { throw std::runtime_error("window gone"); }
};

TEST(ScanPipelineProgressEvent, CarriesTheRecordAndSwallowsAFailureToEmit) {
  CapturingSink sink;
  ScanPipelineProgress progress;
  progress.completed = 2;
  progress.error = "insufficient_balance";
  emit_scan_pipeline_progress(sink, progress);
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(sink.events[0].first, "scan-pipeline-progress");
  // The payload must match the record's own JSON dump exactly, including the error string.
  EXPECT_EQ(sink.events[0].second, json::dump(to_json(progress)));

  ThrowingSink broken;
  EXPECT_NO_THROW(emit_scan_pipeline_progress(broken, progress));
}

}  // namespace
}  // namespace qob::pipelines
