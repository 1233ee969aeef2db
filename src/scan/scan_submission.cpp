#include "scan/scan_submission.hpp"

#include <optional>
#include <string>

#include "platform/text.hpp"
#include "records/scan_validation.hpp"

namespace qob::scan {

namespace {

using namespace std::chrono_literals;

// A result that passed the service's framing must also pass its own checks; the
// checker's "invalid_output" is not passed on.
ApiResult<ScanResult> checked(ApiResult<ScanResult>&& read) {
  if (read && find_scan_result_error(*read)) return invalid_api_response();
  return std::move(read);
}

bool writable(const ScanInput& input) {
  return text::is_valid_utf8(input.cv) && text::is_valid_utf8(input.supplemental) && text::is_valid_utf8(input.jd);
}

}  // namespace

ApiResult<ScanResult> submit_scan(std::string_view credential, std::string_view operation_key,
                                  const ApiConnection& connection, const ScanInput& input,
                                  const std::atomic<bool>& stop, SubmissionTrace* trace) {
  SubmissionTrace ignored;
  SubmissionTrace& traced = trace != nullptr ? *trace : ignored;
  // Written once: every attempt sends these very bytes. Text that is not UTF-8 cannot
  // be written as JSON without changing it, so it is refused rather than mended.
  if (!writable(input)) return invalid_input();
  const std::string body = serialize_scan_input(input);
  if (body.size() > kMaxScanRequestBytes) return invalid_input();

  std::optional<ScanError> last;
  for (unsigned attempt = 0; attempt < connection.attempt_limit; ++attempt) {
    if (stop.load()) return stopped();
    auto endpoint = resolve_endpoint(connection, "v1/scans");
    if (!endpoint) return endpoint.error();

    ApiCall call;
    call.method = http::Method::post;
    call.credential = credential;
    call.idempotency_key = operation_key;
    call.json_body = body;
    http::Outcome outcome = send_api_request(connection, *endpoint, call);
    traced.sent += 1;

    std::optional<std::chrono::nanoseconds> retry_after;
    if (const auto* response = std::get_if<http::Response>(&outcome)) {
      retry_after = retry_after_of(*response, connection.clock->wall_now());
    }
    const std::chrono::nanoseconds backoff = retry_after.value_or(500ms * (attempt + 1));
    // A connection made without a record (nobody reads the back-off) still waits it.
    if (connection.retry_backoff) connection.retry_backoff->record(operation_key, backoff);

    auto read = checked(read_scan_api_response(std::move(outcome)));
    if (read) return read;
    last = read.error();
    // No answer, or one that could not be read: whether the service took the request
    // is unknown.
    if (last->code == "api_unavailable" || last->code == "invalid_api_response") traced.answer_lost = true;
    if (!last->retryable || attempt + 1 >= connection.attempt_limit) break;
    wait_unless_stopped(*connection.clock, std::chrono::ceil<std::chrono::milliseconds>(backoff), stop);
  }
  if (!last) return api_unavailable();  // an attempt limit of 0 sends nothing
  return *last;
}

ApiResult<ScanResult> poll_scan(std::string_view credential, std::string_view operation_key,
                                const ApiConnection& connection) {
  auto endpoint = resolve_endpoint(connection, "v1/scans/" + std::string(operation_key));
  if (!endpoint) return endpoint.error();
  ApiCall call;
  call.credential = credential;
  return checked(read_scan_api_response(send_api_request(connection, *endpoint, call)));
}

}  // namespace qob::scan
