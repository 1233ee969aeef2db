#pragma once
// Our local scan service (scan-service/server.mjs) started as a process for one test:
// on a free loopback port, with its control interface on, ended with its tree when
// the object goes. Node.js is found on PATH.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"

namespace qob::testing {

class LocalScanService {
 public:
  static constexpr std::string_view kCredential = "local-dev-credential";

  // Runs `server_script` (scan-service/server.mjs); none, with the reason in
  // `why_not`, when it does not start (no Node.js, say).
  static std::unique_ptr<LocalScanService> start(const std::string& server_script, std::string& why_not);

  // "http://127.0.0.1:{port}/api/", what QOB_API_URL is set to.
  const std::string& url() const { return url_; }

  // One control request (path under "/__control/", such as "balance"); the answer's
  // JSON body. A failure of the request fails the test and gives null.
  json::Value control(http::Method method, std::string_view path, const std::string& body = "") const;
  void set_balance(std::uint32_t remaining) const;
  // Queues how the next new operations end (an object or a list of them).
  void queue_outcomes(const std::string& json) const;
  void add_faults(const std::string& json) const;
  // Every request the service received since it started, as "<method> <path>"
  // relative to the base path ("GET v1/quota", "POST v1/scans").
  std::vector<std::string> requests() const;

 private:
  LocalScanService(process::Child child, std::string url, http::Client client)
      : child_(std::move(child)), url_(std::move(url)), client_(std::move(client)) {}

  process::Child child_;
  std::string url_;
  http::Client client_;
};

}  // namespace qob::testing
