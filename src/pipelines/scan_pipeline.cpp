#include "pipelines/scan_pipeline.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/assert.hpp"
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

// A finished scan worker as the loop takes it.
struct FinishedWorker {
  std::uint64_t worker = 0;
  WorkerEnd end;
};

// Everything that wakes the run's loop, in one queue: the producer's channel changing
// (a job sent, the sending end closed) and scan workers finishing. The producer and
// the workers push; the loop alone pops.
class RunEvents {
 public:
  // The channel's observer: called after every send and when the sending end closes.
  void channel_changed() {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  }
  void worker_finished(FinishedWorker finished) {
    std::lock_guard lock(mutex_);
    finished_.push_back(std::move(finished));
    changed_.notify_all();
  }

  // Whether a message waits (asked through `message_ready`, only while the loop is
  // receiving) and whether a worker has finished, after waiting on `clock` up to
  // `longest` when neither is so.
  struct Ready {
    bool message = false;
    bool finished = false;
  };
  Ready wait(const Clock& clock, std::chrono::milliseconds longest, const std::function<bool()>& message_ready) {
    std::unique_lock lock(mutex_);
    auto any = [&] { return !finished_.empty() || message_ready(); };
    if (longest > 0ms && !any()) clock.wait_until_ready(changed_, lock, longest, any);
    return Ready{message_ready(), !finished_.empty()};
  }

  std::optional<FinishedWorker> take_finished() {
    std::lock_guard lock(mutex_);
    if (finished_.empty()) return std::nullopt;
    FinishedWorker first = std::move(finished_.front());
    finished_.pop_front();
    return first;
  }
  FinishedWorker await_finished() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !finished_.empty(); });
    FinishedWorker first = std::move(finished_.front());
    finished_.pop_front();
    return first;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<FinishedWorker> finished_;
};

// When a message and a finished worker are both ready, one of them is taken on this
// pass, chosen at random, so neither source can starve the other.
bool take_message_first(std::minstd_rand& pick) { return pick() % 2 == 0; }

// The scan workers' threads, each announcing its end on the run's events. The loop
// joins a thread when it takes that worker's end; any thread still here when the set
// goes is joined then (workers are never cancelled, so each ends on its own).
class WorkerThreads {
 public:
  explicit WorkerThreads(RunEvents& events) : events_(events) {}
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;
  ~WorkerThreads() {
    for (auto& [id, thread] : threads_) thread.join();
  }

  void start(std::function<ScanWorkerResult()> work) {
    const std::uint64_t id = next_id_++;
    threads_.emplace(id, std::thread([this, id, work = std::move(work)] {
                       WorkerEnd end;
                       try {
                         end = work();
                       } catch (...) {
                         diagnostics::report_caught("scan worker", std::current_exception());
                         end.reset();  // no result names the job: an abnormal end
                       }
                       events_.worker_finished({id, std::move(end)});
                     }));
  }
  // The worker has announced its end: only its return is left.
  void join(std::uint64_t id) {
    auto found = threads_.find(id);
    QOB_ASSERT(found != threads_.end());  // a worker announces its end once
    found->second.join();
    threads_.erase(found);
  }
  std::size_t size() const { return threads_.size(); }

 private:
  RunEvents& events_;
  std::map<std::uint64_t, std::thread> threads_;  // touched by the loop's thread alone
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

// What the dispatch step and the settlement ask of the store, answered before the
// loop asks, on the threads that already wait on the store: the producer looks up each
// job's saved Review before handing it over, and a worker whose scan may be retried
// looks up its recorded back-off before it returns. So the loop never waits behind a
// worker's commit.
class StoreAnswers {
 public:
  void saved_review(std::int64_t job_id, bool has) {
    std::lock_guard lock(mutex_);
    saved_review_[job_id] = has;
  }
  std::optional<bool> saved_review(std::int64_t job_id) const {
    std::lock_guard lock(mutex_);
    auto found = saved_review_.find(job_id);
    if (found == saved_review_.end()) return std::nullopt;
    return found->second;
  }
  void backoff(std::int64_t job_id, std::optional<std::chrono::nanoseconds> recorded) {
    std::lock_guard lock(mutex_);
    backoffs_[job_id] = recorded;
  }
  std::optional<std::chrono::nanoseconds> take_backoff(std::int64_t job_id) {
    std::lock_guard lock(mutex_);
    auto found = backoffs_.find(job_id);
    if (found == backoffs_.end()) return std::nullopt;
    auto recorded = found->second;
    backoffs_.erase(found);
    return recorded;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::int64_t, bool> saved_review_;
  std::unordered_map<std::int64_t, std::optional<std::chrono::nanoseconds>> backoffs_;
};

Result<bool> has_saved_review(const std::filesystem::path& folder, std::int64_t job_id, std::int64_t evidence_id) {
  auto saved = scan::find_saved_review(folder, job_id, evidence_id);
  if (!saved) return saved.failure();
  return saved->has_value();
}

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
    result.charge_ruled_out = trace.charge_ruled_out;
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

