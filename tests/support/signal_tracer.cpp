// Runs a program as the first process of a private pid namespace and notes every
// signal sent by id below it that is aimed at an id that no process has: an id kept
// after its process was reaped, which by then could as well have been another
// program's.
//   qob_signal_tracer <notes file> <program> [arguments...]
// The program runs under a seccomp filter whose listener, here, is shown each call of
// kill, tkill, tgkill, rt_sigqueueinfo and rt_tgsigqueueinfo before it is made, looks
// the target up in /proc and lets the call go on. Unlike a ptrace tracer, it stops
// nothing else the program does: no signal delivery, no thread start, so a browser
// below it starts in its usual time on a loaded machine. Signal 0 sends nothing, and
// a signal through a pidfd names no id; neither is looked at. Calls from a process in
// a pid namespace below this one name that namespace's ids and are let through unread.
// As the namespace's first process it reaps every orphan, and it exits with the
// program's status (128 and the signal's number when a signal ended it), which ends
// whatever the program left. Where the system has no such listeners it says so and
// runs the program untraced.
#include <fcntl.h>
#include <poll.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

bool exists(const std::string& path) {
  struct stat status{};
  return ::stat(path.c_str(), &status) == 0;
}

// Whether a process of group `group` runs (a zombie counts: a signal to it is taken).
// This process is outside the filter, and signal 0 sends nothing.
bool group_exists(int group) { return ::kill(-group, 0) == 0 || errno == EPERM; }

std::string name_of(int pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

bool in_this_namespace(int pid) {
  struct stat ours{}, theirs{};
  return ::stat("/proc/self/ns/pid", &ours) == 0 &&
         ::stat(("/proc/" + std::to_string(pid) + "/ns/pid").c_str(), &theirs) == 0 && ours.st_ino == theirs.st_ino;
}

// The call as written, when it is aimed at an id that no process has; empty otherwise.
std::string astray(const seccomp_data& call) {
  const auto arg = [&](int i) { return static_cast<int>(call.args[i]); };
  const auto said = [&](const char* name, int id, int signal) {
    const char* abbreviation = ::sigabbrev_np(signal);
    return std::string(name) + "(" + std::to_string(id) + ", " +
           (abbreviation != nullptr ? "SIG" + std::string(abbreviation) : std::to_string(signal)) + ")";
  };
  const int nr = static_cast<int>(call.nr);
  if (nr == SYS_kill) {
    const int id = arg(0), signal = arg(1);
    if (signal == 0 || id == 0 || id == -1) return {};
    const bool there = id > 0 ? exists("/proc/" + std::to_string(id)) : group_exists(-id);
    return there ? std::string() : said("kill", id, signal);
  }
  if (nr == SYS_rt_sigqueueinfo) {
    // It names a single process, never a group.
    const int id = arg(0), signal = arg(1);
    if (signal == 0 || (id > 0 && exists("/proc/" + std::to_string(id)))) return {};
    return said("rt_sigqueueinfo", id, signal);
  }
  if (nr == SYS_tkill) {
    if (arg(1) == 0 || exists("/proc/" + std::to_string(arg(0)))) return {};
    return said("tkill", arg(0), arg(1));
  }
  // tgkill and rt_tgsigqueueinfo: the thread group, the thread, the signal.
  if (arg(2) == 0 || exists("/proc/" + std::to_string(arg(0)) + "/task/" + std::to_string(arg(1)))) return {};
  return said(nr == SYS_tgkill ? "tgkill" : "rt_tgsigqueueinfo", arg(0), arg(2)) + " of thread " +
         std::to_string(arg(1));
}

// The filter, loaded in the child before it runs the program; its listener's
// descriptor there, or -1 where the system refuses it.
int load_filter() {
  scmp_filter_ctx filter = ::seccomp_init(SCMP_ACT_ALLOW);
  if (filter == nullptr) return -1;
  int rc = 0;
  for (const int nr : {SCMP_SYS(kill), SCMP_SYS(tkill), SCMP_SYS(tgkill), SCMP_SYS(rt_sigqueueinfo),
                       SCMP_SYS(rt_tgsigqueueinfo)}) {
    if (rc == 0) rc = ::seccomp_rule_add(filter, SCMP_ACT_NOTIFY, nr, 0);
  }
  if (rc == 0) rc = ::seccomp_load(filter);
  const int fd = rc == 0 ? ::seccomp_notify_fd(filter) : -1;
  ::seccomp_release(filter);
  return fd;
}

int status_of(int wait_status) {
  return WIFSIGNALED(wait_status) ? 128 + WTERMSIG(wait_status) : WEXITSTATUS(wait_status);
}

// Starts the program under the filter (where `can_listen`); its id in `child`, and
// the listener's descriptor here, or -1 when the program runs untraced. The filter is
// loaded only once this process is known to be able to take a descriptor of the
// child's: a filter whose listener nobody holds fails every signal the program sends.
int start_program(char** argv, bool can_listen, pid_t& child) {
  // The child and this process speak through two pipes: the child says it runs, is
  // told whether to load the filter, tells its listener's descriptor number, and waits
  // until this process has taken its own copy.
  int told[2], asked[2];
  if (::pipe2(told, O_CLOEXEC) != 0 || ::pipe2(asked, O_CLOEXEC) != 0) std::exit(2);
  child = ::fork();
  if (child < 0) std::exit(2);
  if (child == 0) {
    // A tracer run at a higher priority than usual (so that it answers at once on a busy
    // machine) runs the program at the usual one.
    if (::getpriority(PRIO_PROCESS, 0) < 0) ::setpriority(PRIO_PROCESS, 0, 0);
    char load = 0;
    if (::read(asked[0], &load, 1) != 1) ::_exit(127);
    int fd = load == 'L' ? load_filter() : -1;
    if (::write(told[1], &fd, sizeof fd) != sizeof fd) ::_exit(127);
    char go;
    if (::read(asked[0], &go, 1) != 1) ::_exit(127);
    if (fd >= 0) ::close(fd);
    ::execvp(argv[0], argv);
    std::fprintf(stderr, "qob_signal_tracer: %s: %s\n", argv[0], std::strerror(errno));
    ::_exit(127);
  }
  ::close(told[1]);
  ::close(asked[0]);
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  // The child's end of a pipe stands in for the listener it does not yet have.
  const int trial = pidfd < 0 ? -1 : static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, asked[0], 0));
  if (can_listen && trial < 0) {
    std::printf("signals not traced: a descriptor of the program's cannot be taken here: %s\n", std::strerror(errno));
  }
  if (trial >= 0) ::close(trial);
  const char load = can_listen && trial >= 0 ? 'L' : 'U';
  int child_fd = -1;
  if (::write(asked[1], &load, 1) != 1 || ::read(told[0], &child_fd, sizeof child_fd) != sizeof child_fd) std::exit(2);
  int listener = -1;
  if (child_fd >= 0) {
    listener = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, child_fd, 0));
    if (listener < 0) {
      // The filter is loaded and nobody could answer it: the program must not run.
      std::printf("qob_signal_tracer: the listener could not be taken: %s\n", std::strerror(errno));
      std::exit(2);
    }
  } else if (load == 'L') {
    std::printf("signals not traced: the filter could not be loaded\n");
  }
  std::fflush(stdout);
  if (::write(asked[1], "g", 1) != 1) std::exit(2);
  return listener;
}

