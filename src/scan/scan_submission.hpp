#pragma once
// The two requests that carry a Job Scan: submitting one operation's request under
// its operation key (the service's idempotency key) with a bounded number of
// attempts, and asking once for the result of an operation submitted earlier.
#include <atomic>
#include <cstddef>
#include <string_view>

#include "records/scan_records.hpp"
#include "scan/api_client.hpp"

namespace qob::scan {

// Most bytes of a scan request body.
inline constexpr std::size_t kMaxScanRequestBytes = 786'432;

// What the attempts of one submission did, for settling its operation afterwards.
struct SubmissionTrace {
  unsigned sent = 0;         // attempts whose request left
  bool answer_lost = false;  // an attempt had no readable answer: the service may hold the request
};

// POST "v1/scans" with the same body and key on every attempt, up to the connection's
// attempt limit, waiting the service's Retry-After (else 500 ms, 1 s) after a
// retryable failure; records the back-off of every completed send under the key.
// `stop` is read before each attempt and during the waits, never during a request.
ApiResult<ScanResult> submit_scan(std::string_view credential, std::string_view operation_key,
                                  const ApiConnection& connection, const ScanInput& input,
                                  const std::atomic<bool>& stop, SubmissionTrace* trace = nullptr);

// GET "v1/scans/{key}" once.
ApiResult<ScanResult> poll_scan(std::string_view credential, std::string_view operation_key,
                                const ApiConnection& connection);

}  // namespace qob::scan
