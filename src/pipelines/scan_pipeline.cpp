#include "pipelines/scan_pipeline.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "platform/diagnostics.hpp"
#include "scan/ai_transfer_consent.hpp"
#include "scan/job_scan.hpp"
#include "scan/scan_operations.hpp"
#include "store/didaviz_store.hpp"

namespace qob::pipelines {

namespace {

using namespace std::chrono_literals;

// The longest the loop sleeps, so it checks the run's stop flag ten times a second.
constexpr auto kLongestWait = 100ms;

// One wake-up for every source the loop waits on: a producer send, the sending end
// closing, a worker finishing.
class WakeSignal {
 public:
  void notify() {
    {
      std::lock_guard lock(mutex_);
      ++generation_;
    }
    changed_.notify_all();
  }
  std::uint64_t generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
  }
  // Returns once notified after `seen` was read, or after `timeout`.
  void wait(std::uint64_t seen, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return generation_ != seen; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t generation_ = 0;
};

// The scan workers started and not yet collected, each on a thread of its own. A
// finished worker leaves its end here until the loop takes it; the set joins the
// thread then, and awaits every worker still running when it goes away.
class WorkerSet {
 public:
  explicit WorkerSet(WakeSignal& wake) : wake_(wake) {}
  WorkerSet(const WorkerSet&) = delete;
  WorkerSet& operator=(const WorkerSet&) = delete;
  ~WorkerSet() {
    while (size() > 0) await_next();
  }

  void start(std::function<ScanWorkerResult()> work) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = next_id_++;
    threads_.emplace(id, std::thread([this, id, work = std::move(work)] {
                       WorkerEnd end;
                       try {
                         end = work();
                       } catch (...) {
                         diagnostics::report_caught("scan worker", std::current_exception());
                         end.reset();  // no result names the job: an abnormal end
                       }
                       {
                         std::lock_guard done(mutex_);
                         finished_.push_back({id, std::move(end)});
                       }
                       finished_signal_.notify_all();
                       wake_.notify();
                     }));
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
  }
  bool has_finished() const {
    std::lock_guard lock(mutex_);
    return !finished_.empty();
  }
  // One finished worker's end, its thread joined; none while none has finished.
  std::optional<WorkerEnd> take_finished() {
    std::unique_lock lock(mutex_);
    if (finished_.empty()) return std::nullopt;
    Finished first = std::move(finished_.front());
    finished_.pop_front();
    auto found = threads_.find(first.id);
    std::thread thread = std::move(found->second);
    threads_.erase(found);
    lock.unlock();
    thread.join();  // it has handed over its end and is returning
    return std::move(first.end);
  }
  // Waits for the next worker to finish and takes it.
  WorkerEnd await_next() {
    {
      std::unique_lock lock(mutex_);
      finished_signal_.wait(lock, [&] { return !finished_.empty(); });
    }
    return *take_finished();
  }

 private:
  struct Finished {
    std::uint64_t id;
    WorkerEnd end;
  };
  WakeSignal& wake_;
  mutable std::mutex mutex_;
  std::condition_variable finished_signal_;
  std::map<std::uint64_t, std::thread> threads_;
  std::deque<Finished> finished_;
  std::uint64_t next_id_ = 0;
};

// The producer's thread. It closes the channel's sending end however its body ends;
// whoever ends the run stops it (its stop flag, the receiving end closed) and joins it.
class ProducerThread {
 public:
  using Body = std::function<Result<void>(std::atomic<bool>&, ScanSourceChannel&)>;

  ProducerThread(std::atomic<bool>& stop, ScanSourceChannel& channel, const Body& body)
      : stop_(stop), channel_(channel) {
    thread_ = std::thread([this, &body] {
      try {
        result_ = body(stop_, channel_);
      } catch (...) {
        diagnostics::report_caught("scan source producer", std::current_exception());
        result_.reset();
      }
      channel_.close_sender();
    });
  }
  ProducerThread(const ProducerThread&) = delete;
  ProducerThread& operator=(const ProducerThread&) = delete;
  ~ProducerThread() {
    if (thread_.joinable()) stop_and_join();
  }

  // The producer's own failure text, or the text for a body that threw.
  Result<void> join() {
    stop_and_join();
    if (!result_) return fail(std::string(kSourceProducerStoppedUnexpectedly));
    return *result_;
  }

