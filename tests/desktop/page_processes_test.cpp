// The end of WebKit's processes, against processes forked here that name themselves as
// WebKit's do: only the page's are killed, with everything below them, nothing is
// ever left stopped, and only the files they leave go: their D-Bus proxy's sockets and
// WebKit's notes of their sandboxes, at the end or, after a program killed outright,
// at the next start.
#include "shell/desktop/page_processes.hpp"

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "support/own_processes.hpp"
#include "support/signal_fence.hpp"

namespace qob::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qob::testing::StandIn;
using qob::testing::state_of;

// The longest name of a socket the tests make in WebKit's folder.
constexpr std::size_t kSocketRoom = std::string_view("/webkitgtk/bus-proxy-OUTSIDE").size();

// A runtime folder of the test's own, where its sockets fit; the stand-ins, each
// reaped by the test; and the test as the reaper of whatever they leave.
class PageProcessesTest : public ::testing::Test {
 protected:
  PageProcessesTest() : runtime_(kSocketRoom) {}
  void SetUp() override {
    ASSERT_FALSE(runtime_.path().empty()) << "no folder for the test's files";
    fs::create_directory(webkit_folder());
  }
  std::optional<StandIn> start(const char* name, const fs::path& socket = {}, bool with_child = false) {
    return stand_ins_.start(name, socket.empty() ? qob::testing::StandIns::Setup{} : qob::testing::listen_on(socket),
                            with_child);
  }
  fs::path webkit_folder() const { return runtime_.path() / "webkitgtk"; }
  const fs::path& runtime() const { return runtime_.path(); }
  // WebKit's note of a sandbox of the program `pid`.
  fs::path sandbox_note(pid_t pid, int n) const {
    const fs::path folder = runtime() / ".flatpak" / ("webkit-" + std::to_string(pid) + "-" + std::to_string(n));
    fs::create_directories(folder);
    std::ofstream(folder / "bwrapinfo.json") << "{}";
    return folder;
  }
  bool killed_by_the_end(pid_t pid) { return stand_ins_.reap_killed(pid); }
  // Whether `signal` ended the stand-in `pid`, which is then reaped.
  bool ended_by(pid_t pid, int signal) { return stand_ins_.reap_killed(pid, signal); }
  const qob::testing::AdoptedOrphans& orphans() const { return orphans_; }

 private:
  qob::testing::SocketFolder runtime_;
  qob::testing::AdoptedOrphans orphans_;
  qob::testing::StandIns stand_ins_;
};

// A stand-in that cannot start fails its test and is never signalled: its failed
// start gives no id, and -1 handed to kill() would reach every process (the signal
// fence refuses and counts it).
TEST(PageProcessStandIns, OneThatCannotStartFailsItsTestAndNothingIsSignalledForIt) {
  const int refused_before = qob::testing::refused_signals();
  const fs::path unbindable[] = {"/nonexistent-qob-folder/bus-proxy-OURS01", fs::path("/tmp") / std::string(120, 'l')};
  for (const fs::path& socket : unbindable) {
    EXPECT_NONFATAL_FAILURE(
        {
          qob::testing::StandIns stand_ins;
          EXPECT_FALSE(stand_ins.start("xdg-dbus-proxy", qob::testing::listen_on(socket)));
        },
        "stand-in xdg-dbus-proxy could not start");
  }
  EXPECT_EQ(qob::testing::refused_signals(), refused_before);
}

TEST_F(PageProcessesTest, KillsOnlyTheTreesWebKitStartedAfterThePageWasMade) {
  QOB_SKIP_WITHOUT_PIDFDS();
  // A launcher's children: there before the page, named like WebKit's.
  const auto launched = {start("WebKitNetworkProcess"), start("bwrap"), start("xdg-dbus-proxy")};
  PageProcesses page(runtime());
  const auto network = start("WebKitNetworkProcess");
  const auto sandbox = start("bwrap", {}, true);
  const auto proxy = start("xdg-dbus-proxy", webkit_folder() / "bus-proxy-OURS01");
  const auto other = start("qob-helper-guard");
  ASSERT_TRUE(network && sandbox && proxy && other);
  for (const auto& stays : launched) ASSERT_TRUE(stays);

  page.kill();
  EXPECT_TRUE(page.wait_until_ended(1000ms));

  for (const auto& page_process : {network, sandbox, proxy}) {
    EXPECT_TRUE(killed_by_the_end(page_process->pid)) << page_process->pid;
  }
  EXPECT_TRUE(state_of(sandbox->child) == 'Z' || state_of(sandbox->child) == '\0') << "below the sandbox, killed too";
  for (const auto& stays : launched) EXPECT_EQ(state_of(stays->pid), 'S') << stays->pid << " was touched";
  EXPECT_EQ(state_of(other->pid), 'S') << "the helper's guard was touched";
}

