// The end of the page's processes over a listing of the program's children whose ids
// were freed since and taken by others: those others are left alone.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "pid_namespace.hpp"
#include "platform/process.hpp"
#include "shell/desktop/page_processes.hpp"
#include "support/own_processes.hpp"

namespace qob::desktop {
namespace {

TEST(PagePidReuse, AListedIdTakenByAnotherProgramsProcessOfTheSameNameIsLeftAlone) {
  QOB_SKIP_WITHOUT_PIDFDS();
  const qob::testing::SocketFolder runtime(0);
  ASSERT_FALSE(runtime.path().empty());
  PageProcesses page(runtime.path());
  qob::testing::StandIns stand_ins;
  const auto network = stand_ins.start("WebKitNetworkProcess");
  ASSERT_TRUE(network);
  const auto listed = process::process_children(::getpid());
  ASSERT_EQ(listed, std::vector<pid_t>{network->pid});
  // Gone and reaped after the listing; another program's process of the same name
  // takes its id.
  process::signal_own_child(network->pid, SIGKILL);
  ASSERT_TRUE(stand_ins.reap_killed(network->pid));
  const auto stranger = qob::testing::start_stranger(network->pid, "WebKitNetworkProcess", false);
  ASSERT_TRUE(stranger);
  ASSERT_EQ(qob::testing::seen(network->pid).name, "WebKitNetworkPr");
  ASSERT_NE(qob::testing::seen(network->pid).parent, ::getpid()) << "the stranger is another program's";

  page.kill(listed);

  EXPECT_TRUE(qob::testing::still_runs(network->pid)) << "the stranger was stopped or killed";
}

}  // namespace
}  // namespace qob::desktop
