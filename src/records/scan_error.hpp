#pragma once
// The error value of the scan service and of the scan payload checks: a code from
// the service's vocabulary or a local one, and whether trying again may help.
#include <algorithm>
#include <array>
#include <string>
#include <string_view>

namespace qob::scan {

struct ScanError {
  std::string code;
  bool retryable = false;

  friend bool operator==(const ScanError&, const ScanError&) = default;
};

inline ScanError api_error(std::string_view code, bool retryable) { return {std::string(code), retryable}; }

// The service's codes that the program accepts from an error body, matched exactly.
inline constexpr std::array<std::string_view, 24> kAcceptedServiceCodes = {
    "busy",
    "capacity",
    "rate_limit",
    "reconciled",
    "unauthorized",
    "abuse_paused",
    "invalid_input",
    "invalid_output",
    "policy_blocked",
    "body_too_large",
    "provider_timeout",
    "recovery_expired",
    "provider_refusal",
    "concurrency_limit",
    "safety_unavailable",
    "operation_not_found",
    "provider_rate_limit",
    "storage_unavailable",
    "insufficient_balance",
    "idempotency_conflict",
    "provider_unavailable",
    "recovery_compensated",
    "provider_configuration",
    "reconciliation_required",
};

inline bool is_accepted_code(std::string_view code) {
  return std::find(kAcceptedServiceCodes.begin(), kAcceptedServiceCodes.end(), code) != kAcceptedServiceCodes.end();
}

inline ScanError invalid_input() { return {"invalid_input", false}; }
inline ScanError invalid_output() { return {"invalid_output", false}; }

}  // namespace qob::scan
