#pragma once
// Child processes on Linux: started from an argument vector (never through a
// shell) in a process group of their own, with the standard streams set up here,
// optionally under our helper guard, checked for exit without being reaped, and
// ended with every process they started.
//
// A signal goes only to a process that is known to be the one meant:
// - a child of our own, by its id, only until we reap it: until then no other process
//   can have its id, nor the id of the process group it leads;
// - any other process only through a pidfd taken when it was looked at (HeldProcess),
//   so a process that ends and is reaped by someone else meanwhile (its id then free
//   for another) is never mistaken for the one that was looked at.
// kill() is never given 0 or -1 (the caller's own group, every process), and a process
// group only when an unreaped child of ours leads it.
// Nothing here ever stops a process, so however the caller dies, nothing it signalled
// is left stopped.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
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
// child: its process id is the one to poll, end and reap, and it exits with the
// command's status. Asked to end (SIGTERM), it kills and reaps everything below it and
// then exits; it does the same when the thread that started it dies (the parent-death
// signal follows that thread, not the process), so a guarded child must be ended
// before the thread that spawned it ends, as a run that owns its `Child` on its own
// thread does.
enum class Guard { none, helper };

inline constexpr std::string_view kHelperGuardName = "qob-helper-guard";

// How long a guard asked to end is given to end what is below it before it is killed
// with its process group; it normally takes milliseconds.
inline constexpr std::chrono::milliseconds kGuardEndLimit{1000};

// How long a guard is given to report that it has started the command, when the
// caller sets no limit of its own; it normally takes a millisecond or two.
inline constexpr std::chrono::milliseconds kGuardStartLimit{30000};

// How a guarded start is awaited. The guard reports once it has started the command;
// one stopped before it could report would keep the caller waiting for good.
struct StartWait {
  // The longest wait for the report, from the spawn.
  std::chrono::milliseconds limit = kGuardStartLimit;
  // Asked every few milliseconds while waiting; true gives the start up.
  std::function<bool()> stopped;
};

struct ExitStatus {
  bool exited = false;  // ended by exit(); otherwise by a signal
  int code = 0;         // the exit code, or the signal number
  bool success() const { return exited && code == 0; }
};

class Child {
 public:
  // Starts the child. The failure text is the system's reason, for callers to
  // replace with their own sentence. With the guard, this returns once the guard has
  // started the command: a command that cannot be started fails here as well, with
  // its own reason, and so does a guard that has not reported its start when `wait`
  // gives up, which is then killed with its group and reaped.
  static Result<Child> spawn(const Command& command, Output output, Guard guard = Guard::none,
                             const StartWait& wait = {});

  Child(Child&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), stdout_(std::move(other.stdout_)), guard_(other.guard_) {}
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // A child still unreaped here is ended (`end`) and reaped.
  ~Child();

  pid_t pid() const { return pid_; }
  // The read end of the standard-output pipe (empty for Output::null).
  UniqueFd take_stdout() { return std::move(stdout_); }

  // Without waiting: none while the child runs, its status once it has ended. The
  // child is not reaped. Fails only when the system cannot answer.
  Result<std::optional<ExitStatus>> try_exit() const;
  // Waits until the child has ended, at most `limit`, without reaping it; answers
  // whether it has.
  bool wait_for_exit(std::chrono::milliseconds limit) const noexcept;

  // Asks a guarded child to end everything below it and then itself (SIGTERM, and
  // SIGCONT so that a guard someone stopped hears it). An unguarded child is not
  // asked. Never fails.
  void ask_to_end() const noexcept;
  // Kills what is below the child (where pidfds exist), the process group it leads and
  // the child itself. Until the child is reaped, its id and its group's are its own,
  // whatever has become of it: a guard killed from outside still leaves what it started
  // in its group. Never fails.
  void kill() const noexcept;
  // Asks the child to end, waits for that at most `limit`, and kills what is left of
  // its group and the child. Not reaped. Never fails.
  void end(std::chrono::milliseconds limit = kGuardEndLimit) const noexcept;
  // Waits, without a limit, until the child has ended and reaps it. After this the
  // process id is no longer ours to signal.
  void reap() noexcept;
  bool reaped() const { return pid_ < 0; }

 private:
  Child(pid_t pid, UniqueFd out, Guard guard) : pid_(pid), stdout_(std::move(out)), guard_(guard) {}
  pid_t pid_ = -1;
  UniqueFd stdout_;
  Guard guard_ = Guard::none;
};

// Sends `signal` to `pid`, an unreaped child of the calling process (only then is the
// id surely that child's). An id of 0 or less is refused, and false answered.
bool signal_own_child(pid_t pid, int signal) noexcept;
// Sends `signal` to the process group that `leader` leads: the caller itself, or an
// unreaped child of the caller's. A leader id of 1 or less (every process, the
// caller's group) is refused, and false answered.
bool signal_own_group(pid_t leader, int signal) noexcept;

// Whether this system lets the program hold processes by pidfd (Linux 5.3 and later,
// unless a sandbox's filter refuses the calls). Without, no process but a child of the
// program's own can be signalled safely.
bool pidfds_available() noexcept;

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

// The paths of the listening sockets bound in the file system among those of
// `net_unix` (the text of /proc/<pid>/net/unix) whose inode is one of `inodes`.
std::vector<std::string> listening_socket_paths_in(std::string_view net_unix, std::span<const std::string> inodes);

// A process and every process below it, each held. A child is taken only while its
// parent, read while the child is held, is one of those held and still runs, so
// nothing is taken below a process that has ended (its id, and with it the parent
// id its children name, may be another process's by then). Nothing is stopped.
class ProcessTree {
 public:
  // `root` and everything now below it. Processes started while it is collected are
  // taken as long as the last look still finds new ones (a few looks at most).
  static ProcessTree collect(HeldProcess root) noexcept;
  // The same without `root` itself: everything now below it.
  static ProcessTree collect_below(const HeldProcess& root) noexcept;

  // The root first (when it was taken), then parents before their children.
  const std::vector<HeldProcess>& processes() const { return processes_; }

  // Kills every process of the tree, the root first, so that none is left to start
  // another. Never fails; those that have ended are skipped.
  void kill() const noexcept;
  // Waits until every process of the tree has ended, at most `limit`; answers whether
  // they all have.
  bool wait_until_ended(std::chrono::milliseconds limit) const noexcept;

 private:
  bool holds(pid_t pid) const;
  std::vector<HeldProcess> processes_;
};

// Waits until every process of `trees` has ended, at most `limit` in all; answers
// whether they all have.
bool wait_until_ended(std::span<const ProcessTree> trees, std::chrono::milliseconds limit) noexcept;

// The processes now below `root`, children first (a snapshot of /proc, to look at, not
// to signal: an id in it may be another process's by the time it is used). Empty
// where /proc is not the calling process's own pid namespace's.
std::vector<pid_t> process_descendants(pid_t root);

// The children of `parent` now (a snapshot of /proc, as `process_descendants`).
std::vector<pid_t> process_children(pid_t parent);

// Whether /proc is this process's own pid namespace's, as the process status at
// `status_path` (this process's own in /proc) tells; every reader of the process tree
// above finds nothing where it is not. The status is read whole, however many
// supplementary groups it lists before the namespaces.
bool proc_is_own(const char* status_path = "/proc/self/status");

}  // namespace qob::process
