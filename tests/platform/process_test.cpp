#include "platform/process.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/own_processes.hpp"

namespace qob::process {
namespace {

using std::chrono::milliseconds;

// A child that has ended but is not yet reaped counts as ended: at the program's end
// its parent may never reap it.
TEST(HeldProcess, AnEndedChildCountsAsEndedBeforeItIsReaped) {
  QOB_SKIP_WITHOUT_PIDFDS();
  auto child = Child::spawn({"sleep", {"0.05"}, {}}, Output::null);
  ASSERT_TRUE(child) << child.error();
  auto held = HeldProcess::hold(child->pid());
  ASSERT_TRUE(held);
  const auto stat = read_stat(*held);
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->name, "sleep");
  EXPECT_EQ(stat->parent, ::getpid());
  EXPECT_EQ(stat->group, child->pid()) << "a group of its own";
  const auto children = process_children(::getpid());
  EXPECT_NE(std::find(children.begin(), children.end(), child->pid()), children.end());

  ASSERT_TRUE(child->wait_for_exit(milliseconds(5000))) << "still unreaped, and ended";
  EXPECT_TRUE(held->ended());
  EXPECT_FALSE(read_stat(*held)) << "what /proc shows of an ended process is not taken for it";
  child->reap();
  EXPECT_FALSE(held->signal(0)) << "reaped, it can no longer be signalled";
}

// A limit too long to add to the clock (a caller's "no limit") waits for the end,
// however long it takes, instead of giving up at once.
TEST(ProcessWaits, ALimitBeyondTheClocksRangeStillWaitsForTheEnd) {
  QOB_SKIP_WITHOUT_PIDFDS();
  constexpr auto kNoLimit = milliseconds::max();
  auto ending = Child::spawn({"sleep", {"0.2"}, {}}, Output::null);
  ASSERT_TRUE(ending) << ending.error();
  EXPECT_TRUE(ending->wait_for_exit(kNoLimit));

  auto killed = Child::spawn({"sleep", {"30"}, {}}, Output::null);
  ASSERT_TRUE(killed) << killed.error();
  auto held = HeldProcess::hold(killed->pid());
  ASSERT_TRUE(held);
  const ProcessTree tree = ProcessTree::collect(std::move(*held));
  tree.kill();
  EXPECT_TRUE(tree.wait_until_ended(kNoLimit));
}

TEST(ProcessTree, CollectsTheWholeTreeAndKillsIt) {
  QOB_SKIP_WITHOUT_PIDFDS();
  // A shell with two children: one in the tree, one that has left for a session of
  // its own (still below the shell).
  auto child = Child::spawn({"sh", {"-c", "sleep 30 & setsid sleep 30 & wait"}, {}}, Output::null);
  ASSERT_TRUE(child) << child.error();
  for (int i = 0; i < 500 && process_descendants(child->pid()).size() < 2; ++i) ::usleep(10'000);
  ASSERT_EQ(process_descendants(child->pid()).size(), 2U);
  auto held = HeldProcess::hold(child->pid());
  ASSERT_TRUE(held);

  const ProcessTree tree = ProcessTree::collect(std::move(*held));
  EXPECT_EQ(tree.processes().size(), 3U);
  EXPECT_EQ(tree.processes().front().pid(), child->pid()) << "the root first";
  tree.kill();
  EXPECT_TRUE(tree.wait_until_ended(milliseconds(5000)));
  EXPECT_TRUE(process_descendants(child->pid()).empty());
  child->reap();
}

// Collecting stops nothing: the tree runs on until it is killed, and the wait for its
// end gives up at its limit. A tree moved from is left empty and goes quietly.
TEST(ProcessTree, CollectingStopsNothingAndTheWaitGivesUpAtItsLimit) {
  QOB_SKIP_WITHOUT_PIDFDS();
  auto running = Child::spawn({"sh", {"-c", "sleep 30 & sleep 30 & wait"}, {}}, Output::null);
  ASSERT_TRUE(running);
  for (int i = 0; i < 500 && process_descendants(running->pid()).size() < 2; ++i) ::usleep(10'000);
  auto held = HeldProcess::hold(running->pid());
  ASSERT_TRUE(held);
  {
    ProcessTree collected = ProcessTree::collect(std::move(*held));
    const ProcessTree tree = std::move(collected);
    ASSERT_EQ(tree.processes().size(), 3U) << "the shell and its two children";
    for (const auto& process : tree.processes()) {
      EXPECT_FALSE(testing::stopped_or_stopping(process.pid())) << process.pid() << " was stopped";
    }
    EXPECT_FALSE(tree.wait_until_ended(milliseconds(100)));
    EXPECT_FALSE(running->wait_for_exit(milliseconds(100)));
    const auto stat = read_stat(tree.processes().front());
    ASSERT_TRUE(stat);
    EXPECT_TRUE(collected.processes().empty());
    tree.kill();
  }
  ASSERT_TRUE(running->wait_for_exit(milliseconds(5000)));
  const auto status = running->try_exit();
  ASSERT_TRUE(status && status->has_value());
  EXPECT_FALSE((*status)->exited);
  EXPECT_EQ((*status)->code, SIGKILL);
  running->reap();
}

// A guard that cannot end its tree (someone keeps it stopped, or it is killed before
// it can) is killed with everything below it, what left its process group included: a
// browser runs in a session of its own.
TEST(Child, KilledOutrightAGuardedChildTakesEverythingBelowItEvenOutsideItsGroup) {
  QOB_SKIP_WITHOUT_PIDFDS();
  const testing::SocketFolder folder(0);
  ASSERT_FALSE(folder.path().empty());
  const auto published = folder.path() / "left";
  // What comes back to the test when its parents die is the test's own to judge and end.
  testing::AdoptedOrphans orphans;
  auto child = Child::spawn(
      {"sh", {"-c", "setsid sleep 30 & echo $! >\"$0.part\" && mv \"$0.part\" \"$0\"; wait", published.string()}, {}},
      Output::null, Guard::helper);
  ASSERT_TRUE(child) << child.error();
  for (int i = 0; i < 500 && !std::filesystem::exists(published); ++i) ::usleep(10'000);
  std::ifstream in(published);
  pid_t left_group = 0;
  ASSERT_TRUE(in >> left_group) << "the helper did not start its child";

  child->kill();
  child->reap();

  char state = testing::state_of(left_group);
  for (int i = 0; i < 100 && state != 'Z' && state != '\0'; ++i) {
    ::usleep(10'000);
    state = testing::state_of(left_group);
  }
  EXPECT_TRUE(state == 'Z' || state == '\0') << "the process outside the guard's group runs on (" << state << ")";
}

// Binds a Unix socket at `address` (a path, or an abstract name after a NUL byte),
// listening or not; why it could not, or nothing.
std::string bind_socket(const std::string& address, bool listening) {
  sockaddr_un socket_address{};
  socket_address.sun_family = AF_UNIX;
  if (address.size() >= sizeof socket_address.sun_path) return "the address " + address + " is too long";
  std::memcpy(socket_address.sun_path, address.data(), address.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&socket_address), length) != 0 ||
      (listening && ::listen(fd, 1) != 0)) {
    return "could not bind " + address + ": " + std::strerror(errno);
  }
  return {};
}

TEST(ListeningSocketPaths, NamesOnlyTheListeningSocketsBoundToAPath) {
  QOB_SKIP_WITHOUT_PIDFDS();
  const testing::SocketFolder folder(std::string_view("/bound-only").size());
  ASSERT_FALSE(folder.path().empty());
  testing::StandIns stand_ins;
  const auto owner = stand_ins.start("socket-owner", [&folder] {
    std::string why = bind_socket((folder.path() / "listening").string(), true);
    if (why.empty()) why = bind_socket((folder.path() / "bound-only").string(), false);
    if (why.empty()) why = bind_socket(std::string(1, '\0') + "qob-process-test-" + std::to_string(::getpid()), true);
    return why;
  });
  ASSERT_TRUE(owner);
  auto held = HeldProcess::hold(owner->pid);
  ASSERT_TRUE(held);
  EXPECT_EQ(listening_socket_paths(*held), std::vector<std::string>{(folder.path() / "listening").string()});
  EXPECT_EQ(read_stat(*held)->name, "socket-owner");
}

// /proc/<pid>/net/unix as the kernel writes it: the inode is padded to five places, and
// a path runs to the end of its line.
TEST(ListeningSocketPaths, ReadsTheSocketTableAsTheKernelWritesIt) {
  const std::string table =
      "Num       RefCount Protocol Flags    Type St Inode Path\n"
      "0000000000000000: 00000002 00000000 00010000 0001 01  4140 /run/user/1000/webkitgtk/bus-proxy-ABC123\n"
      "0000000000000000: 00000002 00000000 00010000 0001 01 51234 /run/user/1000/webkitgtk/a11y-proxy-DEF456\n"
      "0000000000000000: 00000002 00000000 00010000 0001 01     7 /run/short\n"
      "0000000000000000: 00000002 00000000 00010000 0005 01 123456789 /run/with a space/sock\n"
      "0000000000000000: 00000003 00000000 00000000 0001 03  4141 /run/user/1000/webkitgtk/bus-proxy-ABC123\n"
      "0000000000000000: 00000002 00000000 00010000 0001 01  4142 @/tmp/.X11-unix/X0\n"
      "0000000000000000: 00000002 00000000 00010000 0001 01  4143\n"
      "0000000000000000: 00000002 00000000 00010000 0001 01  4144 /run/another-process\n"
      "0000000000000000: 00000002 00000000 00010000 0001 01 41400 /run/inode-that-only-ends-alike";
  const std::vector<std::string> inodes = {"4140", "51234", "7", "123456789", "4141", "4142", "4143"};
  EXPECT_EQ(listening_socket_paths_in(table, inodes),
            (std::vector<std::string>{"/run/user/1000/webkitgtk/bus-proxy-ABC123",
                                      "/run/user/1000/webkitgtk/a11y-proxy-DEF456", "/run/short",
                                      "/run/with a space/sock"}));
  EXPECT_TRUE(listening_socket_paths_in("", inodes).empty());
  EXPECT_TRUE(listening_socket_paths_in("0000000000000000: 00000002 00000000 00010000", inodes).empty());
}

// A process status as the kernel writes it: the supplementary groups come before the
// namespaces, so an account in hundreds of groups (a large organisation's directory)
// puts the "NSpid:" line past the first pages of the file.
std::string status_text(std::size_t groups, const std::string& ids) {
  std::string text = "Name:\tqob_tests\nUmask:\t0022\nState:\tR (running)\nTgid:\t" + ids +
                     "\nPid:\t" + ids + "\nPPid:\t1\nFDSize:\t64\nGroups:\t";
  for (std::size_t i = 0; i < groups; ++i) text += std::to_string(1'000'000'000 + i) + " ";
  return text + "\nNStgid:\t" + ids + "\nNSpid:\t" + ids + "\nNSpgid:\t1\nNSsid:\t1\nThreads:\t1\n";
}

TEST(ProcIsOwn, ReadsTheWholeStatusHoweverManyGroupsItLists) {
  const testing::SocketFolder folder(0);
  ASSERT_FALSE(folder.path().empty());
  const std::string self = std::to_string(::getpid());
  struct Case {
    std::size_t groups;
    std::string ids;
    bool own;
  };
  for (const Case& c : {Case{0, self, true}, Case{700, self, true}, Case{5000, self, true},
                        Case{700, self + "\t2", false}, Case{700, self + "0", false}}) {
    const auto path = folder.path() / "status";
    const std::string text = status_text(c.groups, c.ids);
    std::ofstream(path) << text;
    EXPECT_EQ(proc_is_own(path.c_str()), c.own) << c.groups << " groups, NSpid " << c.ids << " at byte "
                                                << text.find("NSpid");
  }
  EXPECT_FALSE(proc_is_own((folder.path() / "none").c_str())) << "an unreadable status shows nothing";
}

}  // namespace
}  // namespace qob::process
