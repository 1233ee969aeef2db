#pragma once
// A small HTTP/1.1 client over libcurl with the settings every request of this
// program shares: redirects are never followed, no User-Agent, no compressed bodies
// asked for, no "Expect: 100-continue", TLS trusting only the root certificates built
// into the program (the system's certificate store is never read), proxies only from
// ALL_PROXY, HTTP_PROXY, HTTPS_PROXY and NO_PROXY.
//
// One easy handle per request, so one Client may send from many threads at once. A
// request is driven in slices of at most 100 ms, so that it can be abandoned.
// Nothing here knows the scan service; its mapping of outcomes lives with the service.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/result.hpp"

namespace qob::http {

struct Header {
  std::string name;
  std::string value;

  friend bool operator==(const Header&, const Header&) = default;
};

// Whether `text` may go out as a header value: no control character other than a tab
// (CR and LF above all, which would start another header). Bytes from 0x80 pass.
bool is_valid_header_value(std::string_view text);

// The proxy settings of the client, read once when it is built.
struct ProxySettings {
  std::string all;      // ALL_PROXY
  std::string http;     // HTTP_PROXY, for http URLs
  std::string https;    // HTTPS_PROXY, for https URLs
  std::string no_proxy; // NO_PROXY: hosts reached directly

  friend bool operator==(const ProxySettings&, const ProxySettings&) = default;
};

// Reads the four variables through `lookup`, each under its upper-case name first and
// its lower-case name second; an empty value counts as unset. Any other variable
// that libcurl would look at on its own is never consulted.
ProxySettings proxy_settings_from(const std::function<const char*(const char*)>& lookup);
ProxySettings proxy_settings_from_environment();

struct ClientSettings {
  // Bounds a request from the start of connecting until its body has been read,
  // unless the request brings its own limit.
  std::chrono::milliseconds total_timeout{70'000};
  ProxySettings proxy;
  // PEM text that replaces the built-in root certificates. Tests use it to show a
  // connection with their own authority; the program never sets it.
  std::optional<std::string> trust_anchors_for_tests;
  // Once this reads true, a request in flight is given up within 100 ms and a new one
  // is not sent: both end without a response, like a lost connection. The program
  // sets it as it ends, so that no request holds the exit up.
  std::shared_ptr<const std::atomic<bool>> abandon;
};

enum class Method { get, post };

struct Request {
  Method method = Method::get;
  std::string url;  // absolute http or https URL, already serialised
  std::vector<Header> headers;
  std::string_view body;  // sent with POST; must stay alive until send returns
  std::optional<std::chrono::milliseconds> timeout;  // replaces the client's total timeout
  std::size_t body_limit = 0;  // most bytes of response body accepted
  bool read_body = true;       // false: stop once the status and headers are in
};

// Why no response arrived, most specific first: the time limit ran out; no connection
// (name resolution, connect, TLS handshake or proxy) could be made; anything else,
// a header value refused before sending included.
enum class NoResponse { timed_out, could_not_connect, other };

// How far the body was read: all of it; reading failed (connection lost or time
// limit reached); the next chunk would have passed the limit; not read on purpose.
enum class BodyState { complete, read_failed, too_large, not_read };

struct Response {
  int status = 0;
  std::vector<Header> headers;  // of the final response, in the order received
  std::string body;             // what was read, never more than the limit
  BodyState body_state = BodyState::complete;

  // The value of the first header called `name` (any case), if there is one.
  const std::string* first_header(std::string_view name) const;
};

using Outcome = std::variant<Response, NoResponse>;

class Client {
 public:
  // Fails only when libcurl cannot be set up; the text is libcurl's, for logs of tests.
  static Result<Client> create(ClientSettings settings);

  // Sends one request and waits for its outcome. Never throws.
  Outcome send(const Request& request) const;

  const ClientSettings& settings() const { return *settings_; }

  // libcurl handles between requests, each keeping its open connections; shared by
  // every copy of the client and safe to use from many threads at once.
  class HandlePool;

 private:
  Client(std::shared_ptr<const ClientSettings> settings, std::shared_ptr<HandlePool> handles)
      : settings_(std::move(settings)), handles_(std::move(handles)) {}
  std::shared_ptr<const ClientSettings> settings_;
  std::shared_ptr<HandlePool> handles_;
};

}  // namespace qob::http
