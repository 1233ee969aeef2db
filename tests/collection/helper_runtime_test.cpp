// The helper runner against real child processes (a shell script stands in for the
// helper): output limits, exit status, time-out with a tree that holds the pipe,
// orphans in sessions of their own, the program's sudden death, a pipe held from
// outside the tree, a missing program and the exit hook.
#include "collection/helper_runtime.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "support/own_processes.hpp"

namespace qob::collection {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kFake = std::string(QOB_SOURCE_DIR) + "/tests/collection/fakes/helper.sh";

process::Command fake(std::vector<std::string> args) {
  process::Command command{"/bin/sh", {kFake}, {}};
  command.args.insert(command.args.end(), args.begin(), args.end());
  return command;
}

// A fresh folder for one test's files.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "qob-runner-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// The pids a fake helper published, once the file is there.
std::vector<pid_t> read_pids(const fs::path& file) {
  for (int i = 0; i < 500 && !fs::exists(file); ++i) std::this_thread::sleep_for(10ms);
  std::ifstream in(file);
  std::vector<pid_t> pids;
  pid_t pid;
  while (in >> pid) pids.push_back(pid);
  return pids;
}

// Ended: no longer in /proc, or dead and only waiting for a parent to collect it.
bool has_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z' || text[close + 2] == 'X';
}

// The pids other than this test program's own (a stand-in helper started without a
// guard names its parent, which is then this program).
std::vector<pid_t> others(std::vector<pid_t> pids) {
  pids.erase(std::remove(pids.begin(), pids.end(), ::getpid()), pids.end());
  return pids;
}

