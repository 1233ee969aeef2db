// A helper run whose guard never says that it has started the helper, or says only
// that the start failed and does not end (beside this program lies a stand-in for the
// guard): the run gives the guard up at its own limit, at its stop, at the program's
// end, or at once after a failed start, answers with a failure, and the guard is gone
// with it.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "collection/helper_runtime.hpp"

namespace qob::collection {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A folder of the test's own, where the stand-in notes its id; the stand-in learns the
// file's name from the environment it inherits.
class GuardNote {
 public:
  GuardNote() {
    std::string pattern = (fs::temp_directory_path() / "qob-unheard-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) folder_ = pattern;
    ::setenv("QOB_TEST_GUARD_PID_FILE", (folder_ / "guard").c_str(), 1);
  }
  GuardNote(const GuardNote&) = delete;
  GuardNote& operator=(const GuardNote&) = delete;
  ~GuardNote() {
    ::unsetenv("QOB_TEST_GUARD_PID_FILE");
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  bool made() const { return !folder_.empty(); }
  // The stand-in's id, once it has noted it (0 when it never did).
  pid_t guard() const {
    pid_t pid = 0;
    for (int i = 0; i < 500 && !(std::ifstream(folder_ / "guard") >> pid); ++i) std::this_thread::sleep_for(10ms);
    return pid;
  }

 private:
  fs::path folder_;
};

// Gone: no longer in /proc, not even as a process that waits to be reaped.
bool gone(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

const process::Command kHelper{"/bin/true", {}, {}};

TEST(UnheardGuard, TheRunGivesTheGuardUpAtItsLimitOrItsStop) {
  struct Case {
    const char* what;
    std::chrono::seconds limit;
    std::chrono::milliseconds stop_after;  // zero: never stopped
    std::string_view failure;
  };
  for (const Case& c : {Case{"the limit", 1s, 0ms, kHelperTimedOut},
                        Case{"the stop", 30s, 300ms, kStoppedBeforeSourceWork}}) {
    SCOPED_TRACE(c.what);
    GuardNote note;
    ASSERT_TRUE(note.made());
    const auto started = Clock::now();
    const std::function<bool()> stopped = [&] { return c.stop_after > 0ms && Clock::now() - started >= c.stop_after; };
    const auto output = run_helper(kHelper, 1024, c.limit, system_clock(), stopped);
    const auto answered = Clock::now() - started;
    const pid_t guard = note.guard();

    ASSERT_FALSE(output.ok());
    EXPECT_EQ(output.error(), c.failure);
    // Bounds against a hang, not a measure of speed: the stand-in stays silent 20 s.
    EXPECT_LT(answered, 10s) << "the run waited for the silent guard";
    ASSERT_GT(guard, 0) << "the stand-in did not start";
    EXPECT_TRUE(gone(guard)) << "the guard outlived its run";
    EXPECT_TRUE(registered_helper_ids().empty());
  }
}

// A guard that reports a failed start, or closes its report without one, has started
// nothing; one that does not then end (someone stopped it, or it lingers) is ended by
// the run at once, not waited for.
TEST(UnheardGuard, AGuardWhoseStartFailedIsEndedEvenWhenItDoesNotEnd) {
  for (const char* mode : {"failed-then-stopped", "failed-then-lingers"}) {
    SCOPED_TRACE(mode);
    GuardNote note;
    ASSERT_TRUE(note.made());
    ::setenv("QOB_TEST_GUARD_MODE", mode, 1);
    const auto started = Clock::now();
    const auto output = run_helper(kHelper, 1024, 30s);
    const auto answered = Clock::now() - started;
    ::unsetenv("QOB_TEST_GUARD_MODE");
    const pid_t guard = note.guard();

    ASSERT_FALSE(output.ok());
    EXPECT_EQ(output.error(), kHelperStartFailed);
    // Bounds against a hang, not a measure of speed: the stand-in runs on for 20 s.
    EXPECT_LT(answered, 10s) << "the run waited for a guard that does not end";
    ASSERT_GT(guard, 0) << "the stand-in did not start";
    EXPECT_TRUE(gone(guard)) << "the guard outlived its run";
  }
}

// The exit hook closes the registry first: a guard that has not yet reported, and so
// is not yet registered for the hook to end, is given up by its run.
TEST(UnheardGuard, TheProgramsEndGivesTheGuardUp) {
  // What the forked program found, as its exit status.
  enum Found { fine, no_stand_in, not_failed, late, outlived };
  GuardNote note;
  ASSERT_TRUE(note.made());
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    Result<std::string> output = fail("not run");
    std::thread run([&] { output = run_helper(kHelper, 1024, 30s); });
    const pid_t guard = note.guard();
    const auto ending = Clock::now();
    close_helper_registry();
    terminate_all_helpers();
    run.join();
    const bool answered_late = Clock::now() - ending >= 10s;
    ::_exit(guard <= 0                                                 ? no_stand_in
            : output.ok() || output.error() != kHelperStartFailed ? not_failed
            : answered_late                                           ? late
            : !gone(guard)                                            ? outlived
                                                                      : fine);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(program, &status, 0), program);
  ASSERT_TRUE(WIFEXITED(status)) << "the program ended by signal " << WTERMSIG(status);
  EXPECT_NE(WEXITSTATUS(status), no_stand_in) << "the stand-in did not start";
  EXPECT_NE(WEXITSTATUS(status), not_failed) << "the run did not fail as a helper that could not start";
  EXPECT_NE(WEXITSTATUS(status), late) << "the run waited for the silent guard after the end began";
  EXPECT_NE(WEXITSTATUS(status), outlived) << "the guard outlived its run";
}

}  // namespace
}  // namespace qob::collection
