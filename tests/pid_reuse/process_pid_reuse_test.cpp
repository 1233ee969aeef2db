// A process held from the moment it was looked at, whose id is then freed and handed
// to another process: nothing sent through the hold reaches that other process.
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "pid_namespace.hpp"
#include "platform/process.hpp"

namespace qob::process {
namespace {

using namespace std::chrono_literals;

TEST(PidReuse, NothingSentThroughAHeldProcessReachesTheProcessThatTookItsId) {
  auto looked_at = Child::spawn({"sleep", {"30"}, {}}, Output::null);
  ASSERT_TRUE(looked_at) << looked_at.error();
  const pid_t id = looked_at->pid();
  auto held = HeldProcess::hold(id);
  ASSERT_TRUE(held);
  // It ends and is reaped by its parent, as WebKit's child watch reaps its children.
  ::kill(id, SIGKILL);
  looked_at->reap();
  ASSERT_TRUE(qob::testing::next_pid_will_be(id)) << "not in a private pid namespace";
  auto stranger = Child::spawn({"sleep", {"30"}, {}}, Output::null);
  ASSERT_TRUE(stranger);
  ASSERT_EQ(stranger->pid(), id) << "the id was not handed on";

  EXPECT_FALSE(read_stat(*held)) << "the stranger's stat was taken for the held process's";
  EXPECT_FALSE(listening_socket_paths(*held).size());
  EXPECT_FALSE(held->signal(SIGSTOP));
  ProcessTree tree = kill_process_tree(std::move(*held));
  EXPECT_TRUE(tree.wait_until_ended(100ms)) << "an ended process counts as ended";
  EXPECT_TRUE(qob::testing::still_runs(id)) << "the stranger was stopped or killed";
  stranger->kill_tree();
  stranger->reap();
}

}  // namespace
}  // namespace qob::process
