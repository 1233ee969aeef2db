// The tests' own processes: what an AdoptedOrphans ends at its end is only what came
// to the test as an orphan, never a process a StandIns or a process::Child beside it
// started and still owns (which would then signal an id already freed, perhaps another
// program's).
#include "support/own_processes.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include <gtest/gtest.h>

namespace qob::testing {
namespace {

// Starts a process whose parent ends at once, so that it comes to the test; answers
// its id (0 when it could not).
pid_t start_orphan() {
  int ids[2];
  if (::pipe2(ids, O_CLOEXEC) != 0) return 0;
  const pid_t parent = ::fork();
  if (parent == 0) {
    const pid_t orphan = ::fork();
    if (orphan == 0) {
      for (;;) ::pause();
    }
    ::_exit(::write(ids[1], &orphan, sizeof orphan) == sizeof orphan && orphan > 0 ? 0 : 1);
  }
  ::close(ids[1]);
  pid_t orphan = 0;
  if (parent > 0 && ::read(ids[0], &orphan, sizeof orphan) != sizeof orphan) orphan = 0;
  ::close(ids[0]);
  if (parent > 0) ::waitpid(parent, nullptr, 0);
  return orphan;
}

TEST(AdoptedOrphans, EndsWhatCameToItAndLeavesTheStandInsBesideItToTheirOwner) {
  StandIns stand_ins;
  const auto before = stand_ins.start("before-orphans");
  ASSERT_TRUE(before);
  std::optional<StandIn> during;
  pid_t orphan = 0;
  {
    AdoptedOrphans orphans;
    if (!orphans.adopting()) GTEST_SKIP() << "this system does not let the test adopt orphans";
    during = stand_ins.start("during-orphans");
    ASSERT_TRUE(during);
    orphan = start_orphan();
    ASSERT_GT(orphan, 0);
    const auto children = process::process_children(::getpid());
    ASSERT_NE(std::find(children.begin(), children.end(), orphan), children.end()) << "the orphan did not come to the test";
  }
  EXPECT_EQ(state_of(orphan), '\0') << "the orphan was not ended and reaped";
  for (const auto& stand_in : {*before, *during}) {
    const char state = state_of(stand_in.pid);
    EXPECT_TRUE(state != '\0' && state != 'Z') << "a stand-in was ended by the orphans' end";
  }
  // Its owner's to end, while it is still its own.
  ASSERT_TRUE(process::signal_own_child(during->pid, SIGKILL));
  EXPECT_TRUE(stand_ins.reap_killed(during->pid));
}

// A process::Child the test holds beside it, running or ended, stays the Child's to end
// and reap: its id is not freed under it.
TEST(AdoptedOrphans, LeavesAChildObjectBesideItAndItsIdToTheChild) {
  struct Case {
    const char* what;
    process::Command command;
    bool ended;
  };
  for (const Case& c : {Case{"running", {"sleep", {"30"}, {}}, false}, Case{"ended", {"true", {}, {}}, true}}) {
    std::optional<process::Child> child;
    {
      AdoptedOrphans orphans;
      if (!orphans.adopting()) GTEST_SKIP() << "this system does not let the test adopt orphans";
      auto spawned = process::Child::spawn(c.command, process::Output::null);
      ASSERT_TRUE(spawned) << spawned.error();
      child.emplace(std::move(*spawned));
      if (c.ended) ASSERT_TRUE(child->wait_for_exit(std::chrono::seconds(5)));
      const pid_t orphan = start_orphan();
      ASSERT_GT(orphan, 0);
    }
    const char state = state_of(child->pid());
    if (state == '\0') {
      ADD_FAILURE() << c.what << ": the Child's process was reaped by the orphans' end";
      child->reap();  // its id is no longer the Child's to signal
    } else {
      EXPECT_EQ(state == 'Z', c.ended) << c.what << ": the Child's process was ended by the orphans' end";
    }
  }
}

}  // namespace
}  // namespace qob::testing
