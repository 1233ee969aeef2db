#include "scan/job_scan.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "platform/diagnostics.hpp"
#include "scan/ai_transfer_consent.hpp"
#include "scan/api_health.hpp"
#include "scan/credit_refusal.hpp"
#include "scan/review_status.hpp"
#include "scan/scan_operations.hpp"
#include "scan/scan_submission.hpp"
#include "scan/terminal_codes.hpp"
#include "store/didaviz_store.hpp"

namespace qob::scan {

namespace {

void write_persistence_timing(std::chrono::nanoseconds elapsed) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::max(elapsed, std::chrono::nanoseconds::zero()))
          .count();
  diagnostics::write_line(std::string(kPersistenceTimingPrefix) + std::to_string(ms));
}

// What the store decided before the service is asked: either the answer already
// (a reused Review) or the operation to poll or submit.
struct Prepared {
  std::optional<ScanReply> reused;
  PendingScan operation;
  bool resuming = false;
};

// Steps on one connection (C) from the saved-Review check to the operation, with
// the job read on a second connection. C is closed when this returns.
Result<Prepared> prepare_scan(const std::filesystem::path& data_dir, std::int64_t job_id,
                              const SelectedProfile& evidence, bool scan_again,
                              const std::optional<AnalysisMetadata>& settings) {
  auto connection = store::open_store(data_dir);
  if (!connection) return connection.failure();
  sqlite::Connection& c = *connection;

  if (!scan_again) {
    auto saved = find_saved_review(c, job_id, evidence.evidence_id);
    if (!saved) return saved.failure();
    if (*saved) {
      auto listed = list_saved_reviews(c, evidence.evidence_id, evidence.language, settings);
      if (!listed) return listed.failure();
      const SavedReview* entry = find_review_of_pair(*listed, job_id, evidence.evidence_id);
      if (entry == nullptr) return fail(std::string(kSavedReviewUnavailable));
      if (!entry->reusable) return fail(std::string(kSavedComparisonChanged));
      Prepared prepared;
      prepared.reused = ScanReply{*entry, true};
      return prepared;
    }
  }

  auto consent = read_ai_transfer_consent(c);
  if (!consent) return consent.failure();
  if (!*consent) return fail(std::string(kConsentRequired));

  Result<store::SavedJob> job = fail("");
  {
    auto reader = store::open_store(data_dir);
    if (!reader) return reader.failure();
    job = store::read_collected_job(*reader, job_id);
  }
  if (!job) return job.failure();

  auto pending = list_pending_scan_operations(c);
  if (!pending) return pending.failure();
  const bool resuming = scan_operation_matches_any(*pending, c, job_id, evidence.evidence_id);

  auto operation = begin_or_resume_scan(c, *job, evidence);
  if (!operation) return operation.failure();
  Prepared prepared;
  prepared.operation = std::move(*operation);
  prepared.resuming = resuming;
  return prepared;
}

// How the service was asked, for judging what an error leaves behind.
struct Asked {
  // A resumed operation the service may hold: its poll was answered otherwise than
  // "operation_not_found".
  bool held = false;
  SubmissionTrace submission;
};

ApiResult<ScanResult> ask_service(const ApiConnection& api, std::string_view credential, const PendingScan& operation,
                                  bool resuming, const std::atomic<bool>& stop, Asked& asked) {
  if (resuming) {
    auto polled = poll_scan(credential, operation.operation_key, api);
    // The service never received the request: send the stored one under the same key.
    if (polled || polled.error().code != "operation_not_found") {
      asked.held = true;
      return polled;
    }
  }
  return submit_scan(credential, operation.operation_key, api, operation.request, stop, &asked.submission);
}

Result<SavedReview> store_result(const std::filesystem::path& data_dir, const ApiConnection& api,
                                 std::string_view operation_key, const ScanResult& result) {
  const auto started = api.clock->now();
  Result<SavedReview> stored = fail("");
  {
    auto connection = store::open_store(data_dir);
    if (!connection) return connection.failure();
    stored = store_completed_scan(*connection, operation_key, result);
  }
  if (!stored) return stored;
  if (diagnostics::enabled()) write_persistence_timing(api.clock->now() - started);
  return stored;
}

// What one Job Scan of the pair works with, whichever operation it settles.
struct PairScan {
  const std::filesystem::path& data_dir;
  std::string_view credential;
  std::int64_t job_id;
  const ApiConnection& api;
  const SelectedProfile& evidence;
  const std::atomic<bool>& stop;
  bool scan_again;
  const std::optional<AnalysisMetadata>& settings;
};

