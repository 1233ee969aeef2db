#pragma once
// Recovery of pending scans: every operation still pending is polled once, one after
// the other; a finished result is stored as its pair's Review, an operation that can
// never finish is marked failed, and the error codes of the others are reported. It
// never submits a request and never starts an operation.
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "scan/api_client.hpp"

namespace qob::scan {

// Said among the unresolved codes when a stop left keys unpolled.
inline constexpr std::string_view kRecoveryStopped = "stopped";

struct RecoveryReport {
  std::uint32_t recovered = 0;          // results stored by this call
  std::vector<std::string> unresolved;  // distinct, in ascending byte order

  friend bool operator==(const RecoveryReport&, const RecoveryReport&) = default;
};

// Lists the pending operations on a connection of its own, then polls each key in
// turn, reading `stop` before each poll. A poll answered "operation_not_found" for
// an operation whose request is already gone (past its recovery window) marks it
// failed: the service never accepted it, and left pending it would block its pair
// for good. A key the service refused for lack of credit although credit is there
// (credit_refusal.hpp) is marked failed too: it would be refused so for ever. A stop
// that leaves keys unpolled adds kRecoveryStopped to the unresolved codes. A store
// failure, while listing, storing or marking, ends the call at once with its text;
// what was stored or marked before stays.
Result<RecoveryReport> recover_pending_scans(const std::filesystem::path& data_dir, std::string_view credential,
                                             const ApiConnection& api, const std::atomic<bool>& stop);

// The command's reply: the number of results when nothing is unresolved, else the
// failure "Recovered {count} pending results; unresolved: {codes}".
Result<json::Ordered> recovery_reply(const RecoveryReport& report);

}  // namespace qob::scan
