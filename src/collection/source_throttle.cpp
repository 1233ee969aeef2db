/*
 * Runs browser-helper operations, pacing those whose names begin "live-" through one shared
 * next-start instant. The constructor fills every unset seam with the real command, runner, clock
 * and stop flag. run_helper_operation sends live operations to pace_source_request and the rest
 * straight to run_once. Pacing holds the next_start_ lock while it waits and runs, reads the
 * helper's JSON diagnostics for a 429 status, and pushes the next start forward by the back-off
 * before retrying. The free run_helper_operation keeps one function-local throttle for the whole
 * process.
 */
#include "collection/source_throttle.hpp"

#include <algorithm>
#include <limits>

#include "app/collection_slot.hpp"
#include "collection/packaged_runtime.hpp"
#include "platform/http_date.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

namespace qob::collection {

namespace {

using namespace std::chrono;

const json::Value* member(const json::Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// Only a JSON integer 429 counts: 429.0, "429", null or nothing do not.
bool is_rate_limited(const json::Value* status) {
  if (status == nullptr) return false;
  // A non-negative JSON integer can be held as unsigned, so both integer kinds are checked.
  if (status->is_number_unsigned()) return status->get<std::uint64_t>() == 429;
  if (status->is_number_integer()) return status->get<std::int64_t>() == 429;
  return false;
}

HelperOperationSeams with_defaults(HelperOperationSeams seams) {
  if (!seams.clock) seams.clock = &system_clock();
  if (!seams.command) {
    seams.command = [] {
      auto command = helper_command();
      command.args.push_back(helper_script_path().string());
      return command;
    };
  }
  if (!seams.stop_requested) seams.stop_requested = app::collection_stop_requested;
  if (!seams.run) {
    // The runner captures the clock pointer and stop function as they stand at construction.
    seams.run = [clock = seams.clock, stopped = seams.stop_requested](const process::Command& command,
                                                                       std::size_t output_limit,
                                                                       nanoseconds time_limit) {
      return run_helper(command, output_limit, time_limit, *clock, stopped);
    };
  }
  return seams;
}

}  // namespace

// substr never throws at position 0; a name shorter than 5 bytes is compared whole, so "live" is
// not paced.
bool is_paced_operation(std::string_view operation) { return operation.substr(0, 5) == "live-"; }

SourceThrottle::SourceThrottle(HelperOperationSeams seams) : seams_(with_defaults(std::move(seams))) {}

Result<std::string> SourceThrottle::run_helper_operation(std::string_view operation, std::string_view argument,
                                                         std::size_t output_limit, const Clock* pacing) {
  if (is_paced_operation(operation)) return pace_source_request(operation, argument, output_limit, pacing);
  return run_once(operation, argument, output_limit);
}

Result<std::string> SourceThrottle::run_once(std::string_view operation, std::string_view argument,
                                             std::size_t output_limit) {
  auto command = seams_.command();
  command.args.emplace_back(operation);
  command.args.emplace_back(argument);
  return seams_.run(command, output_limit, seams_.time_limit);
}

std::uint64_t SourceThrottle::backoff_seconds(const std::optional<std::string>& retry_after, int attempt) const {
  if (retry_after) {
    // Decimal digits, optionally after one "+", that fit 64 bits.
    const auto seconds_given =
        text::parse_decimal(*retry_after, std::numeric_limits<std::uint64_t>::max(), text::LeadingPlus::allowed);
    // "+30" gives 30; a value above 120 is returned as it is and refused by the caller.
    if (seconds_given) return *seconds_given;
    const auto now = seams_.clock->wall_now();
    if (auto date = parse_http_date(*retry_after, now)) {
      // Anything beyond the longest back-off is refused alike, so the wait is only
      // measured that far: a date in year 9999 is simply "longer".
      const auto ahead = duration_cast<seconds>(time_until(*date, now, seconds(kLongestBackoffSeconds + 1)));
      // A date already past, or under a second ahead, still waits 1 s; the cap of 121 s makes any
      // farther date exceed the longest back-off.
      return ahead.count() < 1 ? 1 : static_cast<std::uint64_t>(ahead.count());
    }
  }
  return static_cast<std::uint64_t>(kFirstDefaultBackoff.count()) << (attempt - 1);  // 15, 30, 60
}

Result<std::string> SourceThrottle::pace_source_request(std::string_view operation, std::string_view argument,
                                                        std::size_t output_limit, const Clock* pacing) {
  // allowed is an instant of whichever clock is used here, so both clocks must share a time line.
  const Clock& clock = pacing ? *pacing : *seams_.clock;
  for (int attempt = 1; attempt <= kSourceAttempts; ++attempt) {
    // Held through the wait and the helper run, so live operations queue here one
    // at a time; released between attempts and on every return.
    auto next_start = next_start_.lock();
    if (next_start.broken()) return fail(std::string(kSourcePacingUnavailable));
    if (!next_start->has_value()) *next_start = clock.now();  // the first live operation starts at once
    Clock::Instant& allowed = **next_start;

    while (true) {
      const auto now = clock.now();
      if (now >= allowed) break;
      if (seams_.stop_requested()) return fail(std::string(kStoppedDuringSourceWait));
      // Rounding up means a remainder of 0.4 ms sleeps 1 ms, not 0, and the 100 ms cap lets the
      // stop flag be checked at least that often.
      clock.sleep_for(std::min(ceil<milliseconds>(allowed - now), kLongestWaitSlice));
    }
    if (seams_.stop_requested()) return fail(std::string(kStoppedBeforeSourceWork));
    // The spacing counts from the start of this attempt, not from its end.
    allowed = clock.now() + kSourceSpacing;

    auto output = run_once(operation, argument, output_limit);
    if (!output) return output;

    auto parsed = json::parse(*output);
    // A helper run that succeeded but printed no JSON still fails here, and the caller gets no
    // output to decode.
    if (!parsed) return fail(std::string(kSourceProtocolInvalid));
    const json::Value* diagnostics = member(parsed->root(), "diagnostics");
    // Missing diagnostics or any other status hands the raw output back to the caller, who decodes
    // it.
    if (!is_rate_limited(diagnostics ? member(*diagnostics, "status") : nullptr)) return output;

    std::optional<std::string> retry_after;
    // diagnostics is not null here, because a 429 was found inside it.
    if (const json::Value* value = member(*diagnostics, "retryAfter"); value && value->is_string()) {
      retry_after = value->get<std::string>();
    }
    const std::uint64_t backoff = backoff_seconds(retry_after, attempt);
    if (backoff > kLongestBackoffSeconds) return fail(std::string(kRateLimitTooLong));
    // Measured from after the run, and never shorter than the usual spacing: a Retry-After of 1
    // still waits 2 s.
    allowed = clock.now() + std::max<Clock::Instant::duration>(seconds(backoff), kSourceSpacing);
    // On the third 429 the 60 s default still becomes the next start, so the following live
    // operation waits too.
    if (attempt == kSourceAttempts) return fail(std::string(kRateLimitRetriesExhausted));
  }
  return fail(std::string(kRateLimitRetriesExhausted));  // not reached: the last attempt returns above
}

Result<std::string> run_helper_operation(std::string_view operation, std::string_view argument,
                                         std::size_t output_limit, const Clock& clock) {
  // Created on the first call with default seams; a function-local static is initialised once even
  // under concurrent calls.
  static SourceThrottle throttle;
  return throttle.run_helper_operation(operation, argument, output_limit, &clock);
}

}  // namespace qob::collection
