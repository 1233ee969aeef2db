/*
 * Polls each pending scan operation once, in listing order. A finished result is stored as its
 * pair's Review, an operation that can never finish is marked failed, and the error codes of the
 * rest are collected. Listing, storing and marking each open their own store connection, so no
 * connection is held open across a network poll. recovery_reply turns the report into either a
 * count or a failure text.
 */
#include "scan/scan_recovery.hpp"

#include <algorithm>
#include <set>

#include "scan/credit_refusal.hpp"
#include "scan/scan_operations.hpp"
#include "scan/scan_submission.hpp"
#include "scan/terminal_codes.hpp"
#include "store/didaviz_store.hpp"

namespace qob::scan {

namespace {

// The connection is opened only to list the operations and ends with this function.
Result<std::vector<PendingScanOperation>> pending_operations(const std::filesystem::path& data_dir) {
  auto connection = store::open_store(data_dir);
  if (!connection) return connection.failure();
  return list_pending_scan_operations(*connection);
}

// Any failure text from store_completed_scan is passed on unchanged.
Result<void> store_recovered(const std::filesystem::path& data_dir, std::string_view operation_key,
                             const ScanResult& result) {
  auto connection = store::open_store(data_dir);
  if (!connection) return connection.failure();
  if (auto stored = store_completed_scan(*connection, operation_key, result); !stored) return stored.failure();
  return {};
}

// Whether a poll error settles the operation as failed. Besides the terminal codes:
// a request already emptied that the service never received can never be sent again.
bool settles_as_failed(const PendingScanOperation& operation, const ScanError& error) {
  // A non-retryable code from kRecoveryTerminalCodes, for example "reconciled", settles the
  // operation at once.
  if (is_terminal_under(kRecoveryTerminalCodes, error)) return true;
  // For example, no stored request, not retryable and "operation_not_found" gives true; the same
  // error while the request is still stored gives false, so the operation stays pending.
  return !operation.has_request && !error.retryable && error.code == "operation_not_found";
}

}  // namespace

Result<RecoveryReport> recover_pending_scans(const std::filesystem::path& data_dir, std::string_view credential,
                                             const ApiConnection& api, const std::atomic<bool>& stop) {
  auto pending = pending_operations(data_dir);
  if (!pending) return pending.failure();

  RecoveryReport report;
  std::set<std::string> unresolved;  // std::less on std::string orders by bytes
  for (const PendingScanOperation& operation : *pending) {
    // The stop flag is read before each poll; once it is set, kRecoveryStopped is added and all
    // later keys stay unpolled.
    if (stop.load()) {
      unresolved.emplace(kRecoveryStopped);
      break;
    }
    const auto poll = [&] { return poll_scan(credential, operation.operation_key, api); };
    auto rechecked = recheck_credit_refusal<ScanResult>(api, credential, kJobScanCost, poll(), poll);
    // A refused key is marked failed and is counted as neither recovered nor unresolved.
    if (rechecked.key_refused) {
      if (auto marked = mark_scan_operation_failed(data_dir, operation.operation_key); !marked) {
        return marked.failure();
      }
      continue;
    }
    auto& polled = rechecked.answer;
    if (polled) {
      if (auto stored = store_recovered(data_dir, operation.operation_key, *polled); !stored) {
        return stored.failure();
      }
      ++report.recovered;
    } else if (settles_as_failed(operation, polled.error())) {
      if (auto marked = mark_scan_operation_failed(data_dir, operation.operation_key); !marked) return marked.failure();
    } else {
      // The set removes duplicates: two operations both answering "api_unavailable" give a single
      // entry.
      unresolved.insert(polled.error().code);
    }
  }
  report.unresolved.assign(unresolved.begin(), unresolved.end());
  return report;
}

Result<json::Ordered> recovery_reply(const RecoveryReport& report) {
  // With nothing unresolved, the reply is just the count, for example 3.
  if (report.unresolved.empty()) return json::Ordered(report.recovered);
  std::string codes;
  for (const auto& code : report.unresolved) {
    if (!codes.empty()) codes += ", ";
    codes += code;
  }
  // For example, 2 recovered with "api_unavailable" and "stopped" unresolved gives "Recovered 2
  // pending results; unresolved: api_unavailable, stopped".
  return fail("Recovered " + std::to_string(report.recovered) + " pending results; unresolved: " + codes);
}

}  // namespace qob::scan
