#pragma once
// The Job Scan of one (job, evidence) pair: answer with the pair's saved Review while
// it is still valid, otherwise resume the pair's operation in flight or record a new
// one, ask the service, and store the result as the pair's one Review.
//
// No store connection is held while the service is contacted. Errors that can never
// succeed on a retry mark the operation failed, so the pair is free for a new Scan;
// every other error leaves it pending for the next Scan of the pair or for recovery.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "scan/api_client.hpp"
#include "scan/job_scan_profiles.hpp"
#include "scan/saved_reviews.hpp"

namespace qob::scan {

inline constexpr std::string_view kSavedComparisonChanged =
    "Saved comparison changed or its analysis settings are unknown. Review the saved result and explicitly choose "
    "Scan again.";
inline constexpr std::string_view kConsentRequired =
    "Confirm the first-use AI data transfer disclosure before a Job Scan.";
inline constexpr std::string_view kJobScanFailedPrefix = "Job Scan failed: ";
inline constexpr std::string_view kPersistenceTimingPrefix = "qob_scan_timing local_persistence_ms=";


// The outcome of one Job Scan: the pair's Review, and whether it was the saved one
// returned without asking the service.
struct ScanReply {
  SavedReview review;
  bool reused = false;

  friend bool operator==(const ScanReply&, const ScanReply&) = default;
};

// {"review", "reused"}, in this order.
json::Ordered to_json(const ScanReply& reply);

// What a failed Job Scan left behind, for a caller that holds a credit for it.
struct JobScanTrace {
  // The operation stayed pending after a request under its key may have reached the
  // service (this Scan sent one, or resumed one the service holds), so it may be charged.
  bool maybe_charged = false;
  // No operation of the pair is left that may be charged, whatever an earlier Scan of
  // the pair sent: this Scan marked its operation failed (the service holds no charge
  // under that key), and an operation it went on to under a new key either sent nothing
  // or was marked failed as well. False only says this was not ruled out.
  bool charge_ruled_out = false;
};

// The Job Scan of `job_id` with `evidence` (the selected Profile's, as
// check_selected_profile gave it). Unless `scan_again`, a saved Review of the pair is
// judged against the service's current analysis settings and returned when still
// reusable, or refused with kSavedComparisonChanged; nothing is then sent or written.
// Otherwise the consent is required, the pair's pending operation is polled (and its
// stored request submitted again under the same key when the service never received
// it) or a new one submitted, and the result stored.
//
// `stop` reaches the submission only: it ends before a POST or during a back-off wait
// with "stopped"; a request in flight and a poll run to their end. The connection's
// clock times the optional persistence line. A store or check failure answers its own
// text; a service error answers kJobScanFailedPrefix and its code. Which errors mark
// the operation failed depends on whether a request may already have reached the
// service (terminal_codes.hpp): a resumed operation whose poll the service answered
// "operation_not_found" is sent again as the service's first sight of its key, and
// its answers are judged as a first request's. A refusal for lack of credit of a key
// that may be charged is looked at again while the balance covers a Scan
// (credit_refusal.hpp): a key the service refused itself is marked failed, and the
// Scan goes on under a new key, once, unless `stop` is set by then: that Scan ends
// with "stopped" and begins no operation it would not send. Callers may run several
// Scans of different jobs at once on one connection and one stop flag; `trace`, when
// given, is filled on failure.
Result<ScanReply> run_job_scan(const std::filesystem::path& data_dir, std::string_view credential, std::int64_t job_id,
                               const ApiConnection& api, const SelectedProfile& evidence, const std::atomic<bool>& stop,
                               bool scan_again, JobScanTrace* trace = nullptr);

}  // namespace qob::scan
