// A process held from the moment it was looked at, whose id is then freed and handed
// to another program's process: nothing sent through the hold reaches that process,
// and nothing below it is taken for what was below the held one.
#include <signal.h>
#include <unistd.h>

#include <chrono>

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

}  // namespace
}  // namespace qob::process
