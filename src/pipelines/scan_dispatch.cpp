#include "pipelines/scan_dispatch.hpp"

#include <algorithm>

#include "scan/api_health.hpp"

namespace qob::pipelines {

namespace {

using namespace std::chrono_literals;

constexpr auto kStartWindow = 60s;

bool retry_coded(std::string_view text) { return ends_with_code(text, kRetryCodes); }

std::string capacity_failure(const scan::ScanError& error) {
  return std::string(kCapacityUnavailablePrefix) + error.code;
}

// Records `error` and stops the run; neither is a failure of the run itself.
void stop_with(PipelineRunState& state, std::string_view error) {
  state.progress.error = std::string(error);
  mark_stopped(state);
}

// The wait before the next capacity request when the service has no room: its advice,
// but at least 1 s and at most 60 s.
std::chrono::seconds capacity_wait(const scan::Capacity& capacity) {
  if (capacity.retry_after_seconds == 0) return 1s;
  return std::chrono::seconds(std::min<std::uint64_t>(capacity.retry_after_seconds, 60));
}

// The job starts now, which the start window counts.
std::optional<JobToStart> to_start(PipelineRunState& state, const ScanQueueItem& item, Clock::Instant now) {
  state.start_window.push_back(now);
  return JobToStart{item.queued_at, item.job_id, item.attempt};
}

// The credit check refused a fresh job: it goes back to the front for a second. A
// retry waiting behind it already holds its credit and spends no more, so it goes
// ahead: picked first every second, the held-back job would otherwise keep that
// retry from ever settling the reservation that holds the budget spent, and the run
// from ending. With nothing running or reserved, the budget is spent and the run stops.
std::optional<JobToStart> hold_back(PipelineRunState& state, ScanQueueItem held, Clock::Instant now,
                                    bool run_stop_set) {
  held.not_before = now + 1s;
  state.ready.push_front(held);
  state.next_attempt = now + 1s;
  if (state.running == 0 && state.reservations.empty()) {
    stop_with(state, kInsufficientBalance);
    return std::nullopt;
  }
  if (run_stop_set) return std::nullopt;
  auto retry = std::find_if(state.ready.begin(), state.ready.end(), [&](const ScanQueueItem& item) {
    return item.not_before <= now && state.reservations.contains(item.job_id);
  });
  if (retry == state.ready.end()) return std::nullopt;
  const ScanQueueItem item = *retry;
  state.ready.erase(retry);
  return to_start(state, item, now);
}

}  // namespace

bool ends_with_code(std::string_view text, std::span<const std::string_view> codes) {
  return std::any_of(codes.begin(), codes.end(), [&](std::string_view code) { return text.ends_with(code); });
}

Result<std::uint32_t> pipeline_credit_balance(const scan::ApiConnection& connection, std::string_view credential) {
  auto balance = scan::fetch_credit_balance(connection, credential);
  if (!balance) return fail(std::string(kCreditBalanceUnavailablePrefix) + balance.error().code);
  return balance->remaining;
}

bool dispatch_due(const PipelineRunState& state, Clock::Instant now) {
  return !state.progress.stopped && state.running < state.concurrency && !state.ready.empty() &&
         now >= state.next_attempt;
}

Result<std::optional<JobToStart>> attempt_dispatch(PipelineRunState& state, const DispatchSeams& seams,
                                                   Clock::Instant now, bool run_stop_set) {
  // Capacity step.
  auto capacity = seams.capacity();
  if (!capacity) return fail(capacity_failure(capacity.error()));
  if (capacity->reconciliation_required) {
    stop_with(state, kReconciliationRequired);
    return std::optional<JobToStart>();
  }
  const std::uint64_t limit = std::min<std::uint64_t>(capacity->concurrency, state.concurrency);
  while (!state.start_window.empty() && now - state.start_window.front() >= kStartWindow) {
    state.start_window.pop_front();
  }
  const bool room = state.running < limit && capacity->available_slots > 0 && capacity->starts_remaining > 0 &&
                    state.start_window.size() < capacity->starts_per_minute;
  if (!room) {
    state.next_attempt = now + capacity_wait(*capacity);
    return std::optional<JobToStart>();
  }
  auto eligible = std::find_if(state.ready.begin(), state.ready.end(),
                               [&](const ScanQueueItem& item) { return item.not_before <= now; });
  if (eligible == state.ready.end()) {
    state.next_attempt = std::min_element(state.ready.begin(), state.ready.end(), [](const auto& a, const auto& b) {
                           return a.not_before < b.not_before;
                         })->not_before;
    return std::optional<JobToStart>();
  }
  ScanQueueItem item = *eligible;
  state.ready.erase(eligible);

  // Dispatch step.
  const bool holds_reservation = state.reservations.contains(item.job_id);
  std::uint64_t balance = 0;
  if (capacity->balance) {
    balance = capacity->balance->remaining;
  } else {
    auto asked = seams.credit_balance();
    if (!asked) return asked.failure();
    balance = *asked;
  }
  auto saved = seams.has_saved_review(item.job_id);
  if (!saved) return saved.failure();
  const bool fresh = !*saved;

  if (fresh && !holds_reservation) {
    const std::uint64_t reserved = state.reservations.size();
    if (state.progress.completed + reserved >= state.budget || balance <= reserved) {
      return hold_back(state, item, now, run_stop_set);
    }
  }
  if (run_stop_set) return std::optional<JobToStart>();  // dropped: the run is being cancelled

  if (fresh) state.reservations.insert(item.job_id);
  return to_start(state, item, now);
}

void receive_job(PipelineRunState& state, std::int64_t job_id, Clock::Instant queued_at, Clock::Instant now) {
  if (!state.seen.insert(job_id).second) return;
  state.ready.push_back(ScanQueueItem{queued_at, job_id, 0, now});
}

void settle_worker(PipelineRunState& state, const WorkerEnd& end, bool run_stop_set, const DispatchSeams& seams,
                   Clock::Instant now) {
  if (!end) {
    // The result that would name the job is lost, so its reservation cannot be settled.
    state.progress.failed += 1;
    state.progress.error = std::string(kScanWorkerStoppedUnexpectedly);
    return;
  }
  const ScanWorkerResult& result = *end;
  if (result.outcome) {
    state.samples.push_back(result.queue_wait_ms);
    state.reservations.erase(result.job_id);
    state.maybe_charged.erase(result.job_id);
    (*result.outcome == ScanReplyKind::reused ? state.progress.reused : state.progress.completed) += 1;
    state.next_attempt = now;
    return;
  }
  const std::string& text = result.outcome.error();
  if (result.maybe_charged) state.maybe_charged.insert(result.job_id);
  if (result.charge_ruled_out) state.maybe_charged.erase(result.job_id);
  if (retry_coded(text) && result.attempt < kLastAttempt && !run_stop_set) {
    std::optional<std::chrono::nanoseconds> backoff = seams.recorded_backoff(result.job_id);
    if (!backoff) {
      backoff = text.ends_with("rate_limit") ? std::chrono::nanoseconds(60s)
                                             : std::chrono::nanoseconds(std::chrono::seconds(1u << result.attempt));
    }
    const auto not_before = now + std::chrono::duration_cast<Clock::Instant::duration>(*backoff);
    state.ready.push_back(
        ScanQueueItem{result.queued_at, result.job_id, static_cast<std::uint8_t>(result.attempt + 1), not_before});
    return;
  }
  state.samples.push_back(result.queue_wait_ms);
  state.progress.failed += 1;
  state.progress.error = text;
  // Released only when the credit is known unspent: a charge of the job's ruled out or
  // no request of the job's sent in this run. A later attempt that sent nothing (refused
  // by the operation's age, say) says nothing of what an earlier one may have spent.
  if (!retry_coded(text) && !ends_with_code(text, kKeptReservationCodes) &&
      !state.maybe_charged.contains(result.job_id)) {
    state.reservations.erase(result.job_id);
  }
  if (ends_with_code(text, kStopCodes)) mark_stopped(state);
}

void settle_drained_worker(PipelineRunState& state, const WorkerEnd& end) {
  if (end && end->outcome) {
    state.reservations.erase(end->job_id);
    (*end->outcome == ScanReplyKind::reused ? state.progress.reused : state.progress.completed) += 1;
    return;
  }
  state.progress.failed += 1;
}

void mark_stopped(PipelineRunState& state) { state.progress.stopped = true; }

void refresh_progress(PipelineRunState& state, std::size_t channel_waiting) {
  ScanPipelineProgress& p = state.progress;
  p.timing_samples = state.samples.size();
  p.queue_wait_p50_ms = nearest_rank_percentile(state.samples, 50);
  p.queue_wait_p95_ms = nearest_rank_percentile(state.samples, 95);
  p.queued = channel_waiting + state.ready.size();
  p.running = state.running;
  p.reserved = state.reservations.size();
}

void check_orphaned_reservations(PipelineRunState& state, bool run_stop_set) {
  // A cancel keeps what it interrupted reserved on purpose (a "stopped" worker, a
  // retry dropped from the queue): that is the end of the run, not an orphan.
  if (run_stop_set) mark_stopped(state);
  if (state.progress.stopped || state.running > 0 || state.reservations.empty()) return;
  const bool queued_holder = std::any_of(state.ready.begin(), state.ready.end(), [&](const ScanQueueItem& item) {
    return state.reservations.contains(item.job_id);
  });
  if (!queued_holder) stop_with(state, kPendingAccountingOrphaned);
}

}  // namespace qob::pipelines
