// The run's loop, producer thread and worker threads with stand-ins for the service,
// the store, the collection and the Job Scan.
#include "pipelines/scan_pipeline.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/thread_count.hpp"

namespace qob::pipelines {
namespace {

using namespace std::chrono_literals;

class EventLog final : public EventSink {
 public:
  void emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(mutex_);
    if (event == kScanPipelineProgressEvent) payloads_.push_back(std::move(payload));
  }
  std::vector<json::Value> records() const {
    std::lock_guard lock(mutex_);
    std::vector<json::Value> out;
    for (const auto& payload : payloads_) out.push_back(json::Value::parse(payload));
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> payloads_;
};

// A latch the test opens once.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [&] { return open_; });
  }
  void wait_for(std::chrono::milliseconds longest) {
    std::unique_lock lock(mutex_);
    opened_.wait_for(lock, longest, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// Scan workers that count themselves: how many ran at once at most, and each job's dispatches.
struct WorkerLog {
  std::mutex mutex;
  std::map<std::int64_t, int> dispatches;
  int running = 0;
  int most = 0;
  std::atomic<int> finished{0};

  void enter(std::int64_t job) {
    std::lock_guard lock(mutex);
    dispatches[job] += 1;
    most = std::max(most, ++running);
  }
  void leave() {
    {
      std::lock_guard lock(mutex);
      --running;
    }
    ++finished;
  }
};

DispatchSeams roomy_service(std::uint64_t slots) {
  DispatchSeams seams;
  seams.capacity = [slots] {
    return scan::ApiResult<scan::Capacity>(scan::Capacity{slots, false, slots, 1000, 1000, 0, scan::CreditBalance{1000, 0}});
  };
  seams.credit_balance = [] { return Result<std::uint32_t>(1000u); };
  seams.has_saved_review = [](std::int64_t) { return Result<bool>(false); };
  seams.recorded_backoff = [](std::int64_t) { return std::optional<std::chrono::nanoseconds>(); };
  return seams;
}

// A producer that hands over `jobs` in order (repeats included) unless told to stop.
auto producer_of(std::vector<std::int64_t> jobs) {
  return [jobs](std::atomic<bool>& stop, ScanSourceChannel& channel) -> Result<void> {
    for (auto job : jobs) {
      if (stop.load()) break;
      if (!channel.send({job, system_clock().now()})) stop = true;
    }
    return {};
  };
}

ScanWorkerResult scanned(const JobToStart& job) {
  return ScanWorkerResult{ScanReplyKind::scanned, job.queued_at, job.job_id, job.attempt, 0};
}

TEST(ScanPipelineRun, DispatchesEveryJobOnceWithinTheLimitAndEndsWithTheReply) {
  std::thread([] {}).join();  // a sanitizer's own helper thread starts with the first thread
  const std::size_t threads_before = qob::testing::thread_count();
  EventLog events;
  WorkerLog log;
  auto stop = app::CollectionStopFlag::create();

  std::vector<std::int64_t> jobs;
  for (int i = 0; i < 50; ++i) jobs.push_back(100 + i % 30);  // 30 jobs, 20 of them sent twice
  ScanPipelineSeams seams{roomy_service(2), producer_of(jobs), [&](const JobToStart& job) {
                            log.enter(job.job_id);
                            std::this_thread::sleep_for(2ms);
                            log.leave();
                            return scanned(job);
                          }};
  auto reply = drive_scan_pipeline(events, system_clock(), stop, 3, 50, seams);
  ASSERT_TRUE(reply.ok()) << reply.error();

  EXPECT_EQ(reply->completed, 30u);
  EXPECT_EQ(reply->failed + reply->reused + reply->reserved + reply->queued + reply->running, 0u);
  EXPECT_FALSE(reply->stopped);
  EXPECT_EQ(reply->timing_samples, 30u);
  EXPECT_EQ(log.dispatches.size(), 30u);
  for (const auto& [job, count] : log.dispatches) EXPECT_EQ(count, 1) << job;
  EXPECT_LE(log.most, 2);  // the service's 2, below the local 3

  const auto records = events.records();
  ASSERT_FALSE(records.empty());
  for (const auto& record : records) EXPECT_LE(record["running"].get<int>(), 2);
  EXPECT_EQ(records.back(), json::Value::parse(json::dump(to_json(*reply))));
  EXPECT_EQ(qob::testing::thread_count_once_settled(threads_before), threads_before);
}

TEST(ScanPipelineRun, TheLoopHoldsTheProducerBackAtTwiceItsConcurrencyAndCountsTheChannelAsQueued) {
  EventLog events;
  auto stop = app::CollectionStopFlag::create();
  Gate produced_all;
  // The first worker holds on until the producer has handed over every job, or for a
  // second: a loop that takes jobs past its limit lets the producer finish at once.
  ScanPipelineSeams seams{roomy_service(1),
                          [&](std::atomic<bool>&, ScanSourceChannel& channel) -> Result<void> {
                            for (std::int64_t job = 100; job < 110; ++job) {
                              if (!channel.send({job, system_clock().now()})) return {};
                            }
                            produced_all.open();
                            return {};
                          },
                          [&](const JobToStart& job) {
                            if (job.job_id == 100) produced_all.wait_for(1s);
                            return scanned(job);
                          }};
  auto reply = drive_scan_pipeline(events, system_clock(), stop, 1, 50, seams);
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply->completed, 10u);

  std::uint64_t most_queued = 0;
  for (const auto& record : events.records()) {
    most_queued = std::max(most_queued, record["queued"].get<std::uint64_t>());
  }
  // While the first job runs: two jobs taken into the ready queue and two more waiting
  // in the channel, which count as queued too; the producer waits for room.
  EXPECT_EQ(most_queued, 4u);
}

TEST(ScanPipelineRun, AProducerFailureReplacesTheCountsWithoutALastEvent) {
  struct Case {
    const char* name;
    std::function<Result<void>(std::atomic<bool>&, ScanSourceChannel&)> producer;
    std::optional<std::string> failure;
  };
  const Case cases[] = {
      {"returns", [](std::atomic<bool>&, ScanSourceChannel&) { return Result<void>(); }, std::nullopt},
      {"fails",
       [](std::atomic<bool>&, ScanSourceChannel&) {
         return Result<void>(fail("QOB could not open its local database. Check that the QOB data folder is writable."));
       },
       "QOB could not open its local database. Check that the QOB data folder is writable."},
      {"throws",
       [](std::atomic<bool>&, ScanSourceChannel&) -> Result<void> { throw std::runtime_error("helper vanished"); },
       "Source producer stopped unexpectedly."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventLog events;
    // A run cancelled at once ends without a pass of its loop, so the only event a
    // run can send is the last one.
    auto stop = app::CollectionStopFlag::create();
    stop.set();
    ScanPipelineSeams seams{roomy_service(4), c.producer, scanned};
    auto reply = drive_scan_pipeline(events, system_clock(), stop, 3, 50, seams);
    if (c.failure) {
      ASSERT_FALSE(reply.ok());
      EXPECT_EQ(reply.error(), *c.failure);
      EXPECT_TRUE(events.records().empty());
    } else {
      ASSERT_TRUE(reply.ok()) << reply.error();
      EXPECT_TRUE(reply->stopped);
      ASSERT_EQ(events.records().size(), 1u);
    }
  }
}

TEST(ScanPipelineRun, ALoopFailureAwaitsTheWorkersStillRunning) {
  EventLog events;
  WorkerLog log;
  Gate release;
  auto stop = app::CollectionStopFlag::create();
  auto service = roomy_service(4);
  std::atomic<int> asked{0};
  auto roomy = service.capacity;
  service.capacity = [&]() -> scan::ApiResult<scan::Capacity> {
    if (++asked == 1) return roomy();
    return scan::ScanError{"invalid_api_response", false};
  };
  ScanPipelineSeams seams{service, producer_of({1, 2}), [&](const JobToStart& job) {
                            log.enter(job.job_id);
                            release.wait();
                            log.leave();
                            return scanned(job);
                          }};
  std::thread opener([&] {
    std::this_thread::sleep_for(50ms);
    release.open();
  });
  auto reply = drive_scan_pipeline(events, system_clock(), stop, 3, 50, seams);
  opener.join();
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "API capacity unavailable: invalid_api_response");
  EXPECT_EQ(log.dispatches.size(), 1u);
  EXPECT_EQ(log.finished.load(), 1);  // awaited before the reply
}

TEST(ScanPipelineRun, ACancelStopsAProducerBlockedOnAFullChannelAndWorkersInAWait) {
  EventLog events;
  WorkerLog log;
  auto stop = app::CollectionStopFlag::create();
  std::atomic<bool> producer_returned{false};
  std::vector<std::int64_t> jobs;
  for (int i = 1; i <= 1000; ++i) jobs.push_back(i);
  auto produce = producer_of(jobs);
  ScanPipelineSeams seams{roomy_service(2),
                          [&](std::atomic<bool>& producer_stop, ScanSourceChannel& channel) {
                            auto result = produce(producer_stop, channel);
                            producer_returned = true;
                            return result;
                          },
                          [&](const JobToStart& job) {
                            log.enter(job.job_id);
                            // A Retry-After wait of the Job Scan, which watches the run's flag.
                            while (!stop.is_set()) std::this_thread::sleep_for(5ms);
                            log.leave();
                            return ScanWorkerResult{std::string("Job Scan failed: stopped"), job.queued_at, job.job_id,
                                                    job.attempt, 0};
                          }};
  std::thread canceller([&] {
    while (true) {
      {
        std::lock_guard lock(log.mutex);
        if (log.running == 2) break;
      }
      std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(20ms);  // the producer is now blocked on the full channel
    stop.set();
  });
  auto reply = drive_scan_pipeline(events, system_clock(), stop, 3, 50, seams);
  canceller.join();
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_TRUE(producer_returned.load());
  EXPECT_TRUE(reply->stopped);
  EXPECT_EQ(log.dispatches.size(), 2u);  // nothing dispatched after the cancel
  EXPECT_EQ(reply->failed, 2u);
  EXPECT_EQ(reply->error, "Job Scan failed: stopped");
  EXPECT_EQ(reply->reserved, 2u);  // a stopped scan keeps its reservation for recovery
  EXPECT_EQ(reply->queued, 0u);
}

TEST(ScanPipelineRun, ACancelDropsJobsWaitingForTheirBackOffOrForCapacity) {
  struct Case {
    const char* name;
    bool service_full;      // no free slot, come back in 600 s
    std::size_t scanned;    // dispatches before the cancel
    std::uint64_t reserved;  // reservations the run leaves
  };
  const Case cases[] = {
      {"a busy job waits 600 s for its retry", false, 1, 1},
      {"the service has no slot for 600 s", true, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventLog events;
    WorkerLog log;
    auto stop = app::CollectionStopFlag::create();
    auto service = roomy_service(4);
    std::atomic<int> asked{0};
    if (c.service_full) {
      service.capacity = [&] {
        ++asked;
        return scan::ApiResult<scan::Capacity>(scan::Capacity{4, false, 0, 1000, 1000, 600, scan::CreditBalance{1000, 0}});
      };
    }
    service.recorded_backoff = [](std::int64_t) { return std::optional<std::chrono::nanoseconds>(600s); };
    ScanPipelineSeams seams{service, producer_of({1}), [&](const JobToStart& job) {
                              log.enter(job.job_id);
                              log.leave();
                              return ScanWorkerResult{std::string("Job Scan failed: busy"), job.queued_at, job.job_id,
                                                      job.attempt, 0};
                            }};
    std::thread canceller([&] {
      // Once the job is waiting in the ready queue, well before its 600 s are up.
      while (c.service_full ? asked.load() == 0 : log.finished.load() == 0) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(20ms);
      stop.set();
    });
    auto reply = drive_scan_pipeline(events, system_clock(), stop, 3, 50, seams);
    canceller.join();
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_TRUE(reply->stopped);
    EXPECT_EQ(log.dispatches.size(), c.scanned);
    // A dropped job is neither counted nor retried; a reservation it holds stays for recovery.
    EXPECT_EQ(reply->failed + reply->completed + reply->queued + reply->running, 0u);
    EXPECT_EQ(reply->reserved, c.reserved);
    EXPECT_EQ(reply->error, std::nullopt);
  }
}

// Job 1's whole Job Scan fails for a passing reason once, and the fresh jobs ahead of
// its retry wait for the credit it holds.
TEST(ScanPipelineRun, ARetryUnderASpentBudgetIsScannedAndTheRunEndsWithTheRecord) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> jobs;
    std::uint64_t budget;
    unsigned concurrency;
    std::string failure;
  };
  const Case cases[] = {
      {"busy, one worker", {1, 2, 3, 4, 5}, 2, 1, "Job Scan failed: busy"},
      {"lost, three workers", {1, 2, 3, 4, 5, 6, 7, 8}, 3, 3, "Job Scan failed: api_unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventLog events;
    WorkerLog log;
    auto stop = app::CollectionStopFlag::create();
    auto service = roomy_service(c.concurrency);
    service.recorded_backoff = [](std::int64_t) { return std::optional<std::chrono::nanoseconds>(10ms); };
    ScanPipelineSeams seams{service, producer_of(c.jobs), [&](const JobToStart& job) {
                              log.enter(job.job_id);
                              log.leave();
                              if (job.job_id != 1 || job.attempt > 0) return scanned(job);
                              ScanWorkerResult lost{c.failure, job.queued_at, job.job_id, job.attempt, 0};
                              lost.maybe_charged = true;
                              return lost;
                            }};
    // A run that never ends is cancelled, so that the test fails instead of hanging.
    Gate ended;
    std::thread watchdog([&] {
      ended.wait_for(60s);
      stop.set();
    });
    auto reply = drive_scan_pipeline(events, system_clock(), stop, c.concurrency, c.budget, seams);
    ended.open();
    watchdog.join();
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply->error, "insufficient_balance");
    EXPECT_TRUE(reply->stopped);
    EXPECT_EQ(reply->completed, c.budget);
    EXPECT_EQ(reply->failed + reply->reserved + reply->queued + reply->running, 0u);
    // Job 1 twice; after it, only jobs within the budget.
    EXPECT_EQ(log.dispatches[1], 2);
    EXPECT_EQ(log.dispatches.size(), c.budget);
    EXPECT_EQ(events.records().back(), json::Value::parse(json::dump(to_json(*reply))));
  }
}

TEST(ScanPipelineRun, AWorkerThatThrowsIsCountedAndItsReservationStopsTheRun) {
  EventLog events;
  auto stop = app::CollectionStopFlag::create();
  ScanPipelineSeams seams{roomy_service(1), producer_of({1, 2, 3}), [](const JobToStart& job) -> ScanWorkerResult {
                            if (job.job_id == 2) throw std::runtime_error("worker lost");
                            return scanned(job);
                          }};
  auto reply = drive_scan_pipeline(events, system_clock(), stop, 1, 50, seams);
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply->completed, 1u);
  EXPECT_EQ(reply->failed, 1u);
  EXPECT_TRUE(reply->stopped);
  EXPECT_EQ(reply->error, "Pending accounting must be recovered before new dispatch.");
  EXPECT_EQ(reply->reserved, 1u);
  const auto records = events.records();
  const bool reported = std::any_of(records.begin(), records.end(), [](const json::Value& record) {
    return record["error"] == "Scan worker stopped unexpectedly. Recover pending results.";
  });
  EXPECT_TRUE(reported);
}

}  // namespace
}  // namespace qob::pipelines
