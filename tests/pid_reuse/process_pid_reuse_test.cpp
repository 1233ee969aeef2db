// A process held from the moment it was looked at, whose id is then freed and handed
// to another program's process: nothing sent through the hold reaches that process,
// and nothing below it is taken for what was below the held one.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "pid_namespace.hpp"
#include "platform/process.hpp"
#include "support/own_processes.hpp"

namespace qob::process {
namespace {

using namespace std::chrono_literals;

// A child of the test, held, that ends and is reaped by its parent (as WebKit's child
// watch reaps its children): its id is free for the next process.
HeldProcess held_then_reaped() {
  auto looked_at = Child::spawn({"sleep", {"30"}, {}}, Output::null);
  EXPECT_TRUE(looked_at) << looked_at.error();
  auto held = HeldProcess::hold(looked_at->pid());
  EXPECT_TRUE(held);
  looked_at->kill();
  looked_at->reap();
  return std::move(*held);
}

TEST(PidReuse, NothingSentThroughAHeldProcessReachesTheProcessThatTookItsId) {
  QOB_SKIP_WITHOUT_PIDFDS();
  HeldProcess held = held_then_reaped();
  const pid_t id = held.pid();
  const auto stranger = qob::testing::start_stranger(id, "sleep", false);
  ASSERT_TRUE(stranger);
  ASSERT_EQ(stranger->process.pid(), id);

  EXPECT_FALSE(read_stat(held)) << "the stranger's stat was taken for the held process's";
  EXPECT_FALSE(listening_socket_paths(held).size());
  EXPECT_FALSE(held.signal(SIGSTOP));
  const ProcessTree tree = ProcessTree::collect(std::move(held));
  tree.kill();
  EXPECT_TRUE(tree.wait_until_ended(100ms)) << "an ended process counts as ended";
  EXPECT_TRUE(qob::testing::still_runs(id)) << "the stranger was stopped or killed";
}

// The children of the process that took the id name that id as their parent; they are
// never taken into the ended process's tree.
TEST(PidReuse, NothingIsCollectedBelowAHeldProcessOnceItHasEnded) {
  QOB_SKIP_WITHOUT_PIDFDS();
  HeldProcess held = held_then_reaped();
  const pid_t id = held.pid();
  const auto stranger = qob::testing::start_stranger(id, "stranger", true);
  ASSERT_TRUE(stranger && stranger->child);
  ASSERT_EQ(qob::testing::seen(stranger->child->pid()).parent, id);

  const ProcessTree tree = ProcessTree::collect(std::move(held));
  EXPECT_EQ(tree.processes().size(), 1U) << "only the ended process itself";
  tree.kill();
  EXPECT_TRUE(qob::testing::still_runs(id)) << "the stranger was stopped or killed";
  EXPECT_TRUE(qob::testing::still_runs(stranger->child->pid())) << "the stranger's child was stopped or killed";
}

// The parent of `pid` as /proc shows it, or 0.
pid_t parent_in_proc(pid_t pid) { return qob::testing::seen(pid).parent; }

// Where /proc is the outer namespace's (qob_pid_reuse_outer_proc), the ids it lists
// name other processes here. The guard's tree, read there, is the outer `unshare` and
// its child; here those ids are a process of the test's and the guard itself. Ended,
// the guard finds no child it can see, ends what stayed in its group and itself, and
// the test's process runs on.
TEST(OuterProc, IdsOfAnotherNamespacesProcAreNeverTakenForOwnChildren) {
  char self[32] = {};
  const bool outer = ::readlink("/proc/self", self, sizeof self - 1) > 0 && std::atoi(self) != ::getpid();
  if (!outer) GTEST_SKIP() << "/proc is this pid namespace's own; run as qob_pid_reuse_outer_proc";
  // Outside: this program, below the namespace's shell, below `unshare`.
  const pid_t shell = parent_in_proc(std::atoi(self));
  const pid_t unshare = parent_in_proc(shell);
  ASSERT_GT(shell, 1);
  ASSERT_GT(unshare, 1);

  ASSERT_TRUE(qob::testing::next_pid_will_be(shell));
  auto bystander = Child::spawn({"sleep", {"60"}, {}}, Output::null);
  ASSERT_TRUE(bystander) << bystander.error();
  ASSERT_EQ(bystander->pid(), shell) << "the id was not free here";
  ASSERT_TRUE(qob::testing::next_pid_will_be(unshare));
  auto guarded = Child::spawn({"sleep", {"60"}, {}}, Output::null, Guard::helper);
  ASSERT_TRUE(guarded) << guarded.error();
  ASSERT_EQ(guarded->pid(), unshare) << "the id was not free here";
  EXPECT_TRUE(process_children(::getpid()).empty()) << "the outer /proc was taken for this namespace's";

  guarded->end();
  guarded->reap();

  const auto status = bystander->try_exit();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->has_value()) << "the test's own process was ended through the guard's end";
}

// The id the next process gets in the namespace whose /proc this is: a process started
// for a look reads its own id there and ends.
pid_t next_outer_pid() {
  int ids[2];
  if (::pipe2(ids, O_CLOEXEC) != 0) return 0;
  const pid_t looker = ::fork();
  if (looker == 0) {
    char self[32] = {};
    const pid_t outer = ::readlink("/proc/self", self, sizeof self - 1) > 0 ? std::atoi(self) : 0;
    ::_exit(::write(ids[1], &outer, sizeof outer) == sizeof outer ? 0 : 1);
  }
  ::close(ids[1]);
  pid_t outer = 0;
  if (looker > 0 && ::read(ids[0], &outer, sizeof outer) != sizeof outer) outer = 0;
  ::close(ids[0]);
  if (looker > 0) ::waitpid(looker, nullptr, 0);
  return outer > 0 ? outer + 1 : 0;
}

// The "NSpid:" line of /proc/<outer id>/status: the process's id in each namespace.
std::string namespace_ids(pid_t outer) {
  std::ifstream status("/proc/" + std::to_string(outer) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("NSpid:")) return line.substr(6);
  }
  return {};
}

