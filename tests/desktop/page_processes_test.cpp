// The end of WebKit's processes, against processes forked here that name themselves as
// WebKit's do: only the page's are killed, with everything below them, and only the
// files they leave go: their D-Bus proxy's sockets and WebKit's notes of their
// sandboxes, at the end or, after a program killed outright, at the next start.
#include "shell/desktop/page_processes.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qob::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A process forked from the test: it names itself `name`, listens on a Unix socket at
// `socket` when one is given, starts a child named "page-child" when asked, tells the
// test it is ready and waits to be killed.
struct Forked {
  pid_t pid = -1;
  pid_t child = -1;
};

Forked fork_named(const char* name, const fs::path& socket = {}, bool with_child = false) {
  int ready[2];
  if (::pipe(ready) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    pid_t child = 0;
    if (with_child && (child = ::fork()) == 0) {
      ::prctl(PR_SET_NAME, "page-child");
      for (;;) ::pause();
    }
    if (!socket.empty()) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
        ::_exit(1);
      }
    }
    ::prctl(PR_SET_NAME, name);
    if (::write(ready[1], &child, sizeof child) != sizeof child) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  Forked forked;
  if (pid > 0 && ::read(ready[0], &forked.child, sizeof forked.child) == sizeof forked.child) forked.pid = pid;
  ::close(ready[0]);
  return forked;
}

// The state letter of `pid` in /proc ('S' sleeping, 'T' stopped, 'Z' ended), or none.
char state_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '\0' : text[close + 2];
}

class PageProcessesTest : public ::testing::Test {
 protected:
  PageProcessesTest() {
    std::string pattern = (fs::temp_directory_path() / "qob-page-XXXXXX").string();
    runtime_ = ::mkdtemp(pattern.data());
    fs::create_directory(runtime_ / "webkitgtk");
  }
  ~PageProcessesTest() override {
    for (pid_t pid : forked_) ::kill(pid, SIGKILL);
    for (pid_t pid : forked_) ::waitpid(pid, nullptr, 0);
    std::error_code ignored;
    fs::remove_all(runtime_, ignored);
  }
  Forked start(const char* name, const fs::path& socket = {}, bool with_child = false) {
    Forked forked = fork_named(name, socket, with_child);
    EXPECT_GT(forked.pid, 0) << name;
    forked_.push_back(forked.pid);
    return forked;
  }
  fs::path webkit_folder() const { return runtime_ / "webkitgtk"; }
  const fs::path& runtime() const { return runtime_; }
  // WebKit's note of a sandbox of the program `pid`.
  fs::path sandbox_note(pid_t pid, int n) const {
    const fs::path folder = runtime_ / ".flatpak" / ("webkit-" + std::to_string(pid) + "-" + std::to_string(n));
    fs::create_directories(folder);
    std::ofstream(folder / "bwrapinfo.json") << "{}";
    return folder;
  }
  // Reaps `pid`: whether a SIGKILL ended it.
  bool killed_by_the_end(pid_t pid) {
    int status = 0;
    const bool reaped = ::waitpid(pid, &status, 0) == pid;
    if (reaped) std::erase(forked_, pid);
    return reaped && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

 private:
  fs::path runtime_;
  std::vector<pid_t> forked_;
};

TEST_F(PageProcessesTest, KillsOnlyTheTreesWebKitStartedAfterThePageWasMade) {
  // A launcher's children: there before the page, named like WebKit's.
  const Forked launchers[] = {start("WebKitNetworkProcess"), start("bwrap"), start("xdg-dbus-proxy")};
  PageProcesses page(runtime());
  const Forked network = start("WebKitNetworkProcess");
  const Forked sandbox = start("bwrap", {}, true);
  const Forked proxy = start("xdg-dbus-proxy", webkit_folder() / "bus-proxy-OURS01");
  const Forked other = start("qob-helper-guard");

  page.kill();
  EXPECT_TRUE(page.wait_until_ended(1000ms));

  for (const Forked& page_process : {network, sandbox, proxy}) {
    EXPECT_TRUE(killed_by_the_end(page_process.pid)) << page_process.pid;
  }
  EXPECT_TRUE(state_of(sandbox.child) == 'Z' || state_of(sandbox.child) == '\0') << "below the sandbox, killed too";
  for (const Forked& stays : {launchers[0], launchers[1], launchers[2], other}) {
    EXPECT_EQ(state_of(stays.pid), 'S') << stays.pid << " was touched";
  }
}

// The proxy's own sockets go with it; another program's in the same folder stay, and
// so does a socket of the proxy's outside that folder.
TEST_F(PageProcessesTest, RemovesTheSocketsOfItsProxyAndNoOthers) {
  const fs::path others = webkit_folder() / "bus-proxy-OTHER1";
  const Forked another_program = start("xdg-dbus-proxy", others);
  PageProcesses page(runtime());
  const fs::path ours = webkit_folder() / "bus-proxy-OURS01";
  start("xdg-dbus-proxy", ours);
  const fs::path outside = webkit_folder().parent_path() / "bus-proxy-OUTSIDE";
  start("xdg-dbus-proxy", outside);
  const fs::path plain_file = webkit_folder() / "a11y-proxy-FILE01";
  std::ofstream(plain_file) << "";

  page.kill();
  EXPECT_TRUE(page.wait_until_ended(1000ms));

  EXPECT_FALSE(fs::exists(ours));
  EXPECT_TRUE(fs::exists(others));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(plain_file));
  EXPECT_EQ(state_of(another_program.pid), 'S');
}

// An id no process has: a child's, once it has ended and been reaped.
pid_t free_id() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST_F(PageProcessesTest, RemovesWebKitsNotesOfItsSandboxesAtTheEndOrAfterAKillAtTheNextStart) {
  const pid_t killed = free_id();
  const pid_t running = fork_named("running").pid;
  ASSERT_GT(running, 0);
  // What two programs killed outright noted: one whose id is free now, one whose id
  // another process has taken since.
  for (pid_t pid : {killed, running}) {
    const fs::path note = runtime() / ("qob-didaviz-page-" + std::to_string(pid));
    fs::create_directories(note);
    std::ofstream(note / "lock");
    std::ofstream(note / "pid") << pid << '\n';
  }
  const fs::path killed_notes[] = {sandbox_note(killed, 4), sandbox_note(killed, 12)};
  const fs::path running_note = sandbox_note(running, 4);
  const fs::path own_notes[] = {sandbox_note(::getpid(), 4), sandbox_note(::getpid(), 12)};
  const fs::path look_alike = runtime() / ".flatpak" / ("webkit-" + std::to_string(::getpid()) + "0-4");
  fs::create_directories(look_alike);

  PageProcesses page(runtime());
  for (const fs::path& gone : killed_notes) EXPECT_FALSE(fs::exists(gone)) << gone;
  EXPECT_TRUE(fs::exists(running_note));
  EXPECT_EQ(std::distance(fs::directory_iterator(runtime()), fs::directory_iterator()), 3)
      << "the ended notes are gone and the program's own is made: webkitgtk, .flatpak and one note";

  page.kill();
  EXPECT_TRUE(page.wait_until_ended(1000ms));
  for (const fs::path& gone : own_notes) EXPECT_FALSE(fs::exists(gone)) << gone;
  EXPECT_TRUE(fs::exists(running_note));
  EXPECT_TRUE(fs::exists(look_alike));
  EXPECT_EQ(std::distance(fs::directory_iterator(runtime()), fs::directory_iterator()), 2) << "its own note is gone";
  ::kill(running, SIGKILL);
  ::waitpid(running, nullptr, 0);
}

}  // namespace
}  // namespace qob::desktop