// Where the system refuses pidfds, none of WebKit's processes can be known to be the
// one listed (WebKit reaps them on a thread of its own): the end signals none.
TEST_F(PageProcessesTest, WhereTheSystemRefusesPidfdsTheEndSignalsNothing) {
  if (process::pidfds_available()) GTEST_SKIP() << "only where the system refuses pidfds (qob_without_pidfds)";
  PageProcesses page(runtime());
  const auto network = start("WebKitNetworkProcess");
  ASSERT_TRUE(network);
  page.kill();
  EXPECT_TRUE(page.wait_until_ended(100ms)) << "nothing was killed, so nothing is waited for";
  // Nothing has become of it, and the test's own signal is what ends it: one that the
  // end never sends, numbered above any it might, so that a signal of the end's still
  // pending would be taken first (and a stop would keep it from ending).
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(network->pid), &info, WEXITED | WSTOPPED | WNOHANG | WNOWAIT), 0);
  EXPECT_EQ(info.si_pid, 0) << "the end ended or stopped it";
  ASSERT_TRUE(process::signal_own_child(network->pid, SIGVTALRM));
  EXPECT_TRUE(ended_by(network->pid, SIGVTALRM)) << "the end signalled it";
}

// The proxy's own sockets go with it; another program's in the same folder stay, and
// so does a socket of the proxy's outside that folder.
TEST_F(PageProcessesTest, RemovesTheSocketsOfItsProxyAndNoOthers) {
  QOB_SKIP_WITHOUT_PIDFDS();
  const fs::path others = webkit_folder() / "bus-proxy-OTHER1";
  const auto another_program = start("xdg-dbus-proxy", others);
  PageProcesses page(runtime());
  const fs::path ours = webkit_folder() / "bus-proxy-OURS01";
  const fs::path outside = webkit_folder().parent_path() / "bus-proxy-OUTSIDE";
  const fs::path plain_file = webkit_folder() / "a11y-proxy-FILE01";
  ASSERT_TRUE(another_program && start("xdg-dbus-proxy", ours) && start("xdg-dbus-proxy", outside));
  std::ofstream(plain_file) << "";
  for (const fs::path& socket : {others, ours, outside}) ASSERT_TRUE(fs::is_socket(socket)) << socket;

  page.kill();
  EXPECT_TRUE(page.wait_until_ended(1000ms));

  EXPECT_FALSE(fs::exists(ours));
  EXPECT_TRUE(fs::is_socket(others));
  EXPECT_TRUE(fs::is_socket(outside));
  EXPECT_TRUE(fs::exists(plain_file));
  EXPECT_EQ(state_of(another_program->pid), 'S');
}

// An id no process has: a child's, once it has ended and been reaped.
pid_t free_id() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST_F(PageProcessesTest, RemovesWebKitsNotesOfItsSandboxesAtTheEndOrAfterAKillAtTheNextStart) {
  const pid_t killed = free_id();
  const auto running = start("running");
  ASSERT_GT(killed, 0);
  ASSERT_TRUE(running);
  // What two programs killed outright noted: one whose id is free now, one whose id
  // another process has taken since.
  for (pid_t pid : {killed, running->pid}) {
    const fs::path note = runtime() / ("qob-didaviz-page-" + std::to_string(pid));
    fs::create_directories(note);
    std::ofstream(note / "lock");
    std::ofstream(note / "pid") << pid << '\n';
  }
  const fs::path killed_notes[] = {sandbox_note(killed, 4), sandbox_note(killed, 12)};
  const fs::path running_note = sandbox_note(running->pid, 4);
  const fs::path own_notes[] = {sandbox_note(::getpid(), 4), sandbox_note(::getpid(), 12)};
  // Its id begins with the program's own, and is longer than any process's can be
  // (4,194,304 at most), so no other note in the test can have its name.
  const fs::path look_alike = runtime() / ".flatpak" / ("webkit-" + std::to_string(::getpid()) + "0000000-4");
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
}

