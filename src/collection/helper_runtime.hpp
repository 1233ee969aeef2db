#pragma once
// Runs the browser helper: one short-lived child process per page operation, under
// our helper guard (process::Guard::helper), whose standard output is read by one
// reader thread up to a byte limit, polled for its exit every 20 ms for at most the
// time limit, and ended with its whole process tree however the run ends. The guard
// keeps every descendant of the helper below itself and ends them all when the helper
// ends, so while the guard runs, an orphan in a session of its own can neither outlive
// the run nor hold its output open. A guard killed from outside leaves such an orphan
// to end by itself (a browser does once the pipe to its driver closes).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "platform/result.hpp"

namespace qob::collection {

inline constexpr std::string_view kHelperStartFailed =
    "QOB could not start the local browser helper. Check Node.js readiness and try again.";
inline constexpr std::string_view kHelperStopped =
    "The local browser helper stopped unexpectedly. Check browser readiness and try again.";
inline constexpr std::string_view kHelperTimedOut =
    "The local browser helper timed out after 30 seconds. Retry the collection.";
inline constexpr std::string_view kHelperInvalidResponse =
    "The local browser helper returned an invalid protocol response.";
inline constexpr std::string_view kHelperOversizedResponse =
    "The local browser helper returned an oversized protocol response.";

inline constexpr std::chrono::seconds kHelperTimeLimit{30};
inline constexpr std::chrono::milliseconds kHelperPollInterval{20};
// How long the output reader may still take once the helper's tree is gone. Only a
// process outside the tree (one that got hold of the pipe by other means than
// inheriting it) can still hold the pipe then; the run must not hang on it.
inline constexpr std::chrono::seconds kHelperReaderGrace{2};

// A run stopped while its helper's guard had not yet started the helper.
inline constexpr std::string_view kStoppedBeforeSourceWork = "Collection stopped before source work.";
// How long a guard that has not yet reported its start is still waited for once the
// run is stopped; a guard reports within milliseconds.
inline constexpr std::chrono::milliseconds kHelperStartGraceAfterStop{500};

// Runs `command` (program and its arguments, environment additions) under the
// helper guard, with standard input and standard error on the null device and a
// temporary folder of its own as TMPDIR (removed once the helper has ended), and
// returns its standard output unchanged, or one failure text. A missing guard is a
// helper that cannot start. Output of up to `output_limit` bytes is accepted.
// Every caller in the program passes 30 s; the limit is a parameter for tests. The
// limit counts from the start of the guard, which is given up, and the run failed,
// when `stopped` has answered true for kHelperStartGraceAfterStop before the guard has
// started the helper; once started, a helper runs to its end or its limit.
Result<std::string> run_helper(const process::Command& command, std::size_t output_limit,
                               std::chrono::nanoseconds time_limit = kHelperTimeLimit,
                               const Clock& clock = system_clock(), const std::function<bool()>& stopped = {});

// How long the exit hook gives the guards of every helper still running.
inline constexpr std::chrono::milliseconds kHelperExitLimit{250};

// Every helper runs with TMPDIR set to a folder of its own, inside one folder of the
// program's own in the system's temporary folder (in /tmp when that folder's path is
// too long for the browser's socket inside), named from this prefix. That folder
// goes when the program ends (remove_helper_temp) and, after a program was killed
// outright, at the next start (remove_ended_helper_temp).
inline constexpr std::string_view kHelperTempPrefix = "qob-didaviz-";

// Where the program's folder for the helpers goes: the system's temporary folder,
// unless its path is too long. The browser makes a Unix socket two levels inside its
// TMPDIR ("org.chromium.Chromium.XXXXXX/SingletonSocket"), and a socket's path holds
// at most 107 bytes; two folders of ours on top of a longer path would leave the
// browser unable to start at all.
std::filesystem::path helper_temp_parent();

// From now on no helper starts: a run asked for one fails as one that could not
// start. For the exit hook, before it ends the helpers still running. Never fails.
void close_helper_registry() noexcept;

// Asks the guard of every helper still running to end its tree and waits, at most
// `limit`, until they have ended; a guard still running then is killed with its
// process group. For the exit hook. The runs themselves remove their entries. Never
// fails.
void terminate_all_helpers(std::chrono::milliseconds limit = kHelperExitLimit) noexcept;

// Removes the program's folder of the helpers' temporary files with all it holds; for
// the exit hook, once the registry is closed and the helpers have ended. Never fails.
void remove_helper_temp() noexcept;

// Removes the helpers' temporary folders of programs that have ended without removing
// their own (killed outright); never one of a program that still runs. For the start.
// Never fails.
void remove_ended_helper_temp() noexcept;

// The ids of the helpers started and not yet ended, in start order (each the id of
// the guard the helper runs under).
std::vector<std::uint32_t> registered_helper_ids();

}  // namespace qob::collection
