/*
 * Checks how the browser readiness checks judge what a runtime prints. judge_node and
 * judge_chromium turn the captured result of run_node_command into a ReadinessCheck, and
 * check_helper_dependency reads a package file below a given root. Short shell scripts take the
 * runtime's place, so each case sets the printed text and the exit status exactly. The node cases
 * compare the whole serialized JSON, so status, version and message are checked together. Files
 * are written under a temporary folder named by process id, which is removed at the end.
 */
#include "collection/browser_readiness.hpp"

#include <fstream>

#include <gtest/gtest.h>

namespace qob::collection {
namespace {

// A stand-in for `node`: a shell that prints what a real one might.
process::Command fake(const std::string& script) { return process::Command{"/bin/sh", {"-c", script}, {}}; }

// Puts the same check in all three slots of BrowserReadiness, serializes it and picks the "node"
// entry. The node cases therefore compare the exact JSON the page receives, including key order
// and a null version.
std::string show(const ReadinessCheck& c) {
  return json::dump(to_json(BrowserReadiness{c, c, c})["node"]);
}

TEST(BrowserReadiness, NodeVersionRules) {
  struct Case {
    std::string script;
    std::string expected;
  };
  // Used when no version can be read at all; the version is then null, unlike the incompatible
  // cases, which echo the text they read.
  const std::string bad_version =
      R"({"status":"failedToCheck","version":null,"message":"QOB received an invalid Node.js version response. Reinstall Node.js 24 LTS and try again."})";
  // The tail that follows the version text, so each incompatible case below shows which version it
  // read.
  const std::string incompatible = R"(","message":"QOB requires Node.js 24 LTS. Switch to Node 24 and restart QOB."})";
  // Worked rules: one or two leading "v" are stripped, only the first line counts and a trailing
  // carriage return is dropped. The major must be exactly 24, so 22, 25, "24abc" and an
  // overflowing number are incompatible. Output with no digits, or no output, is an invalid
  // response, and a non-zero exit overrides even a valid version.
  const Case cases[] = {
      {"printf 'v24.11.1\\n'", R"({"status":"ready","version":"24.11.1","message":"Node.js 24 LTS is ready."})"},
      {"printf '24'", R"({"status":"ready","version":"24","message":"Node.js 24 LTS is ready."})"},
      {"printf 'vv24.0.0\\r\\nsecond line'", R"({"status":"ready","version":"24.0.0","message":"Node.js 24 LTS is ready."})"},
      {"printf 'v22.12.0'", R"({"status":"incompatible","version":"22.12.0)" + incompatible},
      {"printf '25.0.0'", R"({"status":"incompatible","version":"25.0.0)" + incompatible},
      {"printf 'v24abc'", R"({"status":"incompatible","version":"24abc)" + incompatible},
      {"printf 'v99999999999.1'", R"({"status":"incompatible","version":"99999999999.1)" + incompatible},
      // A cut-short character is one replacement character, not one per byte.
      {"printf 'v24.\\342\\202'",
       R"({"status":"ready","version":"24.)" "\xEF\xBF\xBD" R"(","message":"Node.js 24 LTS is ready."})"},
      {"printf 'node'", bad_version},
      {"true", bad_version},
      {"printf 'v24.1.0'; exit 3",
       R"({"status":"failedToCheck","version":null,"message":"QOB could not run Node.js. Restart your terminal session and try again."})"},
  };
  // Streaming the script after a mismatch names the failing case.
  for (const auto& c : cases) EXPECT_EQ(show(judge_node(run_node_command(fake(c.script)))), c.expected) << c.script;
}

