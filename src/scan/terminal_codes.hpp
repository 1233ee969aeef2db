#pragma once
// Which service errors end an operation for good (marked failed, so a new request may
// follow under a new key) and which leave it pending for a later poll. The three lists
// differ on purpose, and they sit side by side here so that a change to one is made
// knowing the others:
//
// - A Job Scan whose one request was answered without doubt: the codes that say the
//   request itself can never succeed, including those about the account at this moment
//   ("unauthorized", "abuse_paused", "capacity", "insufficient_balance"), since the
//   service then took nothing. A resumed operation's request sent again after its poll
//   was answered "operation_not_found" counts as such a first request.
// - A poll, in the recovery of pending scans and in a Job Scan that resumes its pair's
//   operation, or a request retried after an answer was lost: only the codes that say
//   the operation itself ended. The account codes say nothing about a request that may
//   already have been charged, so that operation stays pending and its paid result can
//   still be fetched; "recovery_compensated" (the service refunded it) ends it.
// - A Cover Letter: its own fifteen codes for the one POST of a generation; its
//   recovery keeps pending, on top of that, the account codes, for the same reason as a
//   poll above.
//
// A code counts only when the error is not retryable, compared whole and
// case-sensitively.
//
// A fourth list is of another kind: not which operation ends, but which failed Job Scan
// ends the automatic Job Scan's whole run, because every further job would fail the same
// way.
#include <algorithm>
#include <array>
#include <span>
#include <string_view>

#include "records/scan_error.hpp"

namespace qob::scan {

inline constexpr std::array<std::string_view, 15> kJobScanTerminalCodes = {
    "capacity",
    "reconciled",
    "abuse_paused",
    "unauthorized",
    "invalid_input",
    "invalid_output",
    "policy_blocked",
    "body_too_large",
    "provider_refusal",
    "provider_timeout",
    "safety_unavailable",
    "provider_rate_limit",
    "provider_unavailable",
    "insufficient_balance",
    "provider_configuration",
};

inline constexpr std::array<std::string_view, 10> kRecoveryTerminalCodes = {
    "reconciled",           "policy_blocked",         "invalid_output",      "provider_refusal",
    "provider_timeout",     "safety_unavailable",     "provider_rate_limit", "recovery_compensated",
    "provider_unavailable", "provider_configuration",
};

inline constexpr std::array<std::string_view, 15> kCoverLetterTerminalCodes = {
    "capacity",
    "reconciled",
    "unauthorized",
    "abuse_paused",
    "invalid_input",
    "invalid_output",
    "policy_blocked",
    "provider_refusal",
    "provider_timeout",
    "safety_unavailable",
    "provider_rate_limit",
    "recovery_compensated",
    "provider_unavailable",
    "insufficient_balance",
    "provider_configuration",
};

// About the account or the credential at the moment of asking, not about an operation
// the service may already hold.
inline constexpr std::array<std::string_view, 4> kAccountCodes = {"capacity", "abuse_paused", "unauthorized",
                                                                  "insufficient_balance"};

// The automatic Job Scan stops its run after a job's Scan fails with one of these: the
// credential, the balance or the service's own set-up, which no next job changes. The
// run compares them with the end of its failure text ("Job Scan failed: <code>").
inline constexpr std::array<std::string_view, 3> kRunEndingCodes = {"unauthorized", "insufficient_balance",
                                                                    "provider_configuration"};

inline bool has_code(std::span<const std::string_view> codes, std::string_view code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// Whether `error` ends an operation under `codes`.
inline bool is_terminal_under(std::span<const std::string_view> codes, const ScanError& error) {
  return !error.retryable && has_code(codes, error.code);
}

}  // namespace qob::scan
