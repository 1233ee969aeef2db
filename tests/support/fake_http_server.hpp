#pragma once
// A scriptable HTTP/1.1 server on a loopback port, run by the test itself: each
// connection reads one request, records it, answers with the next scripted response
// (or misbehaves as scripted) and closes, unless the response keeps it alive. Plain
// TCP, or TLS with a given certificate.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace qob::testing {

struct ScriptedResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // before anything is sent
  bool chunked = false;                // Transfer-Encoding: chunked instead of Content-Length
  enum class Cut { none, close, stall };
  // After `cut_at` bytes of the body: close the connection, or stall until the client
  // gives up (Content-Length still announces the whole body).
  Cut cut = Cut::none;
  std::size_t cut_at = 0;
  bool never_answer = false;  // read the request, then hold the connection silently
  // Answer without "Connection: close" and read the connection's next request, which
  // takes the next scripted response.
  bool keep_alive = false;
  std::string raw;            // when set, sent verbatim in place of everything above

  static ScriptedResponse json(int status, std::string body) {
    ScriptedResponse response;
    response.status = status;
    response.headers = {{"Content-Type", "application/json"}};
    response.body = std::move(body);
    return response;
  }
};

struct ReceivedRequest {
  std::string method;
  std::string target;  // as on the request line: "/v1/usage?cursor=..."
  std::string version;  // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as received
  std::string body;
  std::chrono::steady_clock::time_point at;  // when the request was complete

  // The first header called `name` (any case), if there is one.
  std::optional<std::string> header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
};

struct TlsIdentity {
  std::string certificate_pem;
  std::string private_key_pem;
};

// A self-signed certificate for 127.0.0.1 and localhost, made with OpenSSL.
TlsIdentity make_self_signed_identity();

class FakeHttpServer {
 public:
  explicit FakeHttpServer(std::optional<TlsIdentity> tls = std::nullopt);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  // Queues responses, used one per connection in the order connections arrive; with
  // the queue empty a connection gets 599 and an empty body.
  void push(ScriptedResponse response);
  void push(std::vector<ScriptedResponse> responses);

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}/" (or https).
  std::string url() const;
  std::vector<ReceivedRequest> requests() const;
  std::size_t request_count() const;
  std::size_t connection_count() const;

  // A loopback port on which nothing listens.
  static std::uint16_t closed_port();

 private:
  void serve();
  void handle(int fd, ScriptedResponse response);
  ScriptedResponse next_response();  // with mutex_ held

  struct Tls;
  Tls* tls_ = nullptr;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::deque<ScriptedResponse> script_;
  std::vector<ReceivedRequest> requests_;
  std::size_t connections_accepted_ = 0;
  std::thread thread_;
  std::vector<std::thread> connections_;  // touched by the accepting thread only, until it has ended
};

}  // namespace qob::testing
