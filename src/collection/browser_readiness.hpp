#pragma once
// Whether the three things the browser helper needs are in place: Node.js 24, the
// browser automation package, and an installed Chromium. Never fails: every problem
// becomes a status and a sentence for the user.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/process.hpp"

namespace qob::collection {

enum class ReadinessStatus { ready, missing, incompatible, failed_to_check };

struct ReadinessCheck {
  ReadinessStatus status = ReadinessStatus::failed_to_check;
  std::optional<std::string> version;
  std::string message;
};

struct BrowserReadiness {
  ReadinessCheck node;
  ReadinessCheck helper;
  ReadinessCheck chromium;
};

json::Ordered to_json(const BrowserReadiness& readiness);

struct NodeCommandResult {
  bool started = false;
  bool not_found = false;  // not started because the program (or a folder on its path) does not exist
  std::string output;      // first 4,096 bytes of standard output, made valid UTF-8 and trimmed
  bool exit_ok = false;
};

// Each check runs on the event-loop thread, so it gets a time limit and is ended
// with its process tree when the limit passes (counted as a failed check).
inline constexpr std::chrono::seconds kNodeCheckLimit{10};

NodeCommandResult run_node_command(const process::Command& command,
                                   std::chrono::milliseconds limit = kNodeCheckLimit);

ReadinessCheck judge_node(const NodeCommandResult& result);
ReadinessCheck judge_chromium(const NodeCommandResult& result);
ReadinessCheck check_helper_dependency(const std::filesystem::path& runtime_root);

// The body of `browser_readiness`: the helper's own program, environment and script.
BrowserReadiness check_browser_readiness();

}  // namespace qob::collection
