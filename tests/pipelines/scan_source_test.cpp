// Collect-and-scan's source producer: the collection run's walk, with every stored
// job handed over a bounded channel (the helper replaced by answers keyed by URL).
#include "pipelines/scan_source.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "collection/seek_collection_fixture.hpp"

namespace qob::pipelines {
namespace {

using namespace collection;
using namespace collection::fixtures;

// Runs the source producer against the collection fixture's folder, flag, events and helper
// runner. It adds producer_stop_, the pipeline's own stop, which is kept apart from flag_ (the
// run's cancel).
class ScanSourceTest : public SeekCollectionTest {
 protected:
  // Returns one outcome per URL the walk handled. The jobs it hands on are left in channel for the
  // test to read.
  Result<std::vector<CollectionItemOutcome>> produce(const std::vector<std::string>& urls,
                                                     BoundedChannel<ScanSourceItem>& channel) {
    return produce_scan_sources(folder(), urls, producer_stop_, flag_, events_, system_clock(), channel,
                                SeekCollectionSeams{helper_.runner()});
  }
  // Closes the sender first, so the loop ends once the buffered items are taken. Call it only
  // after produce has returned.
  std::vector<std::int64_t> drain(BoundedChannel<ScanSourceItem>& channel) {
    channel.close_sender();
    std::vector<std::int64_t> ids;
    while (auto item = channel.receive()) ids.push_back(item->job_id);
    return ids;
  }
  // The producer sets this itself when it stops early, as the cancel and closed-channel tests
  // check. A test can also set it from a helper callback.
  std::atomic<bool> producer_stop_{false};
};

// Five URLs give four outcomes, but only two items reach the channel: the already stored job 100
// and the job saved in outcome 3. The fourth outcome's event count also matches, one event per
// outcome.
TEST_F(ScanSourceTest, EverySavedJobIsHandedOnAndNothingElse) {
  const store::SavedJob known = store_job(stored_job(kWww + "/job/100", "100"));
  const std::string fresh = kWww + "/job/101";
  helper_.answer(fresh, job_answer(fresh, "101"));
  helper_.answer(kWww + "/job/4", job_answer(kWww + "/job/4", "4", ""));
  helper_.answer(kWww + "/job/100", kChallenge);  // never asked: reused
  BoundedChannel<ScanSourceItem> channel(8);
  // Taken before produce, so every queued_at stamp must fall at or after it.
  const auto before = system_clock().now();
  auto run = produce({kWww + "/job/100", kWww + "/jobs", kWww + "/job/4", fresh, fresh}, channel);
  ASSERT_TRUE(run.ok()) << run.error();
  ASSERT_EQ(run->size(), 4u);
  EXPECT_FALSE(producer_stop_.load());

  // Closing the sender makes the third receive return empty instead of blocking, which proves
  // exactly two items were sent.
  channel.close_sender();
  auto first = channel.receive();
  auto second = channel.receive();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(channel.receive());
  EXPECT_EQ(first->job_id, known.id);
  EXPECT_EQ(second->job_id, saved((*run)[3])->id);
  EXPECT_GE(first->queued_at, before);
  EXPECT_GE(second->queued_at, first->queued_at);
  EXPECT_EQ(events_.all().size(), 4u);
}

// The run's flag is set while the helper handles the second URL. The third URL is never reached,
// and producer_stop_ ends up set.
TEST_F(ScanSourceTest, ACancelStopsTheHandOffAndTheRun) {
  const std::vector<std::string> urls{kWww + "/job/1", kWww + "/job/2", kWww + "/job/3"};
  for (const auto& url : urls) helper_.answer(url, job_answer(url, std::nullopt));
  helper_.during(urls[1], [this] { flag_.set(); });
  BoundedChannel<ScanSourceItem> channel(8);
  auto run = produce(urls, channel);
  ASSERT_TRUE(run.ok()) << run.error();
  // The second job is saved, emitted and listed, but not handed on.
  ASSERT_EQ(run->size(), 2u);
  EXPECT_NE(saved((*run)[1]), nullptr);
  EXPECT_EQ(events_.all().size(), 2u);
  EXPECT_TRUE(producer_stop_.load());
  // Only the first job was sent before the cancel.
  EXPECT_EQ(drain(channel), std::vector<std::int64_t>{saved((*run)[0])->id});
}

// The receiver is closed before the run starts. The first URL is still fetched and saved, its send
// then fails and sets producer_stop_, and the second URL is never asked for.
TEST_F(ScanSourceTest, AClosedChannelEndsTheRunAtTheNextUrl) {
  const std::vector<std::string> urls{kWww + "/job/1", kWww + "/job/2"};
  for (const auto& url : urls) helper_.answer(url, job_answer(url, std::nullopt));
  BoundedChannel<ScanSourceItem> channel(8);
  channel.close_receiver();
  auto run = produce(urls, channel);
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->size(), 1u);
  EXPECT_TRUE(producer_stop_.load());
  EXPECT_EQ(helper_.calls().size(), 1u);
}

TEST_F(ScanSourceTest, AFullChannelHoldsTheProducerUntilTheScanWorkersTakeOne) {
  std::vector<std::string> urls;
  for (int i = 1; i <= 3; ++i) {
    urls.push_back(kWww + "/job/" + std::to_string(i));
    helper_.answer(urls.back(), job_answer(urls.back(), std::nullopt));
  }
  // With room for one item, each further send waits until the worker thread takes one, every 30
  // ms.
  BoundedChannel<ScanSourceItem> channel(1);
  std::vector<std::int64_t> taken;
  std::thread workers([&] {
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(30ms);
      // The producer cannot be more than one item ahead of the workers.
      EXPECT_LE(channel.size(), 1u);
      if (auto item = channel.receive()) taken.push_back(item->job_id);
    }
  });
  auto run = produce(urls, channel);
  workers.join();
  ASSERT_TRUE(run.ok()) << run.error();
  ASSERT_EQ(run->size(), 3u);
  // Items arrive in URL order, and blocking on a full channel does not set producer_stop_.
  EXPECT_EQ(taken, (std::vector<std::int64_t>{saved((*run)[0])->id, saved((*run)[1])->id, saved((*run)[2])->id}));
  EXPECT_FALSE(producer_stop_.load());
}

// Setting producer_stop_ during the first URL lets that job be saved and sent, then skips the
// second URL.
TEST_F(ScanSourceTest, ThePipelinesOwnStopEndsTheRunAtTheNextUrl) {
  const std::vector<std::string> urls{kWww + "/job/1", kWww + "/job/2"};
  for (const auto& url : urls) helper_.answer(url, job_answer(url, std::nullopt));
  helper_.during(urls[0], [this] { producer_stop_.store(true); });
  BoundedChannel<ScanSourceItem> channel(8);
  auto run = produce(urls, channel);
  ASSERT_TRUE(run.ok());
  ASSERT_EQ(run->size(), 1u);
  // The run itself was not cancelled, so the job it had already read still goes on.
  EXPECT_EQ(drain(channel).size(), 1u);
}

}  // namespace
}  // namespace qob::pipelines