// Killing is asynchronous; give the kernel a moment before judging.
bool ends_soon(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (has_ended(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The limit of a run that a test lets run out. It counts from the guard's start, which
// takes a second or more under ThreadSanitizer or on a loaded machine: a test of what
// happens at the limit is then no race with the start.
constexpr auto kRunOutLimit = 5s;

// Whether `count` helpers are registered before `limit` passes.
bool registered_within(std::size_t count, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (registered_helper_ids().size() != count) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(RunHelper, AcceptsOutputUpToTheLimitAndRefusesOneByteMore) {
  struct Case {
    std::size_t limit;
    std::size_t written;
    bool accepted;
  };
  const Case cases[] = {
      {65'536, 65'536, true},    {65'536, 65'537, false}, {327'680, 327'680, true},
      {327'680, 327'681, false}, {16, 1'000'000, false},  // far more than the limit: the reader stops early
  };
  for (const auto& c : cases) {
    auto output = run_helper(fake({"bytes", std::to_string(c.written)}), c.limit);
    if (c.accepted) {
      ASSERT_TRUE(output.ok()) << c.written << ": " << output.error();
      EXPECT_EQ(output->size(), c.written);
      EXPECT_EQ(*output, std::string(c.written, 'a'));
    } else {
      ASSERT_FALSE(output.ok()) << c.written;
      // A writer cut off by the closed pipe dies of it, which is no clean exit.
      const bool expected = output.error() == kHelperOversizedResponse || output.error() == kHelperStopped;
      EXPECT_TRUE(expected) << c.written << ": " << output.error();
    }
  }
  // One byte over with a clean exit is the oversized answer itself.
  auto over = run_helper(fake({"bytes", "65537"}), 65'536);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), kHelperOversizedResponse);
}

TEST(RunHelper, ExitStatusAndOutputDecideTheResult) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::string expected;  // the output, or the failure text
  };
  const Case cases[] = {
      {{"bytes", "0"}, true, ""},   // nothing printed: empty text
      {{"stderr-only"}, true, ""},  // standard error is never seen
      {{"bytes", "10", "3"}, false, std::string(kHelperStopped)},
      {{"envelope-then-fail"}, false, std::string(kHelperStopped)},  // a valid envelope does not help
      {{"invalid-utf8"}, false, std::string(kHelperInvalidResponse)},
      {{"envelope"},
       true,
       R"({"protocolVersion":1,"operation":"liveSeekDetail","result":{"kind":"accessChallenge"},)"
       R"("diagnostics":{"requestedUrl":"https://example.test/job/1","stage":"done","status":200}})"
       "\n"},  // unchanged, final line feed included
  };
  for (const auto& c : cases) {
    auto output = run_helper(fake(c.args), 65'536);
    ASSERT_EQ(output.ok(), c.ok) << c.args[0] << ": " << (output.ok() ? *output : output.error());
    EXPECT_EQ(c.ok ? *output : output.error(), c.expected) << c.args[0];
  }
  EXPECT_TRUE(registered_helper_ids().empty());
}

TEST(RunHelper, PassesArgumentsAndEnvironmentWithoutAShell) {
  ::setenv("QOB_RUNNER_TEST_VALUE", "inherited", 1);
  auto inherited = run_helper(fake({"env", "QOB_RUNNER_TEST_VALUE"}), 1024);
  ASSERT_TRUE(inherited.ok()) << inherited.error();
  EXPECT_EQ(*inherited, "inherited");

  auto command = fake({"env", "QOB_RUNNER_TEST_VALUE"});
  command.env.emplace_back("QOB_RUNNER_TEST_VALUE", "set for the child; $(not run) `either`");
  auto replaced = run_helper(command, 1024);
  ASSERT_TRUE(replaced.ok()) << replaced.error();
  EXPECT_EQ(*replaced, "set for the child; $(not run) `either`");
  ::unsetenv("QOB_RUNNER_TEST_VALUE");
}

TEST(RunHelper, MissingProgramCannotStartAndRegistersNothing) {
  for (const char* program : {"/nonexistent/qob-node", "qob-no-such-program-on-path"}) {
    auto output = run_helper(process::Command{program, {"index.mjs", "fixture-search", "x"}, {}}, 1024);
    ASSERT_FALSE(output.ok()) << program;
    EXPECT_EQ(output.error(), kHelperStartFailed);
    EXPECT_TRUE(registered_helper_ids().empty());
  }
}

// The 30 s limit itself is a parameter; a short one shows the same path.
TEST(RunHelper, TimeOutKillsTheWholeTreeEvenWhenAGrandchildInItsOwnSessionHoldsThePipe) {
  TempDir dir;
  const auto pid_file = dir / "pids";
  auto output = run_helper(fake({"hold-pipe", pid_file.string()}), 1024, kRunOutLimit);
  ASSERT_FALSE(output.ok());
  EXPECT_EQ(output.error(), kHelperTimedOut);

  auto pids = read_pids(pid_file);
  ASSERT_EQ(pids.size(), 3u);  // the helper, its grandchild in a new session, its child
  for (pid_t pid : pids) EXPECT_TRUE(ends_soon(pid)) << "pid " << pid << " still running";
  EXPECT_TRUE(registered_helper_ids().empty());
}

// A grandchild that double-forked into a session of its own is reached neither by
// parent ids nor by the process group, and it holds the output pipe: the run must
// still read the envelope, and nothing of the tree may be left afterwards.
TEST(RunHelper, NothingOfTheTreeOutlivesASuccessfulRunNotEvenAnOrphanInItsOwnSession) {
  TempDir dir;
  const auto pid_file = dir / "tree";
  // Whatever the run leaves comes back to the test, which ends it.
  qob::testing::AdoptedOrphans orphans;
  auto output = run_helper(fake({"orphan", pid_file.string(), "exit"}), 1024);
  auto pids = others(read_pids(pid_file));
  std::vector<pid_t> left;
  for (pid_t pid : pids) {
    if (!has_ended(pid)) left.push_back(pid);
  }

  ASSERT_TRUE(output.ok()) << output.error();
  EXPECT_EQ(*output, R"({"protocolVersion":1,"operation":"fixtureSearch","result":{"kind":"emptyResults"}})"
                     "\n");
  EXPECT_EQ(pids.size(), 3u);  // the guard, the helper and the orphan
  EXPECT_TRUE(left.empty()) << left.size() << " processes of the tree were still running";
  EXPECT_TRUE(registered_helper_ids().empty());
}

// The program itself can die at once (SIGKILL): whatever its helper started must die
// with it, however far it has wandered from the helper.
TEST(RunHelper, TheHelperTreeDiesWithTheProgram) {
  TempDir dir;
  const auto pid_file = dir / "tree";
  // The guard comes back to the test when the program dies, and is ended with
  // whatever else is left once the test is done. The program has a session of its
  // own, so that its guard is told from one the test started itself.
  qob::testing::AdoptedOrphans orphans;
  pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    ::setsid();
    (void)run_helper(fake({"orphan", pid_file.string(), "wait"}), 1024);
    ::_exit(0);
  }
  auto pids = others(read_pids(pid_file));
  process::signal_own_child(program, SIGKILL);
  ::waitpid(program, nullptr, 0);

  ASSERT_EQ(pids.size(), 3u);  // the guard, the helper and the orphan
  for (pid_t pid : pids) EXPECT_TRUE(ends_soon(pid)) << "pid " << pid << " still running";
}

// A guard killed from outside (the system's out-of-memory killer, a person's kill -9)
// ends the run at once, and the helper and its child with it: until the run reaps the
// guard, the process group the guard leads is still its own, and holds them.
TEST(RunHelper, AGuardKilledFromOutsideEndsTheRunAndTheHelperWithIt) {
  TempDir dir;
  const auto pid_file = dir / "tree";
  qob::testing::AdoptedOrphans orphans;
  Result<std::string> output = fail("not run");
  std::chrono::steady_clock::time_point answered;
  std::thread run([&] {
    output = run_helper(fake({"sleep-tree", pid_file.string()}), 1024);
    answered = std::chrono::steady_clock::now();
  });
  const auto helper = read_pids(pid_file);  // the helper and its child
  EXPECT_TRUE(registered_within(1, 10s));
  const auto guards = registered_helper_ids();
  const auto killed = std::chrono::steady_clock::now();
  // The guard is this program's child, unreaped while its run is registered.
  if (guards.size() == 1) process::signal_own_child(static_cast<pid_t>(guards[0]), SIGKILL);
  run.join();

  ASSERT_EQ(guards.size(), 1u);
  ASSERT_EQ(helper.size(), 2u);
  ASSERT_FALSE(output.ok());
  EXPECT_EQ(output.error(), kHelperStopped);
  EXPECT_LT(answered - killed, 1s) << "the run answered late";
  for (pid_t pid : helper) {
    const auto deadline = answered + 1s;
    while (!has_ended(pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(has_ended(pid)) << pid << " still ran a second after the run answered";
  }
}

// Only something outside the helper's tree can still hold the pipe once the tree is
// gone (here the test itself, through /proc); the run must end anyway, and claims no
// success for output that may be cut short.
TEST(RunHelper, OutputHeldOutsideTheTreeDoesNotHangTheRun) {
  TempDir dir;
  const auto pid_file = dir / "helper";
  const auto go_file = dir / "go";
  Result<std::string> output = fail("not run");
  std::thread run([&] { output = run_helper(fake({"wait-for", pid_file.string(), go_file.string()}), 1024); });
  auto helper = read_pids(pid_file);
  ASSERT_EQ(helper.size(), 1u);
  UniqueFd held(::open(("/proc/" + std::to_string(helper[0]) + "/fd/1").c_str(), O_WRONLY | O_CLOEXEC));
  std::ofstream(go_file.string()) << "go";
  run.join();
  EXPECT_TRUE(held) << "could not open the helper's output";
  ASSERT_FALSE(output.ok());
  EXPECT_EQ(output.error(), kHelperInvalidResponse);
}

TEST(TerminateAllHelpers, EndsEveryRegisteredTreeAndTheirRunsFail) {
  TempDir dir;
  const auto first_file = dir / "first";
  const auto second_file = dir / "second";
  Result<std::string> first = fail("not run"), second = fail("not run");
  std::thread a([&] { first = run_helper(fake({"sleep-tree", first_file.string()}), 1024); });
  std::thread b([&] { second = run_helper(fake({"sleep-tree", second_file.string()}), 1024); });
  auto first_pids = read_pids(first_file);
  auto second_pids = read_pids(second_file);
  EXPECT_EQ(first_pids.size(), 2u);
  EXPECT_EQ(second_pids.size(), 2u);
  // A helper writes its pids as soon as it runs, which can be before its runner has
  // registered it; only a registered helper is ended. No assertion stops the test
  // before the joins: a run that was missed still ends, at its own time-out.
  EXPECT_TRUE(registered_within(2, 10s)) << registered_helper_ids().size() << " registered";

  terminate_all_helpers();
  a.join();
  b.join();

  EXPECT_EQ(first.error(), kHelperStopped);
  EXPECT_EQ(second.error(), kHelperStopped);
  for (pid_t pid : first_pids) EXPECT_TRUE(ends_soon(pid)) << pid;
  for (pid_t pid : second_pids) EXPECT_TRUE(ends_soon(pid)) << pid;
  // The runs took their own entries off.
  EXPECT_TRUE(registered_helper_ids().empty());
  // With nothing registered it does nothing and does not fail.
  terminate_all_helpers();
}

// The TMPDIR a stand-in helper published.
fs::path published_temp(const fs::path& file) {
  for (int i = 0; i < 500 && !fs::exists(file); ++i) std::this_thread::sleep_for(10ms);
  std::string text;
  std::getline(std::ifstream(file), text);
  return text;
}

// A helper's own folder, in this program's own folder for them (in the system's
// temporary folder, or in /tmp when that one's path is too long).
bool is_own_helper_folder(const fs::path& folder) {
  return folder.filename().string().starts_with("helper-") &&
         folder.parent_path().filename().string().starts_with(kHelperTempPrefix) &&
         folder.parent_path().parent_path() == helper_temp_parent();
}

// What the helper and what it started write into their temporary folder goes with the
// run, however it ends: a browser's profile and its driver's files included.
TEST(HelperTemp, AHelperWritesInAFolderOfItsOwnThatGoesWithTheRun) {
  struct Case {
    const char* ending;
    std::chrono::seconds limit;
    bool succeeds;
  };
  for (const Case& c : {Case{"exit", 30s, true}, Case{"wait", kRunOutLimit, false}}) {
    TempDir dir;
    auto output = run_helper(fake({"temp-files", (dir / "temp").string(), c.ending}), 1024, c.limit);
    EXPECT_EQ(output.ok(), c.succeeds) << c.ending;
    const fs::path folder = published_temp(dir / "temp");
    EXPECT_TRUE(is_own_helper_folder(folder)) << c.ending << ": " << folder;
    EXPECT_FALSE(fs::exists(folder)) << c.ending << ": left behind";
    EXPECT_TRUE(fs::exists(folder.parent_path())) << c.ending << ": the program's folder stays while it runs";
  }
}

// TMPDIR, and with it the system's temporary folder, names `folder` for as long as this
// lives, and then what it named before.
class TmpdirAs {
 public:
  explicit TmpdirAs(const fs::path& folder) {
    const char* inherited = std::getenv("TMPDIR");
    if (inherited != nullptr) inherited_ = inherited;
    ::setenv("TMPDIR", folder.c_str(), 1);
  }
  TmpdirAs(const TmpdirAs&) = delete;
  TmpdirAs& operator=(const TmpdirAs&) = delete;
  ~TmpdirAs() {
    if (inherited_) {
      ::setenv("TMPDIR", inherited_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> inherited_;
};

// The browser makes a Unix socket two levels inside the helper's TMPDIR, and a
// socket's path holds at most 107 bytes: past the longest system temporary folder
// that leaves room for it, the program's folder goes in /tmp, where it always fits.
TEST(HelperTemp, TheBrowsersSocketPathFitsHoweverLongTheSystemsTemporaryFolder) {
  constexpr std::string_view kSocketTail = "/org.chromium.Chromium.XXXXXX/SingletonSocket";
  // The system's temporary folder of one case, `length` bytes long, removed after.
  class SystemTemp {
   public:
    explicit SystemTemp(std::size_t length) {
      std::string pattern = "/tmp/" + std::string(length - 11, 'l') + "XXXXXX";
      if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
      tmpdir_.emplace(path_);
    }
    ~SystemTemp() {
      tmpdir_.reset();
      std::error_code ignored;
      fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

   private:
    fs::path path_;
    std::optional<TmpdirAs> tmpdir_;
  };
  struct Case {
    std::size_t length;
    bool kept;  // whether the program's folder stays in the system's temporary folder
  };
  for (const Case& c : {Case{29, true}, Case{30, false}, Case{90, false}}) {
    TempDir dir;
    SystemTemp system_temp(c.length);
    ASSERT_FALSE(system_temp.path().empty()) << c.length;
    remove_helper_temp();  // the next run makes the program's folder anew
    EXPECT_TRUE(run_helper(fake({"temp-files", (dir / "temp").string(), "exit"}), 1024, 30s).ok()) << c.length;
    const fs::path folder = published_temp(dir / "temp");
    EXPECT_EQ(folder.parent_path().parent_path(), c.kept ? system_temp.path() : fs::path("/tmp")) << c.length;
    EXPECT_LE(folder.native().size() + kSocketTail.size(), 107u) << folder;
    remove_helper_temp();
  }
}

// For a forked program: runs a helper that waits until it is ended, its TMPDIR
// published to `file`.
[[noreturn]] void run_waiting_helper_and_exit(const fs::path& file) {
  (void)run_helper(fake({"temp-files", file.string(), "wait"}), 1024);
  ::_exit(0);
}

// The exit hook's order: no new helper, the running ones ended, then their files.
TEST(HelperTemp, TheEndRemovesTheProgramsFolderOnceItsHelpersHaveEnded) {
  TempDir dir;
  remove_helper_temp();  // the child must make its own, not share this program's
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    std::thread run([&] { (void)run_helper(fake({"temp-files", (dir / "temp").string(), "wait"}), 1024); });
    const fs::path folder = published_temp(dir / "temp");
    registered_within(1, 10s);
    close_helper_registry();
    terminate_all_helpers();
    remove_helper_temp();
    const bool gone = !folder.empty() && !fs::exists(folder.parent_path());
    const bool own = is_own_helper_folder(folder);
    run.join();
    ::_exit(!own ? 2 : gone ? 0 : 1);
  }
  int status = 0;
  ::waitpid(program, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "the program ended by signal " << WTERMSIG(status);
  EXPECT_NE(WEXITSTATUS(status), 2) << "the helper's TMPDIR was not a folder of the program's own";
  EXPECT_NE(WEXITSTATUS(status), 1) << "the program's folder was left";
}

// A program killed outright leaves its folder; the next start removes it, and never
// the folder of a program that still runs.
TEST(HelperTemp, WhatAKilledProgramLeftGoesAtTheNextStartButARunningProgramsStays) {
  // A system temporary folder of the test's own, with room for the program's folder
  // and the browser's socket inside: every other program that starts beside the test
  // removes what ended programs left in its own, which would be this one's.
  const qob::testing::SocketFolder own_temp(
      std::string_view("/qob-didaviz-XXXXXX/helper-XXXXXX/org.chromium.Chromium.XXXXXX/SingletonSocket").size());
  ASSERT_FALSE(own_temp.path().empty());
  const TmpdirAs system_temp(own_temp.path());
  ASSERT_EQ(helper_temp_parent(), own_temp.path());
  TempDir dir;
  remove_helper_temp();  // each child makes its own
  const pid_t killed = ::fork();
  ASSERT_GE(killed, 0);
  if (killed == 0) run_waiting_helper_and_exit(dir / "killed");
  const pid_t running = ::fork();
  ASSERT_GE(running, 0);
  if (running == 0) run_waiting_helper_and_exit(dir / "running");
  const fs::path killed_folder = published_temp(dir / "killed").parent_path();
  const fs::path running_folder = published_temp(dir / "running").parent_path();
  process::signal_own_child(killed, SIGKILL);
  ::waitpid(killed, nullptr, 0);
  ASSERT_TRUE(fs::exists(killed_folder)) << killed_folder;

  remove_ended_helper_temp();
  EXPECT_FALSE(fs::exists(killed_folder));
  EXPECT_TRUE(fs::exists(running_folder / "lock"));
  process::signal_own_child(running, SIGKILL);
  ::waitpid(running, nullptr, 0);
  remove_ended_helper_temp();
  EXPECT_FALSE(fs::exists(running_folder));
}

}  // namespace
}  // namespace qob::collection
