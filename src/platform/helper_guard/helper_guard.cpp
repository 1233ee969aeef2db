// qob-helper-guard: the small program every browser-helper run starts under.
//
//   qob-helper-guard <parent pid> <program> [arguments...]
//
// It starts the program (looked up on PATH like the program's own children) with the
// standard streams and the environment it was given itself, and sees that nothing the
// program starts outlives it. Parent ids and process groups cannot do that alone: a
// descendant that forks twice and calls setsid is re-parented away from the tree and
// leaves its group. Here every orphan of the tree is re-parented to the guard (a child
// subreaper), so the tree stays whole below the guard until the guard ends it:
//
// - when the program ends, every process still below the guard is ended and reaped,
//   and the guard exits with the program's status (128 + the signal number when a
//   signal ended it). Only then can the reader of the program's output see its end,
//   because an orphan that still held the pipe is gone;
// - on SIGTERM, SIGINT or SIGHUP (to the guard or its process group) the same, and
//   the guard then ends by that signal;
// - when the process that started it dies, even by SIGKILL, the kernel sends it SIGTERM.
//
// The guard keeps no copy of the program's standard output: its own is the null
// device once the program has started. Descriptor 3, when open, receives one int
// once: 0 when the program has started, or the errno of the failed start; it is never
// inherited by the program.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/process.hpp"

extern char** environ;

namespace {

constexpr int kStatusFd = 3;
// How long the guard waits for the tree it has killed at once before it looks again;
// its parent kills it with its process group when it takes longer than the parent's
// own limit.
constexpr std::chrono::milliseconds kTreeEndLimit{1000};
// How many looks, a millisecond apart, the guard takes for children it is told it has
// but cannot see (/proc is another pid namespace's, or unreadable) before it gives up.
constexpr int kBlindLooks = 100;

// The signals the guard answers; blocked and taken one at a time with sigwaitinfo.
sigset_t answered_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, signal);
  return set;
}

void report_start(int error) {
  ssize_t written;
  do {
    written = ::write(kStatusFd, &error, sizeof error);
  } while (written < 0 && errno == EINTR);
  ::close(kStatusFd);
}

std::optional<pid_t> read_pid(const char* text) {
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value <= 0 || value > (1L << 30)) return std::nullopt;
  return static_cast<pid_t>(value);
}

// Starts the program in the guard's own process group, with the signal mask and
// dispositions a program expects (the guard blocks some and ignores SIGPIPE).
int start_program(char** argv, pid_t& pid) {
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  defaults = answered_signals();
  sigaddset(&defaults, SIGPIPE);
  int rc = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attributes, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attributes, &defaults);
  if (rc == 0) rc = posix_spawnp(&pid, argv[0], nullptr, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  return rc;
}

// Ends every process below the guard and reaps them all. Each of the guard's own
// children stays unreaped until the guard itself reaps it on this one thread, so its
// id is surely its own, and it is killed by that id. When one dies, the processes
// below it come to the guard (their subreaper) before it can be reaped, so the next
// look, after each reap, finds them; the guard has no child left only when nothing of
// the tree is left. That alone ends the tree a level at a time, each level's death
// awaited (a browser's tree takes some 130 ms so): where the system has pidfds, the
// whole tree is first held, killed at once and awaited, so that the looks then find
// only what is left to reap. Nothing is stopped, so a guard that dies on the way
// leaves nothing stopped.
void end_descendants(pid_t program, std::optional<int>& program_status) {
  if (auto self = qob::process::HeldProcess::hold(::getpid())) {
    const auto tree = qob::process::ProcessTree::collect_below(*self);
    tree.kill();
    tree.wait_until_ended(kTreeEndLimit);
  }
  int blind_looks = 0;
  while (true) {
    int status = 0;
    pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid > 0) {
      if (pid == program) program_status = status;
      continue;
    }
    if (pid < 0) {
      if (errno == EINTR) continue;
      return;  // ECHILD: nothing left
    }
    const auto children = qob::process::process_children(::getpid());
    for (pid_t child : children) qob::process::signal_own_child(child, SIGKILL);
    if (children.empty()) {
      // Children it cannot see cannot be killed by id. After a few looks it kills its
      // own process group instead, itself with it: what stayed in the group ends, and
      // its parent, or its parent's end, finds the guard ended.
      if (++blind_looks < kBlindLooks) {
        ::usleep(1000);
        continue;
      }
      if (::getpgrp() == ::getpid()) qob::process::signal_own_group(::getpid(), SIGKILL);
      return;
    }
    blind_looks = 0;
    do {
      pid = ::waitpid(-1, &status, 0);
    } while (pid < 0 && errno == EINTR);
    if (pid == program) program_status = status;
  }
}

int exit_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

[[noreturn]] void die_by(int signal) {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = SIG_DFL;
  ::sigaction(signal, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);
}

}  // namespace

int main(int argc, char** argv) {
  // Never inherited by the program, whatever happens below.
  ::fcntl(kStatusFd, F_SETFD, FD_CLOEXEC);
  if (argc < 3) {
    report_start(EINVAL);
    return 2;
  }
  const auto parent = read_pid(argv[1]);
  if (!parent) {
    report_start(EINVAL);
    return 2;
  }

  // Blocked before the parent-death signal is asked for, so it waits for sigwaitinfo
  // instead of ending the guard before it has ended the tree.
  const sigset_t answered = answered_signals();
  ::sigprocmask(SIG_BLOCK, &answered, nullptr);
  ::signal(SIGPIPE, SIG_IGN);  // a report to a parent that has died must not end the guard
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) {
    report_start(errno);
    return 1;
  }
  // The parent may have died before the parent-death signal was set up: then nothing
  // would ever end the guard.
  if (::getppid() != *parent) {
    report_start(ESRCH);
    return 1;
  }

  pid_t program = -1;
  int rc = start_program(argv + 2, program);
  report_start(rc);
  if (rc != 0) return 127;

  // The program's output is the program's alone: the reader sees its end as soon as
  // the program and what it started have closed theirs.
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  } else {
    ::close(STDOUT_FILENO);
  }

  std::optional<int> program_status;
  while (true) {
    siginfo_t info;
    int signal = ::sigwaitinfo(&answered, &info);
    if (signal < 0) continue;  // EINTR
    if (signal == SIGCHLD) {
      int status = 0;
      pid_t pid;
      // Orphans of the tree that end are reaped here as well.
      while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
        if (pid == program) program_status = status;
      }
      if (!program_status) continue;
      end_descendants(program, program_status);
      return exit_code(*program_status);
    }
    end_descendants(program, program_status);
    die_by(signal);
  }
}
