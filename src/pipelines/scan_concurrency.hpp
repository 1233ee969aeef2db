#pragma once
// How many Job Scans a collect-and-scan run may have in flight.
#include <optional>
#include <string_view>

#include "platform/result.hpp"

namespace qob::pipelines {

inline constexpr const char* kScanConcurrencyError = "QOB_SCAN_CONCURRENCY must be an integer between 1 and 16";

// Reads QOB_SCAN_CONCURRENCY on every call and keeps nothing.
Result<unsigned> scan_concurrency();

// The rule itself, for a value as the environment holds it (none when unset).
Result<unsigned> scan_concurrency_from(std::optional<std::string_view> value);

}  // namespace qob::pipelines