TEST(BrowserReadiness, NodeThatCannotStartOrHangs) {
  // A program path that cannot be started counts as missing, not as a failed check.
  auto missing = judge_node(run_node_command(process::Command{"/nonexistent/qob-node", {"--version"}, {}}));
  EXPECT_EQ(missing.status, ReadinessStatus::missing);
  EXPECT_EQ(missing.message, "Node.js 24 LTS is missing. Install Node 24 and restart QOB.");

  // A program that never answers is ended at the limit, with anything it started.
  auto started = std::chrono::steady_clock::now();
  // The script prints "v24" but then waits on a 30 s background sleep, so it never finishes on its
  // own. The 5 s bound below is far under that sleep, and the printed version is ignored because
  // the run hit its 300 ms limit.
  auto hung = judge_node(run_node_command(fake("sleep 30 & printf v24; wait"), std::chrono::milliseconds(300)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(hung.status, ReadinessStatus::failed_to_check);
  // A timeout carries its own message, distinct from the one for a non-zero exit.
  EXPECT_EQ(hung.message, "QOB could not check Node.js. Restart QOB and try again.");
}

TEST(BrowserReadiness, ChromiumAnswerMustBeExact) {
  struct Case {
    std::string script;
    ReadinessStatus status;
  };
  // Only the exact lower-case word "available" (a trailing newline is allowed) is ready, and
  // "missing" is missing. Anything else, including a JSON answer or the right word followed by a
  // non-zero exit, fails the check. No Chromium result carries a version.
  const Case cases[] = {
      {"printf 'available\\n'", ReadinessStatus::ready},
      {"printf 'missing'", ReadinessStatus::missing},
      {"printf 'Available'", ReadinessStatus::failed_to_check},
      {"printf 'available'; exit 1", ReadinessStatus::failed_to_check},
      {"printf '{\"protocolVersion\":1}'", ReadinessStatus::failed_to_check},
  };
  for (const auto& c : cases) {
    auto result = judge_chromium(run_node_command(fake(c.script)));
    EXPECT_EQ(result.status, c.status) << c.script;
    EXPECT_FALSE(result.version.has_value());
  }
  // A Chromium check whose program cannot start fails the check, and its message points at Node.js
  // and the dependency install.
  EXPECT_EQ(judge_chromium(run_node_command(process::Command{"/nonexistent/qob-node", {}, {}})).message,
            "QOB could not check Chromium. Check Node.js and run bun install.");
}

TEST(BrowserReadiness, HelperDependencyPackageFile) {
  // Named by process id so parallel test processes use separate roots. The first remove_all clears
  // anything left from an earlier process with the same id.
  auto root = std::filesystem::temp_directory_path() / ("qob-readiness-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  auto package = root / "node_modules" / "playwright-core" / "package.json";
  // Recreates the folders and truncates the file on each call, so each case reads only its own
  // content.
  auto write = [&](const std::string& content) {
    std::filesystem::create_directories(package.parent_path());
    std::ofstream(package, std::ios::binary) << content;
  };
  const std::string unreadable = "QOB could not read the browser helper version. Run bun install and try again.";

  // Nothing has been written yet, so the package file is absent.
  EXPECT_EQ(check_helper_dependency(root).message, "Browser helper dependency is missing. Run bun install.");
  struct Case {
    std::string content;
    ReadinessStatus status;
    std::optional<std::string> version;
    std::string message;
  };
  // A readable version string is returned as is, surrounding spaces included. A blank version, a
  // missing or non-string version, a top-level array, or text that is not JSON all fail the check
  // with no version.
  const Case cases[] = {
      {R"({"name":"playwright-core","version":" 1.66.0 "})", ReadinessStatus::ready, " 1.66.0 ",
       "Browser helper dependency is ready."},
      {R"({"version":"  "})", ReadinessStatus::failed_to_check, std::nullopt, unreadable},
      {R"({"name":"x"})", ReadinessStatus::failed_to_check, std::nullopt, unreadable},
      {R"({"version":1})", ReadinessStatus::failed_to_check, std::nullopt, unreadable},
      {R"(["version"])", ReadinessStatus::failed_to_check, std::nullopt, unreadable},
      {"not json", ReadinessStatus::failed_to_check, std::nullopt, unreadable},
  };
  for (const auto& c : cases) {
    write(c.content);
    auto result = check_helper_dependency(root);
    EXPECT_EQ(result.status, c.status) << c.content;
    EXPECT_EQ(result.version, c.version) << c.content;
    EXPECT_EQ(result.message, c.message) << c.content;
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace qob::collection
