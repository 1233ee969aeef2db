#include "platform/process.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

namespace qob::process {
namespace {

using std::chrono::milliseconds;

// A child that has ended but is not yet reaped counts as ended: at the program's end
// its parent may never reap it.
TEST(WaitUntilEnded, CountsAnEndedChildBeforeItIsReaped) {
  auto child = Child::spawn({"sleep", {"0.05"}, {}}, Output::null);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(process_name(child->pid()), "sleep");
  const auto children = process_children(::getpid());
  EXPECT_NE(std::find(children.begin(), children.end(), child->pid()), children.end());
  EXPECT_TRUE(wait_until_ended({child->pid()}, milliseconds(5000)));
  auto status = child->try_exit();
  ASSERT_TRUE(status && status->has_value()) << "still unreaped, and ended";
  EXPECT_TRUE((*status)->success());
  child->reap();
}

TEST(WaitUntilEnded, GivesUpAtItsLimitWhileOneStillRuns) {
  auto done = Child::spawn({"true", {}, {}}, Output::null);
  auto running = Child::spawn({"sleep", {"30"}, {}}, Output::null);
  ASSERT_TRUE(done && running);
  EXPECT_FALSE(wait_until_ended({done->pid(), running->pid()}, milliseconds(100)));
  running->kill_tree();
  running->reap();
  done->reap();
}

}  // namespace
}  // namespace qob::process
