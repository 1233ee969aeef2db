#pragma once
// The service's scan capacity: how many Job Scans it runs at once, how many it lets
// start per minute, how long to wait when it is full, and optionally the credit
// balance, so a pipeline can ask once before each dispatch.
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "scan/api_client.hpp"
#include "scan/api_health.hpp"

namespace qob::scan {

// Every field defaults as a service that does not know the endpoint (404) is taken:
// one scan at a time, ten starts a minute, no balance.
struct Capacity {
  std::uint64_t concurrency = 1;  // 1 to 16
  bool reconciliation_required = false;
  std::uint64_t available_slots = 1;     // at most concurrency
  std::uint64_t starts_per_minute = 10;  // at least 1
  std::uint64_t starts_remaining = 1;    // at most starts_per_minute
  std::uint64_t retry_after_seconds = 0;  // at most 600
  std::optional<CreditBalance> balance;

  friend bool operator==(const Capacity&, const Capacity&) = default;
};

// A JSON object whose keys are all optional (unknown ones skipped, a known one given
// twice refused), or an array of at most seven values in field order; then the
// checks of each field.
Result<Capacity> read_capacity(std::string_view body);

// GET "v1/capacity" with the bearer credential and the short limit. 404 is the
// built-in capacity; any other answer follows the common rules, and a body that
// cannot be read or fails a check is "invalid_api_response".
ApiResult<Capacity> fetch_capacity(const ApiConnection& connection, std::string_view credential);

}  // namespace qob::scan
