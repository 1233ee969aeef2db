#include "collection/packaged_runtime.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

namespace qob::collection {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> env_value(const process::Command& command, const std::string& name) {
  for (const auto& [key, value] : command.env) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// The runtime folder is set once per process, so the whole story is one test:
// development first, then the packaged setting, then a second registration.
TEST(PackagedRuntime, DevelopmentUntilRegisteredThenPackagedForGood) {
  ::setenv("PLAYWRIGHT_BROWSERS_PATH", "/from/the/environment", 1);

  EXPECT_EQ(fs::weakly_canonical(development_root()), fs::weakly_canonical(QOB_SOURCE_DIR));
  EXPECT_EQ(runtime_root(), development_root());
  EXPECT_EQ(helper_script_path(), development_root() / "browser-helper" / "index.mjs");
  auto development = helper_command();
  EXPECT_EQ(development.program, "node");
  EXPECT_TRUE(development.args.empty());
  EXPECT_TRUE(development.env.empty());  // the inherited PLAYWRIGHT_BROWSERS_PATH passes unchanged

  std::string pattern = (fs::temp_directory_path() / "qob-resources-XXXXXX").string();
  const fs::path resources = ::mkdtemp(pattern.data());
  register_runtime_dir(resources);

  EXPECT_EQ(runtime_root(), resources / "runtime");
  EXPECT_EQ(helper_script_path(), resources / "runtime" / "browser-helper" / "index.mjs");
  auto packaged = helper_command();
  EXPECT_EQ(packaged.program, (fs::read_symlink("/proc/self/exe").parent_path() / "qob-node").string());
  EXPECT_TRUE(packaged.args.empty());
  // Replaced for the child even before the browsers folder exists, so a value from
  // the program's own environment never reaches the packaged helper.
  EXPECT_EQ(env_value(packaged, "PLAYWRIGHT_BROWSERS_PATH"), (resources / "runtime" / "browsers").string());
  fs::create_directories(resources / "runtime" / "browsers");
  EXPECT_EQ(env_value(helper_command(), "PLAYWRIGHT_BROWSERS_PATH"), (resources / "runtime" / "browsers").string());

  register_runtime_dir("/somewhere/else");
  EXPECT_EQ(runtime_root(), resources / "runtime");

  fs::remove_all(resources);
  ::unsetenv("PLAYWRIGHT_BROWSERS_PATH");
}

}  // namespace
}  // namespace qob::collection
