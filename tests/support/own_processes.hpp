#pragma once
// Processes a test starts itself, signalled and reaped only while they are its own,
// each by the helper that started or adopted it.
//
// - StandIns: processes forked by a test that stand in for another program's. Each
//   names itself, may set itself up first (listen on a socket, start a child of its
//   own) and waits to be killed. One that cannot start fails its test with the reason,
//   and only an id that came from a start that succeeded ever reaches kill() or
//   waitpid(): a failed start's -1 given to kill() would reach every process.
// - AdoptedOrphans: while it lives, the test is the subreaper of whatever it starts, so
//   a process whose parent dies comes back to the test instead of going to the
//   system's first process: it stays the test's own child, its id its own until the
//   test reaps it. Its end kills and reaps those children of the test that came to it
//   so, and no other: not those the test had before it, nor those a StandIns started
//   and still owns, nor those a process::Child holds (each would then signal an id
//   already freed).
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.hpp"

// For a test that holds processes by pidfd: skipped, saying why, where the system
// refuses pidfds.
#define QOB_SKIP_WITHOUT_PIDFDS()                  \
  if (!::qob::process::pidfds_available()) \
  GTEST_SKIP() << "this system refuses pidfds, which this test needs"

namespace qob::testing {

// The fields of /proc/<pid>/stat after the command name (state, parent, group,
// session, ...), or none once the process is gone. The name may hold spaces and ')'.
inline std::vector<std::string> stat_fields(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(text.substr(close + 1));
  return {std::istream_iterator<std::string>(rest), std::istream_iterator<std::string>()};
}
inline constexpr std::size_t kGroupField = 2;
inline constexpr std::size_t kSessionField = 3;

// The state letter of `pid` in /proc ('S' sleeping, 'T' stopped, 'Z' ended), or none.
inline char state_of(pid_t pid) {
  const auto fields = stat_fields(pid);
  return fields.empty() ? '\0' : fields.front().front();
}

// Whether `pid` is stopped or will stop: a SIGSTOP sent to it is pending, or it is in
// the stopped state. The pending signals are read first, each under the lock the
// process takes as it acts on one, so a stop that was sent before the call is seen
// however far the process has got with it: no wait for it to settle.
inline bool stopped_or_stopping(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  constexpr unsigned long long kStop = 1ULL << (SIGSTOP - 1);
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("SigPnd:") && !line.starts_with("ShdPnd:")) continue;
    if ((std::stoull(line.substr(7), nullptr, 16) & kStop) != 0) return true;
  }
  const char state = state_of(pid);
  return state == 'T' || state == 't';
}

// The children of the test that a StandIns started and owns until it reaps them.
class OwnedChildren {
 public:
  static void add(pid_t pid) {
    std::lock_guard lock(mutex());
    pids().insert(pid);
  }
  static void remove(pid_t pid) {
    std::lock_guard lock(mutex());
    pids().erase(pid);
  }
  static bool owned(pid_t pid) {
    std::lock_guard lock(mutex());
    return pids().contains(pid);
  }

 private:
  static std::mutex& mutex() {
    static std::mutex one;
    return one;
  }
  static std::set<pid_t>& pids() {
    static std::set<pid_t> all;
    return all;
  }
};

class AdoptedOrphans {
 public:
  AdoptedOrphans() {
    const auto children = process::process_children(::getpid());
    before_.insert(children.begin(), children.end());
    adopting_ = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
  }
  AdoptedOrphans(const AdoptedOrphans&) = delete;
  AdoptedOrphans& operator=(const AdoptedOrphans&) = delete;
  ~AdoptedOrphans() {
    end_adopted();
    if (adopting_) ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }

  bool adopting() const { return adopting_; }

  // Kills and reaps every child of the test that came to it as an orphan since this was
  // made; what was below them comes to the test as they die, and goes the same way.
  // Each is killed while it is the test's unreaped child, and reaped at once, so no id
  // is signalled twice.
  void end_adopted() const {
    for (int look = 0; look < 100; ++look) {
      std::vector<pid_t> adopted;
      for (pid_t child : process::process_children(::getpid())) {
        if (!before_.contains(child) && !OwnedChildren::owned(child) && !started_by_a_child_object(child)) {
          adopted.push_back(child);
        }
      }
      if (adopted.empty()) return;
      for (pid_t child : adopted) {
        process::signal_own_child(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
      }
    }
  }

 private:
  // Whether `child`, an unreaped child of the test, leads a process group of its own in
  // the test's session, as every process a process::Child of the test starts does from
  // its first instruction on: the Child that holds it ends and reaps it. The kernel
  // keeps no note of a child's first parent, so a program the test forks, whose own
  // children may come back to it, starts a session of its own: what came from it is
  // then told apart.
  static bool started_by_a_child_object(pid_t child) {
    const auto fields = stat_fields(child);
    return fields.size() > kSessionField && fields[kGroupField] == std::to_string(child) &&
           fields[kSessionField] == std::to_string(::getsid(0));
  }

  std::set<pid_t> before_;
  bool adopting_ = false;
};

// A stand-in that started: its id, and the id of its own child (0 without one).
struct StandIn {
  pid_t pid = 0;
  pid_t child = 0;
};

class StandIns {
 public:
  // Runs in the stand-in before it names itself: empty when it is ready, otherwise why
  // it could not start.
  using Setup = std::function<std::string()>;

