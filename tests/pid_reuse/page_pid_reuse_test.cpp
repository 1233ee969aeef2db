// The end of the page's processes over a listing of the program's children whose ids
// were freed since and taken by others: those others are left alone.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "pid_namespace.hpp"
#include "platform/process.hpp"
#include "shell/desktop/page_processes.hpp"

namespace qob::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A child of the test named as WebKit's network process, as the system shortens it.
pid_t fork_network_process() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_NAME, "WebKitNetworkProcess");
    for (;;) ::pause();
  }
  return pid;
}

TEST(PagePidReuse, AListedIdTakenByAnotherProgramsProcessOfTheSameNameIsLeftAlone) {
  const fs::path folder = fs::temp_directory_path() / "qob-page-reuse";
  fs::create_directories(folder);
  const fs::path named = folder / "WebKitNetworkProcess";
  fs::remove(named);
  fs::create_symlink("/bin/sleep", named);

  PageProcesses page(folder);
  const pid_t network = fork_network_process();
  ASSERT_GT(network, 0);
  for (int i = 0; i < 500 && qob::testing::seen(network).name != "WebKitNetworkPr"; ++i) ::usleep(1000);
  const auto listed = process::process_children(::getpid());
  ASSERT_EQ(listed, std::vector<pid_t>{network});
  // Gone and reaped after the listing; the next process but one takes its id: a
  // shell's background job, left to the namespace's first process when the shell ends.
  ::kill(network, SIGKILL);
  ::waitpid(network, nullptr, 0);
  ASSERT_TRUE(qob::testing::next_pid_will_be(network - 1)) << "not in a private pid namespace";
  auto shell = process::Child::spawn({"/bin/sh", {"-c", "\"$0\" 30 &", named.string()}, {}}, process::Output::null);
  ASSERT_TRUE(shell);
  shell->reap();
  for (int i = 0; i < 500 && qob::testing::seen(network).name != "WebKitNetworkPr"; ++i) ::usleep(1000);
  const auto stranger = qob::testing::seen(network);
  ASSERT_EQ(stranger.name, "WebKitNetworkPr");
  ASSERT_EQ(stranger.parent, 1) << "the id was not handed to another program's process";

  page.kill(listed);

  EXPECT_TRUE(qob::testing::still_runs(network)) << "the stranger was stopped or killed";
  ::kill(network, SIGKILL);
  fs::remove_all(folder);
}

}  // namespace
}  // namespace qob::desktop