// A program, forked from the test, whose page and WebKit's processes (stand-ins,
// children of the program) are made; it ends its page once told to on `go`, and
// exits. It tells the test it is ready on `ready`.
// `round` names its proxy's socket, which a killed program leaves.
[[noreturn]] void run_program(const fs::path& runtime, int round, int ready, int go) {
  PageProcesses page(runtime);
  qob::testing::StandIns stand_ins;
  const fs::path socket = runtime / "webkitgtk" / ("bus-proxy-" + std::to_string(round));
  const bool started = stand_ins.start("WebKitNetworkProcess") && stand_ins.start("bwrap", {}, true) &&
                       stand_ins.start("xdg-dbus-proxy", qob::testing::listen_on(socket));
  char byte = started ? 'y' : 'n';
  if (::write(ready, &byte, 1) != 1 || !started || ::read(go, &byte, 1) != 1) ::_exit(1);
  page.kill();
  page.wait_until_ended(1000ms);
  ::_exit(0);
}

// Whether a system call numbered `nr` sends a signal to another process.
bool sends_a_signal(std::uint64_t nr) {
  return nr == SYS_kill || nr == SYS_tgkill || nr == SYS_tkill || nr == SYS_pidfd_send_signal ||
         nr == SYS_rt_sigqueueinfo;
}

// Lets the traced `program` run until it has sent `count` signals and kills it right
// after the last of them; reaps it either way. Answers whether it was killed before its
// end had run to completion.
bool kill_after_signals(pid_t program, int count) {
  int sent = 0;
  std::uint64_t entered = 0;
  int deliver = 0;
  while (::ptrace(PTRACE_SYSCALL, program, nullptr, deliver) == 0) {
    deliver = 0;
    int status = 0;
    if (::waitpid(program, &status, 0) != program) break;
    if (WIFEXITED(status) || WIFSIGNALED(status)) return false;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      // A signal on its way to the program goes on; a stop of the tracing's own does not.
      deliver = (status >> 16) != 0 || WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
      continue;
    }
    __ptrace_syscall_info info{};
    if (::ptrace(PTRACE_GET_SYSCALL_INFO, program, sizeof info, &info) <= 0) break;
    if (info.op == PTRACE_SYSCALL_INFO_ENTRY) entered = info.entry.nr;
    if (info.op != PTRACE_SYSCALL_INFO_EXIT || !sends_a_signal(entered) || ++sent < count) continue;
    qob::process::signal_own_child(program, SIGKILL);
    ::waitpid(program, nullptr, 0);
    return true;
  }
  ADD_FAILURE() << "the program could not be traced to its end";
  qob::process::signal_own_child(program, SIGKILL);
  ::waitpid(program, nullptr, 0);
  return false;
}

// The program dies (SIGKILL) right after each of the signals its end sends, in turn,
// until its end runs to completion: whatever moment it dies, none of WebKit's
// processes is left stopped. What the killed program leaves comes to the test.
TEST_F(PageProcessesTest, AProgramKilledAtAnyMomentOfItsEndLeavesNothingStopped) {
  QOB_SKIP_WITHOUT_PIDFDS();
  int killed_rounds = 0;
  for (int count = 1; count < 50; ++count) {
    int ready[2], go[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    const pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) run_program(runtime(), count, ready[1], go[0]);
    ::close(ready[1]);
    ::close(go[0]);
    char byte = 0;
    const bool started = ::read(ready[0], &byte, 1) == 1 && byte == 'y';
    ::close(ready[0]);
    if (!started || ::ptrace(PTRACE_SEIZE, program, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0) {
      const int error = errno;
      ::close(go[1]);
      qob::process::signal_own_child(program, SIGKILL);
      ::waitpid(program, nullptr, 0);
      ASSERT_TRUE(started) << "the program's stand-ins did not start";
      GTEST_SKIP() << "this system does not let the test trace its child: " << std::strerror(error);
    }
    ::ptrace(PTRACE_INTERRUPT, program, nullptr, 0);
    ::waitpid(program, nullptr, 0);
    EXPECT_EQ(::write(go[1], "g", 1), 1);
    ::close(go[1]);
    const bool killed = kill_after_signals(program, count);
    // The program is reaped: what it started is the test's own now. A stop it sent just
    // before it died may not have taken effect yet, so a pending one counts too.
    for (pid_t left : process::process_descendants(::getpid())) {
      EXPECT_FALSE(qob::testing::stopped_or_stopping(left))
          << "killed after " << count << " signals: " << left << " stopped";
    }
    orphans().end_adopted();
    if (!killed) break;
    ++killed_rounds;
  }
  EXPECT_GE(killed_rounds, 4) << "each of WebKit's four processes is signalled once";
}

}  // namespace
}  // namespace qob::desktop
