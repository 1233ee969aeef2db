/*
 * Checks whether the browser tooling can run and reports each check's status, optional version and
 * message to the page. Node.js and Chromium are probed by running the helper command under a time
 * limit. run_node_command drains the child's output, waits for its exit and always kills and reaps
 * it, and judge_node and judge_chromium map the outcome to a status. The helper dependency is
 * judged from the playwright-core package.json under the runtime root.
 */
#include "collection/browser_readiness.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "collection/packaged_runtime.hpp"
#include "platform/text.hpp"

namespace qob::collection {

namespace {

// Only this many bytes of child output are kept; anything further is read and dropped.
constexpr std::size_t kOutputKept = 4096;

std::string_view status_text(ReadinessStatus status) {
  switch (status) {
    case ReadinessStatus::ready:
      return "ready";
    case ReadinessStatus::missing:
      return "missing";
    case ReadinessStatus::incompatible:
      return "incompatible";
    case ReadinessStatus::failed_to_check:
      break;
  }
  // failed_to_check, and any value outside the enum, both produce "failedToCheck".
  return "failedToCheck";
}

json::Ordered to_json(const ReadinessCheck& check) {
  json::Ordered out = json::Ordered::object();
  out["status"] = std::string(status_text(check.status));
  out["version"] = json::or_null(check.version);
  out["message"] = check.message;
  return out;
}

ReadinessCheck check(ReadinessStatus status, std::string message, std::optional<std::string> version = {}) {
  return ReadinessCheck{status, std::move(version), std::move(message)};
}

bool is_not_found(const std::string& reason) {
  // A spawn error counts as "not found" only if its text equals the system message for ENOENT or
  // ENOTDIR; every other spawn error is judged as failed to check.
  return reason == std::strerror(ENOENT) || reason == std::strerror(ENOTDIR);
}

}  // namespace

json::Ordered to_json(const BrowserReadiness& readiness) {
  json::Ordered out = json::Ordered::object();
  out["node"] = to_json(readiness.node);
  out["helper"] = to_json(readiness.helper);
  out["chromium"] = to_json(readiness.chromium);
  return out;
}

NodeCommandResult run_node_command(const process::Command& command, std::chrono::milliseconds limit) {
  NodeCommandResult result;
  auto child = process::Child::spawn(command, process::Output::pipe);
  if (!child) {
    result.not_found = is_not_found(child.error());
    return result;
  }
  result.started = true;
  // One deadline covers both the read loop and the wait for exit, and left() never goes below
  // zero.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto left = [&] {
    return std::max<long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                 deadline - std::chrono::steady_clock::now())
                                 .count());
  };

  // Read to the end (keeping the first bytes only) so a chatty program never blocks
  // on a full pipe, until the output closes or the limit passes.
  UniqueFd out = child->take_stdout();
  std::string kept;
  bool timed_out = false;
  char buffer[4096];
  while (true) {
    pollfd fd{out.get(), POLLIN, 0};
    // A return of 0 means the deadline passed. A poll error other than EINTR ends reading without
    // marking a timeout, and the exit wait still runs.
    int ready = ::poll(&fd, 1, static_cast<int>(left()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timed_out = ready == 0;
      break;
    }
    ssize_t n = ::read(out.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes is end of output. A read error other than EINTR also stops reading.
    if (n <= 0) break;
    // Appends only up to the cap but keeps looping, so the child never blocks on a full pipe.
    if (kept.size() < kOutputKept) kept.append(buffer, std::min<std::size_t>(n, kOutputKept - kept.size()));
  }

  std::optional<process::ExitStatus> status;
  // try_exit is polled every 20 ms. If try_exit itself fails, the loop ends with no status.
  while (!timed_out) {
    auto exit = child->try_exit();
    if (!exit) break;
    if (*exit) {
      status = **exit;
      break;
    }
    if (left() == 0) {
      timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Kill and reap run on every path, including after a normal exit.
  child->kill();
  child->reap();

  if (timed_out || !status) {
    // not_found stays false here, so a timeout or an unknown exit is reported as failed to check,
    // not as missing.
    result.started = false;  // judged like a program that could not be checked
    return result;
  }
  result.exit_ok = status->success();
  // The kept bytes are repaired to valid UTF-8 and trimmed before judging.
  result.output = std::string(text::trim(text::to_valid_utf8(kept)));
  return result;
}

ReadinessCheck judge_node(const NodeCommandResult& result) {
  if (!result.started) {
    return result.not_found
               ? check(ReadinessStatus::missing, "Node.js 24 LTS is missing. Install Node 24 and restart QOB.")
               : check(ReadinessStatus::failed_to_check, "QOB could not check Node.js. Restart QOB and try again.");
  }
  if (!result.exit_ok) {
    return check(ReadinessStatus::failed_to_check,
                 "QOB could not run Node.js. Restart your terminal session and try again.");
  }
  // Only the first line counts: a trailing CR is dropped, the line is trimmed and leading 'v's are
  // stripped. For example "v24.11.0" becomes "24.11.0".
  std::string_view line = result.output;
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = text::trim(line);
  while (!line.empty() && line.front() == 'v') line.remove_prefix(1);
  if (line.empty() || !text::is_ascii_digit(line.front())) {
    return check(ReadinessStatus::failed_to_check,
                 "QOB received an invalid Node.js version response. Reinstall Node.js 24 LTS and try again.");
  }
  std::string version(line);
  std::string_view major = line.substr(0, line.find('.'));
  std::uint32_t number = 0;
  // The major part must parse completely: "24" is ready, "22" is incompatible, and "24abc" stops
  // early, so it is also judged incompatible, with the version text kept.
  auto [end, error] = std::from_chars(major.data(), major.data() + major.size(), number);
  bool read = error == std::errc() && end == major.data() + major.size();
  if (read && number == 24) return check(ReadinessStatus::ready, "Node.js 24 LTS is ready.", version);
  return check(ReadinessStatus::incompatible, "QOB requires Node.js 24 LTS. Switch to Node 24 and restart QOB.",
               version);
}

ReadinessCheck judge_chromium(const NodeCommandResult& result) {
  // The trimmed output must be exactly "available" or "missing" with a successful exit; anything
  // else is failed to check.
  if (result.started && result.exit_ok && result.output == "available") {
    return check(ReadinessStatus::ready, "Chromium executable is installed. Startup is checked when collecting.");
  }
  if (result.started && result.exit_ok && result.output == "missing") {
    return check(ReadinessStatus::missing, "Chromium is missing. Run bun run browser:install.");
  }
  return check(ReadinessStatus::failed_to_check, "QOB could not check Chromium. Check Node.js and run bun install.");
}

ReadinessCheck check_helper_dependency(const std::filesystem::path& runtime_root) {
  const auto path = runtime_root / "node_modules" / "playwright-core" / "package.json";
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    std::error_code error;
    bool exists = std::filesystem::exists(path, error);
    // Missing only when the file does not exist and the existence check either succeeded or failed
    // with a not-found kind. Other errors, such as permission denied, count as failed to check.
    if (!exists && (!error || error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory)) {
      return check(ReadinessStatus::missing, "Browser helper dependency is missing. Run bun install.");
    }
    return check(ReadinessStatus::failed_to_check,
                 "QOB could not check the browser helper dependency. Run bun install and try again.");
  }
  std::ostringstream content;
  content << file.rdbuf();
  if (file.bad()) {
    return check(ReadinessStatus::failed_to_check,
                 "QOB could not check the browser helper dependency. Run bun install and try again.");
  }
  const auto unreadable = [] {
    return check(ReadinessStatus::failed_to_check,
                 "QOB could not read the browser helper version. Run bun install and try again.");
  };
  auto doc = json::parse(content.str());
  // The file must be a JSON object with a non-blank string "version", and that string becomes the
  // reported version.
  if (!doc || !doc->root().is_object()) return unreadable();
  auto found = doc->root().find("version");
  if (found == doc->root().end() || !found->is_string()) return unreadable();
  const auto& version = found->get_ref<const std::string&>();
  if (text::is_blank(version)) return unreadable();
  return check(ReadinessStatus::ready, "Browser helper dependency is ready.", version);
}

BrowserReadiness check_browser_readiness() {
  const auto root = runtime_root();
  auto command_with = [](std::vector<std::string> args) {
    process::Command command = helper_command();
    for (auto& arg : args) command.args.push_back(std::move(arg));
    return command;
  };
  BrowserReadiness readiness;
  // The three checks are independent, so one failing does not stop the others. Chromium is probed
  // through the helper script's "browser-readiness" argument.
  readiness.node = judge_node(run_node_command(command_with({"--version"})));
  readiness.helper = check_helper_dependency(root);
  readiness.chromium =
      judge_chromium(run_node_command(command_with({helper_script_path().string(), "browser-readiness"})));
  return readiness;
}

}  // namespace qob::collection
