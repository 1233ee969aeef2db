#pragma once
// Child processes on Linux: started from an argument vector (never through a
// shell) in a process group of their own, with the standard streams set up here,
// optionally under our helper guard, checked for exit without being reaped, and
// ended with every process they started.
//
// A child is reaped only after its tree has been killed: while it is unreaped its
// process id (and its process group id) cannot be given to another process, so
// signalling by id can never hit a stranger.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace qob::process {

// Owns one file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() noexcept;

 private:
  int fd_ = -1;
};

// What to start. `program` is a path, or a bare name looked up on PATH.
struct Command {
  std::string program;
  std::vector<std::string> args;
  // Set for the child on top of the inherited environment (a name given here
  // replaces the inherited value).
  std::vector<std::pair<std::string, std::string>> env;
};

// Where the child's standard output goes; standard input and standard error are
// always the null device.
enum class Output { null, pipe };

// Whether the child is the command itself, or our helper guard running it: the
// program `qob-helper-guard` beside the running executable (never looked up on PATH),
// which makes itself the subreaper of everything the command starts, so that none of
// it outlives the command (see helper_guard/helper_guard.cpp). The guard is then the
// child: its process id is the one to poll, kill and reap, and it exits with the
// command's status. It ends the whole tree when the thread that started it dies (the
// parent-death signal follows that thread, not the process), so a guarded child must
// be ended before the thread that spawned it ends, as a run that owns its `Child` on
// its own thread does.
enum class Guard { none, helper };

inline constexpr std::string_view kHelperGuardName = "qob-helper-guard";

struct ExitStatus {
  bool exited = false;  // ended by exit(); otherwise by a signal
  int code = 0;         // the exit code, or the signal number
  bool success() const { return exited && code == 0; }
};

class Child {
 public:
  // Starts the child. The failure text is the system's reason, for callers to
  // replace with their own sentence; with the guard, a command that cannot be started
  // fails here as well, with its own reason.
  static Result<Child> spawn(const Command& command, Output output, Guard guard = Guard::none);

  Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)), stdout_(std::move(other.stdout_)) {}
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // A child still unreaped here is killed with its tree and reaped.
  ~Child();

  pid_t pid() const { return pid_; }
  // The read end of the standard-output pipe (empty for Output::null).
  UniqueFd take_stdout() { return std::move(stdout_); }

  // Without waiting: none while the child runs, its status once it has ended. The
  // child is not reaped. Fails only when the system cannot answer.
  Result<std::optional<ExitStatus>> try_exit() const;

  // Ends every process the child started, its process group and the child itself.
  void kill_tree() const;
  // Waits, without a limit, until the child has ended and reaps it. After this the
  // process id is no longer ours to signal.
  void reap() noexcept;
  bool reaped() const { return pid_ < 0; }

 private:
  Child(pid_t pid, UniqueFd out) : pid_(pid), stdout_(std::move(out)) {}
  pid_t pid_ = -1;
  UniqueFd stdout_;
};

// Ends `root`, every process below it, and the process group it leads. Processes
// are found by their parent ids in /proc and stopped before the kill, so none can
// start another in between; `root` is stopped first and killed last, so while the
// rest is collected it reaps nothing and re-parents nothing away. Never fails; ids
// that have already ended are skipped.
void kill_process_tree(pid_t root) noexcept;

// Stops and kills every process now below `root`, but not `root` itself. Parents are
// stopped before their children, so a stopped parent cannot reap a child and free its
// id before the child is signalled. Never fails.
void kill_descendants(pid_t root) noexcept;

// The processes now below `root`, children first (a snapshot of /proc).
std::vector<pid_t> process_descendants(pid_t root);

// The children of `parent` now (a snapshot of /proc).
std::vector<pid_t> process_children(pid_t parent);

// The command name of `pid` as the system keeps it (at most 15 bytes), or none once
// it is gone.
std::optional<std::string> process_name(pid_t pid);

// Waits until every process in `pids` has ended: gone, or ended and not yet reaped by
// its parent. Polls for at most `limit`; answers whether they all ended.
bool wait_until_ended(const std::vector<pid_t>& pids, std::chrono::milliseconds limit);

}  // namespace qob::process
