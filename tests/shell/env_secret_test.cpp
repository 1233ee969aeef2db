#include "shell/env_secret.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace qob::shell {
namespace {

constexpr const char* kName = "QOB_TEST_SECRET";
constexpr const char* kFirst = "s3cret-one-7f2c";
constexpr const char* kSecond = "s3cret-two-91ad";

std::string proc_environ() {
  std::ifstream in("/proc/self/environ", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool holds(const std::string& block, const std::string& text) { return block.find(text) != std::string::npos; }

// Runs in a freshly started copy of this program whose environment block, as the
// kernel laid it out, names the secret twice.
[[noreturn]] void take_and_look() {
  auto fail = [](const char* why) {
    std::fprintf(stderr, "%s\n", why);
    std::exit(1);
  };
  const std::string before = proc_environ();
  if (!holds(before, std::string(kName) + "=" + kFirst) || !holds(before, std::string(kName) + "=" + kSecond)) {
    fail("the environment block did not hold the secret to begin with");
  }
  auto value = take_secret_env(kName);
  if (!value || *value != kFirst) fail("the value read was not the first entry's");
  if (std::getenv(kName) != nullptr) fail("the name is still set");
  const std::string after = proc_environ();
  if (holds(after, kFirst) || holds(after, kSecond)) fail("/proc/self/environ still shows the secret");
  if (!holds(after, "QOB_TEST_NEIGHBOUR=kept") || std::getenv("QOB_TEST_NEIGHBOUR") != std::string("kept")) {
    fail("a neighbouring variable was touched");
  }
  if (take_secret_env(kName) || take_secret_env("") || take_secret_env("QOB_TEST_NEIGHBOUR=kept")) {
    fail("a name that is gone or malformed gave a value");
  }
  if (std::getenv("QOB_TEST_NEIGHBOUR") != std::string("kept")) fail("a malformed name touched another variable");
  std::exit(0);
}

TEST(TakeSecretEnv, LeavesNoByteOfTheValueInTheEnvironmentBlock) {
  // Only a value the process was started with lies in the block /proc shows, so the
  // check runs in a new process (a death test re-runs this program) started with an
  // environment that holds the secret twice.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  char** saved = environ;
  std::vector<std::string> entries;
  std::vector<char*> block;
  if (std::getenv(kName) == nullptr) {  // in the parent; the child's block already has it
    for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
    entries.push_back(std::string(kName) + "=" + kFirst);
    entries.emplace_back("QOB_TEST_NEIGHBOUR=kept");
    entries.push_back(std::string(kName) + "=" + kSecond);
    for (auto& entry : entries) block.push_back(entry.data());
    block.push_back(nullptr);
    environ = block.data();
  }
  EXPECT_EXIT(take_and_look(), ::testing::ExitedWithCode(0), "");
  environ = saved;
}

}  // namespace
}  // namespace qob::shell
