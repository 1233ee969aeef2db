#pragma once
// Child processes on Linux: started from an argument vector (never through a
// shell) in a process group of their own, with the standard streams set up here,
// optionally under our helper guard, checked for exit without being reaped, and
// ended with every process they started.
//
// Every process signalled here is held by a pidfd from the moment it was found, so a
// process that ends and is reaped by someone else meanwhile (its id then free for
// another) is never mistaken for the one that was looked at. A child of our own is
// reaped only after its tree has been killed, so its process group id stays its own.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"
#include "platform/unique_fd.hpp"

namespace qob::process {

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

class ProcessTree;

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

  // Ends every process the child started, its process group and the child itself;
  // answers them, for a caller that waits for their end. Never fails.
  ProcessTree kill_tree() const noexcept;
  // Waits, without a limit, until the child has ended and reaps it. After this the
  // process id is no longer ours to signal.
  void reap() noexcept;
  bool reaped() const { return pid_ < 0; }

 private:
  Child(pid_t pid, UniqueFd out) : pid_(pid), stdout_(std::move(out)) {}
  pid_t pid_ = -1;
  UniqueFd stdout_;
};

// One process held by a pidfd from the moment it was looked at: a signal sent through
// it reaches that process or none, even once its id has been freed and handed to
// another process. Whatever is read of it from /proc is checked to be its own.
class HeldProcess {
 public:
  // The process that has `pid` now; none when there is none, or it cannot be held.
  static std::optional<HeldProcess> hold(pid_t pid) noexcept;

  pid_t pid() const { return pid_; }
  // Sends `signal` to the held process alone; false once it has been reaped.
  bool signal(int signal) const noexcept;
  // Whether it has ended (a zombie has).
  bool ended() const noexcept;
  int fd() const { return fd_.get(); }

 private:
  HeldProcess(pid_t pid, UniqueFd fd) : pid_(pid), fd_(std::move(fd)) {}
  pid_t pid_ = -1;
  UniqueFd fd_;
};

// What the system tells of a held process.
struct ProcessStat {
  pid_t parent = 0;
  pid_t group = 0;
  std::string name;               // the command name as the system keeps it, at most 15 bytes
  std::uint64_t start_ticks = 0;  // its start, in clock ticks since the system started
};

// Read while the process is held and checked against its end afterwards, so it is that
// process's own and never that of a later one with the same id; none once it has ended.
std::optional<ProcessStat> read_stat(const HeldProcess& process);

// The paths of the Unix sockets bound in the file system that `process` listens on
// (read while it is held, as `read_stat`). Empty when it listens on none or has ended.
std::vector<std::string> listening_socket_paths(const HeldProcess& process);

// The processes of one tree, each held and stopped: stopped, none can start, end,
// reap or re-parent another while the tree is collected and looked at. Parents are
// held and stopped before their children, and a child is taken only while its parent
// is one of the held, so nothing outside the tree is ever taken into it. Destroying
// a tree that was not killed kills it, so nothing is left stopped.
class ProcessTree {
 public:
  ProcessTree() = default;
  ProcessTree(ProcessTree&&) noexcept = default;
  ProcessTree& operator=(ProcessTree&&) = delete;
  ProcessTree(const ProcessTree&) = delete;
  ProcessTree& operator=(const ProcessTree&) = delete;
  ~ProcessTree() { kill(); }

  // The root first when the tree holds it, then parents before their children.
  const std::vector<HeldProcess>& processes() const { return processes_; }

  // Kills every process below the root, the process group the root leads, if it leads
  // one, and the root last. Never fails; those that have ended are skipped.
  void kill() noexcept;
  // Waits until every process of the tree has ended, at most `limit`; answers whether
  // they all have.
  bool wait_until_ended(std::chrono::milliseconds limit) const noexcept;

 private:
  friend ProcessTree stop_process_tree(HeldProcess root) noexcept;
  friend ProcessTree stop_descendants(const HeldProcess& root) noexcept;
  void stop_below(pid_t root) noexcept;
  bool holds(pid_t pid) const;

  std::vector<HeldProcess> processes_;
  bool holds_root_ = false;
  bool killed_ = false;
};

// Stops `root` and then every process now below it.
ProcessTree stop_process_tree(HeldProcess root) noexcept;
// Stops every process now below `root`, but not `root` itself.
ProcessTree stop_descendants(const HeldProcess& root) noexcept;
// Ends `root`, every process below it and the process group it leads; answers them,
// killed, for a caller that waits for their end.
ProcessTree kill_process_tree(HeldProcess root) noexcept;

// Waits until every process of `trees` has ended, at most `limit` in all; answers
// whether they all have.
bool wait_until_ended(std::span<const ProcessTree> trees, std::chrono::milliseconds limit) noexcept;

// The processes now below `root`, children first (a snapshot of /proc, to look at, not
// to signal: an id in it may be another process's by the time it is used).
std::vector<pid_t> process_descendants(pid_t root);

// The children of `parent` now (a snapshot of /proc, as `process_descendants`).
std::vector<pid_t> process_children(pid_t parent);

}  // namespace qob::process