  StoreAnswers answers;
  ScanPipelineSeams seams;
  seams.dispatch.capacity = [&] { return scan::fetch_capacity(connection, credential); };
  seams.dispatch.credit_balance = [&] { return pipeline_credit_balance(connection, credential); };
  seams.dispatch.has_saved_review = [&](std::int64_t job_id) -> Result<bool> {
    if (auto known = answers.saved_review(job_id)) return *known;
    return has_saved_review(folder, job_id, evidence.evidence_id);
  };
  seams.dispatch.recorded_backoff = [&](std::int64_t job_id) { return answers.take_backoff(job_id); };
  seams.producer = [&](std::atomic<bool>& producer_stop, ScanSourceChannel& channel) -> Result<void> {
    // A job's saved Review can change only through its own scan, which comes later.
    auto look_up = [&](const store::SavedJob& job) {
      if (auto saved = has_saved_review(folder, job.id, evidence.evidence_id)) answers.saved_review(job.id, *saved);
    };
    auto outcomes = produce_scan_sources(folder, urls, producer_stop, run_stop, app.events(), app.clock(), channel,
                                         {}, look_up);
    if (!outcomes) return outcomes.failure();
    return {};
  };
  // Each worker scans on its own copy of the connection; the copies share the client
  // and the back-off record.
  seams.worker = [&](const JobToStart& job) {
    const scan::ApiConnection own = connection;
    ScanWorkerResult result = run_timed_scan(folder, own, credential, evidence, run_stop, app.clock(), job);
    if (!result.outcome && ends_with_code(result.outcome.error(), kRetryCodes)) {
      answers.backoff(job.job_id, scan::find_inflight_pending_scan(own, folder, job.job_id, evidence.evidence_id));
    }
    return result;
  };
  return drive_scan_pipeline(app.events(), app.clock(), run_stop, concurrency, budget, seams);
}

namespace {

// One run's loop and its end, on the command's thread.
class PipelineLoop {
 public:
  PipelineLoop(EventSink& sink, const Clock& clock, const app::CollectionStopFlag& run_stop,
               unsigned concurrency, std::uint64_t budget, const ScanPipelineSeams& seams)
      : sink_(sink),
        clock_(clock),
        run_stop_(run_stop),
        seams_(seams),
        concurrency_(concurrency),
        channel_(2 * std::size_t{concurrency}, [this] { events_.channel_changed(); }),
        state_(concurrency, budget, clock.now()),
        workers_(events_),
        producer_(producer_stop_, channel_, seams.producer),
        pick_(std::random_device{}()) {}

  Result<ScanPipelineProgress> run() {
    std::optional<std::string> loop_failure;
    while (!stop_and_end_check()) {
      auto dispatched = dispatch_once();
      if (!dispatched) {
        loop_failure = dispatched.error();
        break;
      }
      wait_and_take_one(*dispatched);
      refresh_progress(state_, listening_ ? channel_.size() : 0);
      emit_scan_pipeline_progress(sink_, state_.progress);
      check_orphaned_reservations(state_, run_stop_.is_set());
    }
    return finish(std::move(loop_failure));
  }