 private:
  void stop_and_join() {
    stop_.exchange(true, std::memory_order_seq_cst);
    channel_.close_receiver();  // a send blocked on a full channel fails at once
    thread_.join();
  }

  std::atomic<bool>& stop_;
  ScanSourceChannel& channel_;
  std::optional<Result<void>> result_;  // none when the body threw
  std::thread thread_;
};

std::uint64_t whole_ms(Clock::Instant::duration elapsed) {
  if (elapsed < Clock::Instant::duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace

ScanWorkerResult run_timed_scan(const std::filesystem::path& folder, const scan::ApiConnection& connection,
                                const std::string& credential, const scan::SelectedProfile& evidence,
                                const app::CollectionStopFlag& run_stop, const Clock& clock,
                                const JobToStart& job) {
  const auto started = clock.now();
  ScanWorkerResult result;
  result.queued_at = job.queued_at;
  result.job_id = job.job_id;
  result.attempt = job.attempt;
  result.queue_wait_ms = whole_ms(started - job.queued_at);

  scan::JobScanTrace trace;
  auto reply =
      scan::run_job_scan(folder, credential, job.job_id, connection, evidence, run_stop.value(), false, &trace);
  if (reply) {
    result.outcome = reply->reused ? ScanReplyKind::reused : ScanReplyKind::scanned;
  } else {
    result.outcome = reply.error();
    result.maybe_charged = trace.maybe_charged;
  }
  if (diagnostics::enabled()) {
    diagnostics::write_line(std::string(kWorkerTimingPrefix) + std::to_string(result.queue_wait_ms) +
                            " worker_ms=" + std::to_string(whole_ms(clock.now() - started)) +
                            " outcome=" + (reply ? "saved" : "failed"));
  }
  return result;
}

Result<ScanPipelineProgress> run_scan_pipeline(std::optional<std::uint64_t> max_credits, const app::App& app,
                                               const std::filesystem::path& folder, const std::string& credential,
                                               const std::vector<std::string>& urls,
                                               const scan::SelectedProfile& evidence,
                                               const app::CollectionStopFlag& run_stop,
                                               const scan::ApiConnection& connection, unsigned concurrency) {
  if (urls.size() > collection::kMaxListingsPerCollection) return fail(std::string(collection::kTooManyListings));
  {
    auto store = store::open_store(folder);
    if (!store) return store.failure();
    auto consent = scan::read_ai_transfer_consent(*store);
    if (!consent) return consent.failure();
    if (!*consent) return fail(std::string(kPipelineConsentRequired));
  }  // closed before the service is asked
  auto remaining = pipeline_credit_balance(connection, credential);
  if (!remaining) return remaining.failure();
  std::uint64_t budget = std::min<std::uint64_t>(urls.size(), *remaining);
  if (max_credits) budget = std::min(budget, *max_credits);

  ScanPipelineSeams seams;
  seams.dispatch.capacity = [&] { return scan::fetch_capacity(connection, credential); };
  seams.dispatch.credit_balance = [&] { return pipeline_credit_balance(connection, credential); };
  seams.dispatch.has_saved_review = [&](std::int64_t job_id) -> Result<bool> {
    auto store = store::open_store(folder);
    if (!store) return store.failure();
    auto saved = scan::find_saved_review(*store, job_id, evidence.evidence_id);
    if (!saved) return saved.failure();
    return saved->has_value();
  };
  seams.dispatch.recorded_backoff = [&](std::int64_t job_id) {
    return scan::find_inflight_pending_scan(connection, folder, job_id, evidence.evidence_id);
  };
  seams.producer = [&](std::atomic<bool>& producer_stop, ScanSourceChannel& channel) {
    return source_producer_worker(app, folder, urls, producer_stop, run_stop, channel);
  };
  // Each worker scans on its own copy of the connection; the copies share the client
  // and the back-off record that the settlement reads.
  seams.worker = [&](const JobToStart& job) {
    const scan::ApiConnection own = connection;
    return run_timed_scan(folder, own, credential, evidence, run_stop, app.clock(), job);
  };
  return drive_scan_pipeline(app.events(), app.clock(), run_stop, concurrency, budget, seams);
}

Result<void> source_producer_worker(const app::App& app, const std::filesystem::path& folder,
                                    const std::vector<std::string>& urls, std::atomic<bool>& producer_stop,
                                    const app::CollectionStopFlag& run_stop, ScanSourceChannel& channel) {
  auto outcomes = collection::run_seek_collection_for_scan(folder, urls, producer_stop, run_stop, app.events(),
                                                           app.clock(), channel);
  if (!outcomes) return outcomes.failure();
  return {};
}

Result<ScanPipelineProgress> drive_scan_pipeline(EventSink& events, const Clock& clock,
                                                 const app::CollectionStopFlag& run_stop, unsigned concurrency,
                                                 std::uint64_t budget, const ScanPipelineSeams& seams) {
  // Declared so that, on any way out, the producer is stopped and joined first and
  // every worker is awaited next, before the channel and the state they use go.
  WakeSignal wake;
  ScanSourceChannel channel(2 * std::size_t{concurrency}, [&wake] { wake.notify(); });
  std::atomic<bool> producer_stop{false};
  PipelineRunState state(concurrency, budget, clock.now());
  WorkerSet workers(wake);
  ProducerThread producer(producer_stop, channel, seams.producer);

  bool listening = true;
  auto stop_listening = [&] {
    producer_stop.exchange(true, std::memory_order_seq_cst);
    channel.close_receiver();
    listening = false;
  };
  std::minstd_rand pick(std::random_device{}());
  std::optional<std::string> loop_failure;

  while (true) {
    // Stop check.
    if (run_stop.is_set()) mark_stopped(state);
    if (state.progress.stopped) {
      if (listening) stop_listening();
      state.ready.clear();  // dropped jobs keep any reservation they hold
    }
    // End check.
    if ((state.producer_done || state.progress.stopped) && state.running == 0 && state.ready.empty()) break;

    // Dispatch attempt: at most one job per pass.
    bool dispatched = false;
    if (const auto now = clock.now(); dispatch_due(state, now)) {
      auto attempt = attempt_dispatch(state, seams.dispatch, now, run_stop.is_set());
      if (!attempt) {
        loop_failure = attempt.error();
        break;
      }
      if (*attempt) {
        workers.start([&seams, job = **attempt] { return seams.worker(job); });
        state.running += 1;
        dispatched = true;
      }
    }

    // Wait for a message, a finished worker or 100 ms. A pass that dispatched and may
    // dispatch again goes straight on, so filling N workers costs no N waits.
    const bool receiving = listening && !state.producer_done && !state.progress.stopped &&
                           state.ready.size() < 2 * std::size_t{concurrency};
    const std::uint64_t seen = wake.generation();
    bool message = receiving && channel.ready();
    bool finished = workers.has_finished();
    if (!message && !finished && !(dispatched && dispatch_due(state, clock.now()))) {
      wake.wait(seen, kLongestWait);
      message = receiving && channel.ready();
      finished = workers.has_finished();
    }
    if (message && finished) (pick() % 2 == 0 ? message : finished) = false;

    const auto now = clock.now();
    if (message) {
      bool closed = false;
      if (auto item = channel.receive_for(0ms, closed)) {
        receive_job(state, item->job_id, item->queued_at, now);
      } else if (closed) {
        state.producer_done = true;
      }
    } else if (finished) {
      auto end = workers.take_finished();
      state.running -= 1;
      settle_worker(state, *end, run_stop.is_set(), seams.dispatch, now);
    }

    refresh_progress(state, listening ? channel.size() : 0);
    emit_scan_pipeline_progress(events, state.progress);
    check_orphaned_reservations(state, run_stop.is_set());
  }

  // End of the run: nothing more is received, every worker is awaited (never
  // cancelled), then the producer is joined.
  stop_listening();
  while (state.running > 0) {
    settle_drained_worker(state, workers.await_next());
    state.running -= 1;
  }
  if (auto produced = producer.join(); !produced) return produced.failure();  // no last event then
  state.progress.queued = 0;
  state.progress.running = 0;
  state.progress.reserved = state.reservations.size();
  emit_scan_pipeline_progress(events, state.progress);
  if (loop_failure) return fail(std::move(*loop_failure));
  return state.progress;
}

}  // namespace qob::pipelines