// Answers the listener's calls, noting those astray, and reaps every orphan of the
// namespace, until the program has ended; its status.
int serve(int listener, pid_t child, FILE* notes) {
  seccomp_notif* request = nullptr;
  seccomp_notif_resp* response = nullptr;
  if (listener >= 0 && ::seccomp_notify_alloc(&request, &response) != 0) listener = -1;
  for (;;) {
    for (int wait_status = 0;;) {
      const pid_t ended = ::waitpid(-1, &wait_status, WNOHANG);
      if (ended == child) {
        ::seccomp_notify_free(request, response);
        return status_of(wait_status);
      }
      if (ended <= 0) break;
    }
    pollfd ready{listener, POLLIN, 0};
    if (listener < 0 || ::poll(&ready, 1, 20) <= 0 || (ready.revents & POLLIN) == 0) {
      if (listener < 0 || (ready.revents & (POLLHUP | POLLERR)) != 0) ::usleep(20'000);
      continue;
    }
    std::memset(request, 0, sizeof *request);
    if (::seccomp_notify_receive(listener, request) != 0) continue;
    if (in_this_namespace(static_cast<int>(request->pid))) {
      if (const std::string call = astray(request->data); !call.empty()) {
        std::fprintf(notes, "%s from %u (%s)\n", call.c_str(), request->pid,
                     name_of(static_cast<int>(request->pid)).c_str());
        std::fflush(notes);
      }
    }
    std::memset(response, 0, sizeof *response);
    response->id = request->id;
    response->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    ::seccomp_notify_respond(listener, response);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: qob_signal_tracer <notes file> <program> [arguments...]\n");
    return 2;
  }
  FILE* notes = std::fopen(argv[1], "we");  // not the program's to write to
  if (notes == nullptr) {
    std::fprintf(stderr, "qob_signal_tracer: %s: %s\n", argv[1], std::strerror(errno));
    return 2;
  }
  // Letting a call go on from the listener needs Linux 5.5; libseccomp knows 5.7's level.
  const bool can_listen = ::seccomp_api_get() >= 6;
  if (!can_listen) std::printf("signals not traced: the system has no seccomp listeners (Linux 5.7 or later)\n");
  std::fflush(stdout);
  pid_t child = 0;
  const int listener = start_program(argv + 2, can_listen, child);
  return serve(listener, child, notes);
}
