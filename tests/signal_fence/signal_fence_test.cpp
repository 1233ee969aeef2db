// The signal fence (support/signal_fence.hpp): each spelling of a call that would reach
// every process or the test program's whole process group is refused with -1 and EPERM
// and counted, wherever a test makes it: on its own thread, on a thread that was running
// before the fence was set up, in a forked child, in a program it runs. Calls that reach
// only the caller or a child of its own go through. Every call here carries the null
// signal, so that nothing is sent even where the fence fails.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "spellings.hpp"
#include "support/signal_fence.hpp"

extern char** environ;

namespace qob::fence_test {

void PrintTo(const Spelling& spelling, std::ostream* out) { *out << spelling.name; }

}  // namespace qob::fence_test

namespace {

using qob::fence_test::Answer;
using qob::fence_test::Spelling;

std::string errno_name(int error) {
  const char* name = ::strerrorname_np(error);
  return name != nullptr ? name : std::to_string(error);
}

// What a call answered, wherever it was made.
struct Outcome {
  long value = 0;
  int error = 0;
  std::string unavailable;
  int killed_by = 0;
};

Outcome outcome_of(const Answer& answer) {
  return {answer.value, answer.error, answer.unavailable != nullptr ? answer.unavailable : ""};
}

// How many seccomp filters hold for the calling thread, from /proc (Linux 5.9); -1 where
// it does not say.
int filters_of_this_thread() {
  const int fd = ::open("/proc/thread-self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::string status;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) status.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  constexpr std::string_view kFilters = "\nSeccomp_filters:";
  const std::size_t at = status.find(kFilters);
  if (at == std::string::npos) return -1;
  std::istringstream line(status.substr(at + kFilters.size()));
  int filters = -1;
  line >> filters;
  return filters;
}

// A thread already running when the fence is set up: it starts while the program's
// statics are made, before main(), and makes calls when asked.
class OlderThread {
 public:
  OlderThread() : thread_([this] { serve(); }) {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [this] { return started_; });
  }
  ~OlderThread() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  OlderThread(const OlderThread&) = delete;
  OlderThread& operator=(const OlderThread&) = delete;

  // How many seccomp filters held for the thread when it started, before the fence.
  int filters_at_start() const { return filters_at_start_; }

  Answer make(Answer (*call)()) {
    std::unique_lock lock(mutex_);
    call_ = call;
    done_ = false;
    wake_.notify_all();
    wake_.wait(lock, [this] { return done_; });
    return answer_;
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    filters_at_start_ = filters_of_this_thread();
    started_ = true;
    wake_.notify_all();
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || call_ != nullptr; });
      if (stopping_) return;
      answer_ = call_();
      call_ = nullptr;
      done_ = true;
      wake_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  int filters_at_start_ = -1;
  bool started_ = false;
  bool stopping_ = false;
  Answer (*call_)() = nullptr;
  Answer answer_;
  bool done_ = false;
  std::thread thread_;  // last, so that it starts once everything it uses is made
};

OlderThread older_thread;

std::string read_all(int fd) {
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

int wait_for(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

Outcome make_in_forked_child(const Spelling& spelling) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return {.unavailable = "no pipe could be made"};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ends[0]);
    const Answer answer = spelling.make();
    const bool written = ::write(ends[1], &answer, sizeof answer) == static_cast<ssize_t>(sizeof answer);
    ::_exit(written ? 0 : 1);
  }
  ::close(ends[1]);
  if (child < 0) {
    ::close(ends[0]);
    ADD_FAILURE() << "no child could be started: " << std::strerror(errno);
    return {};
  }
  // The answer's texts are string literals, at the same addresses in the parent.
  const std::string reported = read_all(ends[0]);
  ::close(ends[0]);
  const int status = wait_for(child);
  Outcome outcome;
  if (reported.size() == sizeof(Answer)) {
    Answer answer;
    std::memcpy(&answer, reported.data(), sizeof answer);
    outcome = outcome_of(answer);
  } else if (!WIFSIGNALED(status)) {
    ADD_FAILURE() << "the child reported no answer";
  }
  if (WIFSIGNALED(status)) outcome.killed_by = WTERMSIG(status);
  return outcome;
}

struct Finished {
  int status = 0;
  std::string output;
};

// Runs a program with its standard output read back.
Finished run(const std::vector<std::string>& args) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no pipe could be made: " << std::strerror(errno);
    return {};
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t child = 0;
  const int rc = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  if (rc != 0) {
    ::close(ends[0]);
    ADD_FAILURE() << args[0] << " could not be started: " << std::strerror(rc);
    return {};
  }
  Finished done;
  done.output = read_all(ends[0]);
  ::close(ends[0]);
  done.status = wait_for(child);
  return done;
}

Outcome make_in_program(const Spelling& spelling) {
  const Finished done = run({QOB_FENCE_SPELL, std::string(spelling.name)});
  Outcome outcome;
  std::istringstream reported(done.output);
  std::string kind;
  reported >> kind;
  if (kind == "answer") {
    reported >> outcome.value >> outcome.error;
  } else if (kind == "unavailable") {
    std::getline(reported >> std::ws, outcome.unavailable);
  } else if (!WIFSIGNALED(done.status)) {
    ADD_FAILURE() << "the program reported no answer: " << done.output;
  }
  if (WIFSIGNALED(done.status)) outcome.killed_by = WTERMSIG(done.status);
  return outcome;
}

enum class Where { this_thread, older_thread, forked_child, program_it_runs };

std::string name_of(Where where) {
  switch (where) {
    case Where::this_thread:
      return "ThisThread";
    case Where::older_thread:
      return "ThreadOlderThanTheFence";
    case Where::forked_child:
      return "ForkedChild";
    case Where::program_it_runs:
      return "ProgramItRuns";
  }
  return "?";
}