// One operation of the pair, asked about and settled.
struct Settled {
  Result<ScanReply> reply = fail("");
  // The service refused the operation's key itself, with credit there: the operation
  // is marked failed, and the pair may start a new one.
  bool key_refused = false;
};

Settled scan_operation(const PairScan& pair, JobScanTrace& traced) {
  auto prepared = prepare_scan(pair.data_dir, pair.job_id, pair.evidence, pair.scan_again, pair.settings);
  if (!prepared) return {prepared.failure()};
  if (prepared->reused) return {std::move(*prepared->reused)};
  const PendingScan& operation = prepared->operation;
  const ApiConnection& api = pair.api;

  Asked asked;
  auto answer = ask_service(api, pair.credential, operation, prepared->resuming, pair.stop, asked);
  // A poll of an operation the service holds, or a POST after one whose answer was
  // lost, may concern a request the service already charged: then only an error about
  // the operation itself ends it. A resend after "operation_not_found" is the service's
  // first sight of the key, judged as a first POST: an account answer to it ends the
  // operation, which would otherwise block its pair, poll after poll, for good.
  const bool may_have_reached = asked.held || asked.submission.answer_lost;
  traced.maybe_charged = asked.held || asked.submission.sent > 0;
  bool key_refused = false;
  if (may_have_reached) {
    auto rechecked = recheck_credit_refusal<ScanResult>(
        api, pair.credential, kJobScanCost, std::move(answer),
        [&] { return poll_scan(pair.credential, operation.operation_key, api); });
    answer = std::move(rechecked.answer);
    key_refused = rechecked.key_refused;
  }
  if (answer) {
    auto stored = store_result(pair.data_dir, api, operation.operation_key, *answer);
    if (!stored) return {stored.failure()};
    traced.maybe_charged = false;
    return {ScanReply{std::move(*stored), false}};
  }
  const ScanError& error = answer.error();
  const bool terminal = key_refused || (may_have_reached ? is_terminal_under(kRecoveryTerminalCodes, error)
                                                         : is_terminal_under(kJobScanTerminalCodes, error));
  if (terminal) {
    if (auto marked = mark_scan_operation_failed(pair.data_dir, operation.operation_key); !marked) {
      return {marked.failure()};
    }
    traced.maybe_charged = false;
    traced.charge_ruled_out = true;
  }
  return {fail(std::string(kJobScanFailedPrefix) + error.code), key_refused};
}

}  // namespace

json::Ordered to_json(const ScanReply& reply) {
  json::Ordered out = json::Ordered::object();
  out["review"] = to_json(reply.review);
  out["reused"] = reply.reused;
  return out;
}

Result<ScanReply> run_job_scan(const std::filesystem::path& data_dir, std::string_view credential, std::int64_t job_id,
                               const ApiConnection& api, const SelectedProfile& evidence, const std::atomic<bool>& stop,
                               bool scan_again, JobScanTrace* trace) {
  JobScanTrace ignored;
  JobScanTrace& traced = trace != nullptr ? *trace : ignored;
  // Settings are asked for only when there is a saved Review to judge, and on no
  // open connection. Their failure only leaves them unknown.
  std::optional<AnalysisMetadata> settings;
  if (!scan_again) {
    auto saved = find_saved_review(data_dir, job_id, evidence.evidence_id);
    if (!saved) return saved.failure();
    if (*saved) {
      if (auto fetched = fetch_analysis_settings(api, credential)) settings = std::move(*fetched);
    }
  }
  const PairScan pair{data_dir, credential, job_id, api, evidence, stop, scan_again, settings};
  Settled settled = scan_operation(pair, traced);
  if (!settled.key_refused) return std::move(settled.reply);

  // The refused key charged nothing and is failed now: the Scan goes on under a new
  // key, once, so that credit that is there is spent on this pair rather than refused.
  // Once stopped, the new operation would only be recorded and left pending unsent, a
  // key the service never saw for recovery to poll, so the Scan ends here, its trace
  // the first pass's: nothing left that may be charged.
  if (stop.load()) return fail(std::string(kJobScanFailedPrefix) + stopped().code);
  JobScanTrace again;
  settled = scan_operation(pair, again);
  traced.maybe_charged = again.maybe_charged;
  // A new operation that sent nothing leaves nothing charged either.
  traced.charge_ruled_out = again.charge_ruled_out || !again.maybe_charged;
  return std::move(settled.reply);
}

}  // namespace qob::scan
