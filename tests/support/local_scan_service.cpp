/*
 * Starts the scan service script under Node on a loopback port it picks itself, waits for its
 * first line on standard output to learn the API URL, and keeps the child process together with an
 * HTTP client. Each control request goes to the URL's origin under "/__control/" and carries the
 * token that was put in the child's environment. set_balance, queue_outcomes and add_faults are
 * thin POST requests, and requests() reads the service's log back. Control calls need an object
 * that start returned.
 */
#include "support/local_scan_service.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>

namespace qob::testing {

namespace {

// The child gets this token through its environment, and every control request sends it back in a
// header.
constexpr std::string_view kControlToken = "control-token-for-tests";
constexpr std::string_view kUrlPrefix = "QOB_API_URL=";

// The service's first line, read within `limit`; none when it ends or stays silent.
std::optional<std::string> first_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd ready{fd, POLLIN, 0};
    // A poll that times out or is interrupted loops back, so the deadline check alone decides when
    // to give up.
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    char c = 0;
    // Reading one byte at a time takes nothing after the newline from the pipe; end of file or a
    // read error gives none.
    if (::read(fd, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

std::string origin_of(const std::string& url) {
  // "http://127.0.0.1:PORT/api/" -> "http://127.0.0.1:PORT"
  return url.substr(0, url.find('/', std::string_view("http://").size()));
}

}  // namespace

std::unique_ptr<LocalScanService> LocalScanService::start(const std::string& server_script, std::string& why_not) {
  process::Command command{"node",
                           {server_script, "--host", "127.0.0.1", "--port", "0"},
                           {{"QOB_SCAN_SERVICE_CONTROL_TOKEN", std::string(kControlToken)}}};
  auto child = process::Child::spawn(command, process::Output::pipe);
  if (!child) {
    why_not = "Node.js could not start the local scan service: " + child.error();
    return nullptr;
  }
  auto out = child->take_stdout();
  // The whole first line must arrive within 20 seconds, or start reports that the service did not
  // start.
  auto line = first_line(out.get(), std::chrono::seconds(20));
  if (!line || !line->starts_with(kUrlPrefix)) {
    why_not = "the local scan service did not start";
    return nullptr;
  }
  http::ClientSettings settings;  // no proxies: the service is on loopback
  settings.total_timeout = std::chrono::seconds(10);
  auto client = http::Client::create(settings);
  if (!client) {
    why_not = client.error();
    return nullptr;
  }
  // The text after "QOB_API_URL=" becomes url_.
  return std::unique_ptr<LocalScanService>(
      new LocalScanService(std::move(*child), line->substr(kUrlPrefix.size()), std::move(*client)));
}

json::Value LocalScanService::control(http::Method method, std::string_view path, const std::string& body) const {
  http::Request request;
  request.method = method;
  request.url = origin_of(url_) + "/__control/" + std::string(path);
  request.headers = {{"X-QOB-Control-Token", std::string(kControlToken)}};
  if (method == http::Method::post) request.headers.push_back({"Content-Type", "application/json"});
  request.body = body;
  // 64 << 20 is 67108864 bytes (64 MiB).
  request.body_limit = 64 << 20;
  auto outcome = client_.send(request);
  const auto* response = std::get_if<http::Response>(&outcome);
  if (response == nullptr || response->status != 200) {
    ADD_FAILURE() << "control request " << path << " failed"
                  << (response ? ": " + std::to_string(response->status) + " " + response->body : "");
    return nullptr;
  }
  return json::Value::parse(response->body, nullptr, false);
}

void LocalScanService::set_balance(std::uint32_t remaining) const {
  // For example, remaining 5 gives the body {"remaining":5}.
  control(http::Method::post, "balance", R"({"remaining":)" + std::to_string(remaining) + "}");
}

void LocalScanService::queue_outcomes(const std::string& json) const { control(http::Method::post, "outcomes", json); }

void LocalScanService::add_faults(const std::string& json) const { control(http::Method::post, "faults", json); }

std::vector<std::string> LocalScanService::requests() const {
  const std::string base = url_.substr(origin_of(url_).size());  // "/api/"
  std::vector<std::string> out;
  const json::Value log = control(http::Method::get, "requests");
  // A failed control request gives null, so the list comes back empty.
  if (!log.is_object() || !log.contains("requests")) return out;
  for (const auto& entry : log["requests"]) {
    std::string path = entry["path"].get<std::string>();
    // "/api/v1/quota" becomes "v1/quota"; a path outside the base is kept whole.
    if (path.starts_with(base)) path.erase(0, base.size());
    out.push_back(entry["method"].get<std::string>() + " " + path);
  }
  return out;
}

}  // namespace qob::testing
