#include "platform/process.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace qob::process {
namespace {

using std::chrono::milliseconds;

// A child that has ended but is not yet reaped counts as ended: at the program's end
// its parent may never reap it.
TEST(HeldProcess, AnEndedChildCountsAsEndedBeforeItIsReaped) {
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

  auto status = child->try_exit();
  for (int i = 0; i < 500 && status && !status->has_value(); ++i) {
    ::usleep(10'000);
    status = child->try_exit();
  }
  ASSERT_TRUE(status && status->has_value()) << "still unreaped, and ended";
  EXPECT_TRUE(held->ended());
  EXPECT_FALSE(read_stat(*held)) << "what /proc shows of an ended process is not taken for it";
  child->reap();
  EXPECT_FALSE(held->signal(0)) << "reaped, it can no longer be signalled";
}

TEST(ProcessTree, KillEndsTheWholeTreeAndWaitsForItsEnd) {
  // A shell with two children: one in the tree, one that has left for a session of
  // its own (still below the shell).
  auto child = Child::spawn({"sh", {"-c", "sleep 30 & setsid sleep 30 & wait"}, {}}, Output::null);
  ASSERT_TRUE(child) << child.error();
  for (int i = 0; i < 500 && process_descendants(child->pid()).size() < 2; ++i) ::usleep(10'000);
  ASSERT_EQ(process_descendants(child->pid()).size(), 2U);

  ProcessTree tree = child->kill_tree();
  EXPECT_EQ(tree.processes().size(), 3U);
  EXPECT_TRUE(tree.wait_until_ended(milliseconds(5000)));
  EXPECT_TRUE(process_descendants(child->pid()).empty());
  child->reap();
}

TEST(ProcessTree, GivesUpWaitingAtItsLimitWhileOneStillRuns) {
  auto running = Child::spawn({"sleep", {"30"}, {}}, Output::null);
  ASSERT_TRUE(running);
  auto held = HeldProcess::hold(running->pid());
  ASSERT_TRUE(held);
  {
    ProcessTree stopped = stop_process_tree(std::move(*held));
    EXPECT_FALSE(stopped.wait_until_ended(milliseconds(100)));
  }  // a stopped tree is never left behind: its end kills it
  auto status = running->try_exit();
  for (int i = 0; i < 500 && status && !status->has_value(); ++i) {
    ::usleep(10'000);
    status = running->try_exit();
  }
  ASSERT_TRUE(status && status->has_value());
  EXPECT_FALSE((*status)->exited);
  EXPECT_EQ((*status)->code, SIGKILL);
  running->reap();
}

// A forked child that binds three Unix sockets in `folder` (listening on a path, bound
// to a path only, listening on an abstract name), names itself, tells the parent it is
// ready and waits to be killed.
pid_t start_socket_owner(const std::filesystem::path& folder) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid != 0) {
    ::close(ready[1]);
    char byte;
    const bool started = pid > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    return started ? pid : -1;
  }
  ::close(ready[0]);
  auto bind_to = [](const std::string& path, bool abstract, bool listening) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + (abstract ? 1 : 0), path.data(), path.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (abstract ? 1 : 0));
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) ::_exit(1);
    if (listening && ::listen(fd, 1) != 0) ::_exit(1);
  };
  bind_to((folder / "listening").string(), false, true);
  bind_to((folder / "bound-only").string(), false, false);
  bind_to("qob-process-test-abstract-" + std::to_string(::getpid()), true, true);
  ::prctl(PR_SET_NAME, "socket-owner");
  if (::write(ready[1], "x", 1) != 1) ::_exit(1);
  for (;;) ::pause();
}

TEST(ListeningSocketPaths, NamesOnlyTheListeningSocketsBoundToAPath) {
  const auto folder = std::filesystem::temp_directory_path() / ("qob-process-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const pid_t owner = start_socket_owner(folder);
  ASSERT_GT(owner, 0);
  auto held = HeldProcess::hold(owner);
  ASSERT_TRUE(held);
  EXPECT_EQ(listening_socket_paths(*held), std::vector<std::string>{(folder / "listening").string()});
  EXPECT_EQ(read_stat(*held)->name, "socket-owner");

  kill_process_tree(std::move(*held));
  ::waitpid(owner, nullptr, 0);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace qob::process