 private:
  // The stop check, then whether the run is over.
  bool stop_and_end_check() {
    if (run_stop_.is_set()) mark_stopped(state_);
    if (state_.progress.stopped) {
      if (listening_) stop_listening();
      state_.ready.clear();  // dropped jobs keep any reservation they hold
    }
    return (state_.producer_done || state_.progress.stopped) && state_.running == 0 && state_.ready.empty();
  }

  // At most one job per pass; whether a worker was started, or the failure that ends
  // the loop.
  Result<bool> dispatch_once() {
    const auto now = clock_.now();
    if (!dispatch_due(state_, now)) return false;
    auto attempt = attempt_dispatch(state_, seams_.dispatch, now, run_stop_.is_set());
    if (!attempt) return attempt.failure();
    if (!*attempt) return false;
    workers_.start([this, job = **attempt] { return seams_.worker(job); });
    state_.running += 1;
    QOB_ASSERT(state_.running == workers_.size());
    return true;
  }

  // Waits for a message, a finished worker or 100 ms, and takes one of them. A pass
  // that dispatched and may dispatch again goes straight on, so filling N workers
  // costs no N waits.
  void wait_and_take_one(bool dispatched) {
    const bool receiving = listening_ && !state_.producer_done && !state_.progress.stopped &&
                           state_.ready.size() < 2 * std::size_t{concurrency_};
    auto message_ready = [&] { return receiving && channel_.ready(); };
    const bool go_on = dispatched && dispatch_due(state_, clock_.now());
    RunEvents::Ready ready = events_.wait(clock_, go_on ? 0ms : kLongestWait, message_ready);
    if (ready.message && ready.finished) (take_message_first(pick_) ? ready.finished : ready.message) = false;

    const auto now = clock_.now();
    if (ready.message) {
      bool closed = false;
      if (auto item = channel_.receive_for(0ms, closed)) {
        receive_job(state_, item->job_id, item->queued_at, now);
      } else if (closed) {
        state_.producer_done = true;
      }
    } else if (ready.finished) {
      settle_worker(state_, take_finished(*events_.take_finished()), run_stop_.is_set(), seams_.dispatch, now);
    }
  }

  // A finished worker's end, its thread joined and its count taken down.
  WorkerEnd take_finished(FinishedWorker finished) {
    workers_.join(finished.worker);
    state_.running -= 1;
    QOB_ASSERT(state_.running == workers_.size());
    return std::move(finished.end);
  }

  void stop_listening() {
    producer_stop_.exchange(true, std::memory_order_seq_cst);
    channel_.close_receiver();
    listening_ = false;
  }

  // Nothing more is received, every worker is awaited (never cancelled), then the
  // producer is joined.
  Result<ScanPipelineProgress> finish(std::optional<std::string> loop_failure) {
    stop_listening();
    while (state_.running > 0) settle_drained_worker(state_, take_finished(events_.await_finished()));
    if (auto produced = producer_.join(); !produced) return produced.failure();  // no last event then
    state_.progress.queued = 0;
    state_.progress.running = 0;
    state_.progress.reserved = state_.reservations.size();
    emit_scan_pipeline_progress(sink_, state_.progress);
    if (loop_failure) return fail(std::move(*loop_failure));
    return state_.progress;
  }

  EventSink& sink_;
  const Clock& clock_;
  const app::CollectionStopFlag& run_stop_;
  const ScanPipelineSeams& seams_;
  const unsigned concurrency_;
  // Declared so that, on any way out, the producer is stopped and joined first and
  // every worker joined next, before the channel, the events and the state they use go.
  RunEvents events_;
  ScanSourceChannel channel_;
  std::atomic<bool> producer_stop_{false};
  PipelineRunState state_;
  WorkerThreads workers_;
  ProducerThread producer_;
  bool listening_ = true;
  std::minstd_rand pick_;
};

}  // namespace

Result<ScanPipelineProgress> drive_scan_pipeline(EventSink& events, const Clock& clock,
                                                 const app::CollectionStopFlag& run_stop, unsigned concurrency,
                                                 std::uint64_t budget, const ScanPipelineSeams& seams) {
  PipelineLoop loop(events, clock, run_stop, concurrency, budget, seams);
  return loop.run();
}

}  // namespace qob::pipelines