void PrintTo(Where where, std::ostream* out) { *out << name_of(where); }

Outcome make_in(Where where, const Spelling& spelling) {
  switch (where) {
    case Where::this_thread:
      return outcome_of(spelling.make());
    case Where::older_thread:
      return outcome_of(older_thread.make(spelling.make));
    case Where::forked_child:
      return make_in_forked_child(spelling);
    case Where::program_it_runs:
      return make_in_program(spelling);
  }
  return {};
}

class FenceSpelling : public ::testing::TestWithParam<std::tuple<Where, Spelling>> {};

TEST_P(FenceSpelling, IsRefusedWithEpermAndCountedOrGoesThrough) {
  const auto& [where, spelling] = GetParam();
  if (where == Where::older_thread && qob::testing::refusals_counted_here() && older_thread.filters_at_start() >= 0) {
    ASSERT_LT(older_thread.filters_at_start(), filters_of_this_thread())
        << "the thread was to be running before the fence's filter was loaded";
  }
  ASSERT_EQ(qob::testing::take_refused_signals(), 0) << "nothing was refused before the call";
  const Outcome outcome = make_in(where, spelling);
  const int counted = qob::testing::take_refused_signals();
  ASSERT_EQ(outcome.killed_by, 0) << "the process that made the call was killed by SIG"
                                  << ::sigabbrev_np(outcome.killed_by) << " instead of answered";
  if (!outcome.unavailable.empty()) GTEST_SKIP() << outcome.unavailable;
  if (spelling.refused) {
    EXPECT_EQ(outcome.value, -1) << "a refused call answers -1, as any failed call does";
    EXPECT_EQ(errno_name(outcome.error), "EPERM");
    if (qob::testing::refusals_counted_here()) {
      EXPECT_EQ(counted, 1) << "each refusal is counted once";
    }
  } else {
    EXPECT_EQ(outcome.value, 0) << "errno " << errno_name(outcome.error);
    EXPECT_EQ(counted, 0) << "a call that goes through is not counted";
  }
}

INSTANTIATE_TEST_SUITE_P(
    EverywhereATestMakesCalls, FenceSpelling,
    ::testing::Combine(::testing::Values(Where::this_thread, Where::older_thread, Where::forked_child,
                                         Where::program_it_runs),
                       ::testing::ValuesIn(qob::fence_test::kSpellings)),
    [](const ::testing::TestParamInfo<FenceSpelling::ParamType>& info) {
      return name_of(std::get<0>(info.param)) + "_" + std::string(std::get<1>(info.param).name);
    });

TEST(SignalFenceCount, GrowsWithEachRefusalFromAnyThreadUntilTakenOff) {
  if (!qob::testing::refusals_counted_here()) GTEST_SKIP() << "refusals are not counted in this program";
  ASSERT_EQ(qob::testing::take_refused_signals(), 0);
  constexpr int kThreads = 4;
  constexpr int kCallsEach = 25;
  std::vector<int> answered_eperm(kThreads, 0);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&answered_eperm, t] {
        for (int i = 0; i < kCallsEach; ++i) {
          if (::kill(i % 2 == 0 ? 0 : -1, 0) == -1 && errno == EPERM) ++answered_eperm[static_cast<std::size_t>(t)];
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(answered_eperm[static_cast<std::size_t>(t)], kCallsEach) << "thread " << t;
  }
  EXPECT_EQ(qob::testing::refused_signals(), kThreads * kCallsEach);
  EXPECT_EQ(qob::testing::take_refused_signals(), kThreads * kCallsEach);
  EXPECT_EQ(qob::testing::refused_signals(), 0);
}

// A child of this test's own, in a group of its own, waiting until it is let go; let go
// and reaped at the end of the test, however the test ends.
class WaitingChild {
 public:
  WaitingChild() {
    int gate[2];
    if (::pipe2(gate, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(gate[1]);
      ::setpgid(0, 0);
      char byte;
      (void)!::read(gate[0], &byte, 1);
      ::_exit(0);
    }
    ::close(gate[0]);
    gate_ = gate[1];
    // Both sides set the group, so that it is the child's whichever runs first.
    if (pid_ > 0) ::setpgid(pid_, pid_);
  }
  ~WaitingChild() {
    if (gate_ >= 0) ::close(gate_);
    if (pid_ > 0) wait_for(pid_);
  }
  WaitingChild(const WaitingChild&) = delete;
  WaitingChild& operator=(const WaitingChild&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int gate_ = -1;
};

// The fence refuses the test program's own group, not groups: a child of its own, in a
// group of its own, is reached by its id and by its group.
TEST(SignalFenceLetsThrough, CallsThatReachOnlyAChildOfOurOwnAndItsGroup) {
  const WaitingChild waiting;
  const pid_t child = waiting.pid();
  ASSERT_GT(child, 0) << "no child could be started";
  ASSERT_EQ(::getpgid(child), child);
  ASSERT_EQ(qob::testing::take_refused_signals(), 0);

  EXPECT_EQ(::kill(child, 0), 0) << errno_name(errno);
  EXPECT_EQ(::kill(-child, 0), 0) << errno_name(errno);
  EXPECT_EQ(::killpg(child, 0), 0) << errno_name(errno);
  EXPECT_EQ(qob::testing::take_refused_signals(), 0);
}

// Run by check_unexpected_refusal.sh: a refusal left on the count fails the program at
// its end, with the fence's message.
TEST(SignalFenceVerdict, DISABLED_ARefusalLeftOnTheCountFailsTheProgram) {
  errno = 0;
  EXPECT_EQ(::kill(0, 0), -1);
  EXPECT_EQ(errno_name(errno), "EPERM");
}

}  // namespace