  StandIns() = default;
  StandIns(const StandIns&) = delete;
  StandIns& operator=(const StandIns&) = delete;
  ~StandIns() {
    for (pid_t pid : running_) process::signal_own_child(pid, SIGKILL);
    for (pid_t pid : running_) reap(pid);
  }

  // Starts a stand-in named `name` (as the system keeps it: 15 bytes at most), with a
  // child of its own named "page-child" when asked. None, and a failure of the test
  // that says why, when it cannot start.
  std::optional<StandIn> start(const std::string& name, const Setup& setup = {}, bool with_child = false) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return failed(name, std::string("pipe: ") + std::strerror(errno));
    const pid_t pid = ::fork();
    if (pid < 0) {
      const int error = errno;
      ::close(ready[0]);
      ::close(ready[1]);
      return failed(name, std::string("fork: ") + std::strerror(error));
    }
    if (pid == 0) {
      ::close(ready[0]);
      run_stand_in(ready[1], name, setup, with_child);
    }
    OwnedChildren::add(pid);
    ::close(ready[1]);
    char message[512];
    ssize_t n;
    do {
      n = ::read(ready[0], message, sizeof message - 1);
    } while (n < 0 && errno == EINTR);
    ::close(ready[0]);
    const std::string said(message, n > 0 ? static_cast<std::size_t>(n) : 0);
    if (!said.starts_with("ready ")) {
      // It has ended, or ends now: reaped here, so nothing else ever signals it.
      process::signal_own_child(pid, SIGKILL);
      reap(pid);
      return failed(name, said.empty() ? "it ended before it was ready" : said);
    }
    running_.push_back(pid);
    return StandIn{pid, static_cast<pid_t>(std::stoi(said.substr(6)))};
  }

  // Reaps `pid`, one of these stand-ins, once it has ended, and answers whether
  // `signal` ended it. One still running after five seconds was missed: it is left to
  // the end of the stand-ins, and false answered.
  bool reap_killed(pid_t pid, int signal = SIGKILL) {
    if (std::find(running_.begin(), running_.end(), pid) == running_.end()) {
      ADD_FAILURE() << "stand-in " << pid << " is not one of this test's running stand-ins";
      return false;
    }
    siginfo_t info{};
    for (int i = 0; i < 500; ++i) {
      info.si_pid = 0;
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) != 0 || info.si_pid == pid) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (info.si_pid != pid) return false;
    OwnedChildren::remove(pid);
    std::erase(running_, pid);
    return info.si_code == CLD_KILLED && info.si_status == signal;
  }

 private:
  static void reap(pid_t pid) {
    ::waitpid(pid, nullptr, 0);
    OwnedChildren::remove(pid);
  }

  static std::optional<StandIn> failed(const std::string& name, const std::string& why) {
    ADD_FAILURE() << "stand-in " << name << " could not start: " << why;
    return std::nullopt;
  }

  [[noreturn]] static void run_stand_in(int ready, const std::string& name, const Setup& setup, bool with_child) {
    auto tell = [ready](const std::string& text) {
      if (::write(ready, text.data(), text.size()) < 0) ::_exit(1);
    };
    pid_t child = 0;
    if (with_child) {
      child = ::fork();
      if (child == 0) {
        ::prctl(PR_SET_NAME, "page-child");
        for (;;) ::pause();
      }
      if (child < 0) {
        tell(std::string("fork of its child: ") + std::strerror(errno));
        ::_exit(1);
      }
    }
    const std::string why = setup ? setup() : std::string();
    if (!why.empty()) {
      process::signal_own_child(child, SIGKILL);
      tell(why);
      ::_exit(1);
    }
    ::prctl(PR_SET_NAME, name.c_str());
    tell("ready " + std::to_string(child));
    ::close(ready);
    for (;;) ::pause();
  }

  std::vector<pid_t> running_;
};

// A setup that binds a Unix socket at `path` and listens on it; it fails, saying so,
// when the path does not fit a socket's address or cannot be bound.
inline StandIns::Setup listen_on(const std::filesystem::path& path) {
  return [path] {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof address.sun_path) {
      return "the socket path " + path.string() + " is longer than a socket's address holds (" +
             std::to_string(sizeof address.sun_path - 1) + " bytes)";
    }
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
      return "could not listen on " + path.string() + ": " + std::strerror(errno);
    }
    return std::string();
  };
}

// A new folder of the test's own, short enough for Unix sockets `room` bytes long to
// be made inside it, as the program places its own: in the system's temporary folder
// when it leaves that room, else in /tmp. Removed with all it holds.
class SocketFolder {
 public:
  explicit SocketFolder(std::size_t room) {
    constexpr std::size_t kSocketPathMax = sizeof(sockaddr_un::sun_path) - 1;
    std::filesystem::path parent = std::filesystem::temp_directory_path();
    const std::string name = "qob-test-XXXXXX";
    if (parent.native().size() + 1 + name.size() + room > kSocketPathMax) parent = "/tmp";
    std::string pattern = (parent / name).string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  SocketFolder(const SocketFolder&) = delete;
  SocketFolder& operator=(const SocketFolder&) = delete;
  ~SocketFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  // Empty when it could not be made.
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace qob::testing