// A guard whose id here happens to be its id in the namespace whose /proc it reads
// (both chosen here). Its child's id there is the id of a process of the test's here:
// a guard that took that /proc for its own would end the test's process as its child.
TEST(OuterProc, AGuardWhoseIdsAreEqualInBothNamespacesTakesNothingOfTheOuterProc) {
  char self[32] = {};
  const bool outer = ::readlink("/proc/self", self, sizeof self - 1) > 0 && std::atoi(self) != ::getpid();
  if (!outer) GTEST_SKIP() << "/proc is this pid namespace's own; run as qob_pid_reuse_outer_proc";
  // Started in this order, each takes the next id outside: the bystander first, then the
  // guard (`at`, inside too) and then the guard's child (at + 1 outside), whose id here
  // is past the bystander's (at + 1 here).
  const pid_t at = next_outer_pid() + 1;
  ASSERT_GT(at, 1);
  ASSERT_TRUE(qob::testing::next_pid_will_be(at + 1));
  auto bystander = Child::spawn({"sleep", {"60"}, {}}, Output::null);
  ASSERT_TRUE(bystander) << bystander.error();
  ASSERT_EQ(bystander->pid(), at + 1) << "the id was not free here";
  ASSERT_TRUE(qob::testing::next_pid_will_be(at));
  auto guarded = Child::spawn({"sleep", {"60"}, {}}, Output::null, Guard::helper);
  ASSERT_TRUE(guarded) << guarded.error();
  ASSERT_EQ(guarded->pid(), at) << "the id was not free here";
  ASSERT_EQ(namespace_ids(at), "\t" + std::to_string(at) + "\t" + std::to_string(at))
      << "the guard's ids differ: another process started meanwhile";
  ASSERT_EQ(parent_in_proc(at + 1), at) << "outside, the guard's child does not have the bystander's id";

  guarded->end();
  guarded->reap();

  const auto status = bystander->try_exit();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->has_value()) << "the guard ended the test's process as its own child";
}

}  // namespace
}  // namespace qob::process
