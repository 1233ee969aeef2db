#pragma once
// The decisions of a collect-and-scan run, apart from its threads: the run state its
// loop owns, the capacity and dispatch steps that start at most one Job Scan per
// attempt within the service's capacity and the credit budget, and the settlement of
// a finished scan worker (count it, retry it after its back-off, release or keep its
// credit reservation, stop the run).
//
// Everything outside the run state comes through DispatchSeams and an instant, so the
// steps run in tests without threads, a service or real waits.
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "pipelines/scan_pipeline_progress.hpp"
#include "platform/clock.hpp"
#include "platform/result.hpp"
#include "scan/api_capacity.hpp"
#include "scan/api_client.hpp"

namespace qob::pipelines {

inline constexpr std::string_view kCapacityUnavailablePrefix = "API capacity unavailable: ";
inline constexpr std::string_view kCreditBalanceUnavailablePrefix = "Credit balance unavailable: ";
inline constexpr std::string_view kInsufficientBalance = "insufficient_balance";
inline constexpr std::string_view kReconciliationRequired = "reconciliation_required";
inline constexpr std::string_view kPendingAccountingOrphaned = "Pending accounting must be recovered before new dispatch.";
inline constexpr std::string_view kScanWorkerStoppedUnexpectedly =
    "Scan worker stopped unexpectedly. Recover pending results.";

// Failure codes are read from the end of a failure text ("Job Scan failed: {code}"),
// so "provider_rate_limit" counts as "rate_limit".
inline constexpr std::array<std::string_view, 5> kRetryCodes = {"busy", "concurrency_limit", "rate_limit",
                                                                 "api_unavailable", "storage_unavailable"};
inline constexpr std::array<std::string_view, 3> kKeptReservationCodes = {"reconciliation_required",
                                                                          "recovery_expired", "stopped"};
inline constexpr std::array<std::string_view, 5> kStopCodes = {"unauthorized", "insufficient_balance",
                                                                "provider_configuration", "capacity",
                                                                "reconciliation_required"};
inline constexpr std::uint8_t kLastAttempt = 2;

bool ends_with_code(std::string_view text, std::span<const std::string_view> codes);

// One job waiting in the ready queue.
struct ScanQueueItem {
  Clock::Instant queued_at;  // the producer's hand-over, kept through retries
  std::int64_t job_id = 0;
  std::uint8_t attempt = 0;  // 0 for the first dispatch, at most 2
  Clock::Instant not_before;

  friend bool operator==(const ScanQueueItem&, const ScanQueueItem&) = default;
};

// What the loop starts a scan worker with.
struct JobToStart {
  Clock::Instant queued_at;
  std::int64_t job_id = 0;
  std::uint8_t attempt = 0;

  friend bool operator==(const JobToStart&, const JobToStart&) = default;
};

// A finished Job Scan as the loop settles it. Only whether the reply reused a saved
// Review matters here; the Review itself stays with the store.
enum class ScanReplyKind { scanned, reused };
struct ScanWorkerResult {
  Expected<ScanReplyKind, std::string> outcome = std::string();  // the reply, or the failure text
  Clock::Instant queued_at;
  std::int64_t job_id = 0;
  std::uint8_t attempt = 0;
  std::uint64_t queue_wait_ms = 0;
  // A failure that left the job's operation pending after a request may have reached
  // the service: its credit may be spent, so its reservation stays for the run.
  bool maybe_charged = false;
  // A failure that left no operation of the job that may be charged (the Job Scan's
  // trace of the same name): no attempt's credit is spent any more.
  bool charge_ruled_out = false;
};
// A worker that ended abnormally (an exception left it) has no result.
using WorkerEnd = std::optional<ScanWorkerResult>;

// The run state, owned by the run's loop alone.
struct PipelineRunState {
  PipelineRunState(unsigned local_concurrency, std::uint64_t credit_budget, Clock::Instant start)
      : next_attempt(start), budget(credit_budget), concurrency(local_concurrency) {}

  ScanPipelineProgress progress;
  std::vector<std::uint64_t> samples;  // queue waits in ms, never trimmed
  std::deque<ScanQueueItem> ready;
  std::unordered_set<std::int64_t> reservations;
  // Jobs an attempt of which may have been charged, their operation not settled since:
  // the reservation belongs to the job, so no later attempt's failure releases it.
  std::unordered_set<std::int64_t> maybe_charged;
  std::unordered_set<std::int64_t> seen;
  std::deque<Clock::Instant> start_window;  // dispatches of the last 60 s, oldest first
  Clock::Instant next_attempt;               // no capacity request before this
  std::size_t running = 0;                   // workers started and not yet settled
  bool producer_done = false;
  std::uint64_t budget = 0;
  unsigned concurrency = 1;  // the local limit, 1 to 16
};

// What the steps and the settlement ask of the world.
struct DispatchSeams {
  std::function<scan::ApiResult<scan::Capacity>()> capacity;
  std::function<Result<std::uint32_t>()> credit_balance;  // pipeline_credit_balance
  // open_store and find_saved_review for the job and the Profile's evidence.
  std::function<Result<bool>(std::int64_t job_id)> has_saved_review;
  // The back-off the connection recorded for the job's pending scan operation.
  std::function<std::optional<std::chrono::nanoseconds>(std::int64_t job_id)> recorded_backoff;
};

// The `remaining` credits, or "Credit balance unavailable: {code}".
Result<std::uint32_t> pipeline_credit_balance(const scan::ApiConnection& connection, std::string_view credential);

// Whether the loop makes a dispatch attempt on this pass: not stopped, room below the
// local concurrency, a job waiting, and the next attempt time reached.
bool dispatch_due(const PipelineRunState& state, Clock::Instant now);

// The capacity step and, when it allows, the dispatch step. Nothing to start, the job
// to start (its reservation and start time already taken), or the failure text that
// ends the loop. When the credit budget holds back a fresh job, a retry that already
// holds its reservation is started in its place.
Result<std::optional<JobToStart>> attempt_dispatch(PipelineRunState& state, const DispatchSeams& seams,
                                                   Clock::Instant now, bool run_stop_set);

// A new job from the producer: a job id seen before is ignored.
void receive_job(PipelineRunState& state, std::int64_t job_id, Clock::Instant queued_at, Clock::Instant now);

// Settles one finished worker on the loop (its `running` already counted down).
void settle_worker(PipelineRunState& state, const WorkerEnd& end, bool run_stop_set, const DispatchSeams& seams,
                   Clock::Instant now);

// Settles a worker awaited after the loop has ended: a reply is counted and releases
// its reservation; anything else is only counted as failed.
void settle_drained_worker(PipelineRunState& state, const WorkerEnd& end);

// Marks the run stopped for good.
void mark_stopped(PipelineRunState& state);

// The derived fields of the record; `channel_waiting` messages still sit in the channel.
void refresh_progress(PipelineRunState& state, std::size_t channel_waiting);

// A reservation that no running worker and no queued job can settle stops the run
// with kPendingAccountingOrphaned, unless the run is being cancelled.
void check_orphaned_reservations(PipelineRunState& state, bool run_stop_set);

}  // namespace qob::pipelines
