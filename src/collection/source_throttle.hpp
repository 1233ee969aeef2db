#pragma once
// Every use of the browser helper goes through run_helper_operation. Operations
// whose name begins "live-" load a page of the job board and are paced: one at a
// time in the whole process, each starting at least 2 s after the previous one
// started, and a rate-limited answer (HTTP 429) waits as the board asks, or a
// growing default, before at most three attempts in all. Waits watch the latest
// run's stop flag in slices of at most 100 ms. Other operations run at once.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "collection/helper_runtime.hpp"
#include "platform/broken_lock.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "platform/result.hpp"

namespace qob::collection {

inline constexpr std::string_view kSourcePacingUnavailable = "Source pacing unavailable.";
inline constexpr std::string_view kStoppedDuringSourceWait = "Collection stopped during source wait.";
inline constexpr std::string_view kSourceProtocolInvalid = "Source protocol invalid.";
inline constexpr std::string_view kRateLimitTooLong =
    "SEEK rate limit requires a longer wait. Collection stopped; retry later.";
inline constexpr std::string_view kRateLimitRetriesExhausted =
    "SEEK rate limit stopped collection after bounded retries.";

inline constexpr std::size_t kSearchOutputLimit = 65'536;
inline constexpr std::size_t kDetailOutputLimit = 327'680;

inline constexpr std::chrono::seconds kSourceSpacing{2};
inline constexpr std::chrono::milliseconds kLongestWaitSlice{100};
inline constexpr int kSourceAttempts = 3;
inline constexpr std::chrono::seconds kFirstDefaultBackoff{15};
inline constexpr std::uint64_t kLongestBackoffSeconds = 120;

// What a helper operation reaches outside the process. The defaults are the real
// ones; tests put in their own clock, helper and stop signal.
struct HelperOperationSeams {
  // Program, environment and any leading arguments; the operation name and its
  // argument are appended. Default: the helper program with its script.
  std::function<process::Command()> command;
  // Runs one built command. Default: run_helper with the seams' clock.
  std::function<Result<std::string>(const process::Command&, std::size_t output_limit,
                                    std::chrono::nanoseconds time_limit)>
      run;
  // Whether the latest run has been cancelled. Default: collection_stop_requested.
  std::function<bool()> stop_requested;
  const Clock* clock = nullptr;  // default: the system clocks
  std::chrono::nanoseconds time_limit = kHelperTimeLimit;
};

// The pacing state with the seams it runs through. The program has one, created on
// first use (run_helper_operation below); tests make their own.
class SourceThrottle {
 public:
  explicit SourceThrottle(HelperOperationSeams seams = {});
  SourceThrottle(const SourceThrottle&) = delete;
  SourceThrottle& operator=(const SourceThrottle&) = delete;

  // `pacing`, when given, times the pacing waits in place of the seams' clock; it
  // must count on the same time line (the steady clock's).
  Result<std::string> run_helper_operation(std::string_view operation, std::string_view argument,
                                           std::size_t output_limit, const Clock* pacing = nullptr);
  // Only for names beginning "live-"; called by run_helper_operation.
  Result<std::string> pace_source_request(std::string_view operation, std::string_view argument,
                                          std::size_t output_limit, const Clock* pacing = nullptr);

 private:
  friend struct SourceThrottleTestAccess;  // defined by the tests only
  Result<std::string> run_once(std::string_view operation, std::string_view argument, std::size_t output_limit);
  // The back-off a rate-limited answer asks for, in whole seconds.
  std::uint64_t backoff_seconds(const std::optional<std::string>& retry_after, int attempt) const;

  HelperOperationSeams seams_;
  // The earliest start allowed for the next live operation; set on first use to
  // the instant of that use.
  BrokenLock<std::optional<Clock::Instant>> next_start_;
};

// Runs one helper operation with the process-wide pacing state and the real helper.
// The pacing waits are timed on `clock`: the application's, which in the program is
// the system clock as everywhere else, so that tests can hold the pacing still.
Result<std::string> run_helper_operation(std::string_view operation, std::string_view argument,
                                         std::size_t output_limit, const Clock& clock = system_clock());

// Whether an operation name is paced: its first 5 bytes are exactly "live-".
bool is_paced_operation(std::string_view operation);

}  // namespace qob::collection
