/*
 * Drives the HTTP client end to end against a scripted local server. Each test queues canned
 * responses in a FakeHttpServer, sends requests through a Client built by make_client, and checks
 * two things: the Outcome the client returns, and what the server recorded receiving. An Outcome
 * is either a Response, read through response_of, or a NoResponse reason, and several tests pin
 * which failure maps to which reason. The cases cover header hygiene, connection reuse across
 * client copies, body limits and stalls, time limits, abandonment from another thread, certificate
 * trust and proxy choice.
 */
#include "platform/http.hpp"

#include <gtest/gtest.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "support/api_test_support.hpp"
#include "support/fake_http_server.hpp"

namespace qob::http {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::ScopedEnv;
using testing::ScriptedResponse;

// When Client::create fails, this records a non-fatal test failure carrying the creation error;
// most tests build their client through here so that such a failure is reported with its message.
Client make_client(ClientSettings settings = {}) {
  auto client = Client::create(std::move(settings));
  EXPECT_TRUE(client.ok()) << (client.ok() ? "" : client.error());
  return std::move(*client);
}

// Builds a request carrying only a URL and a body cap, with the method left at its default, which
// the server records as GET. The default cap, 1 << 20, is 1,048,576 bytes.
Request get(std::string url, std::size_t limit = 1 << 20) {
  Request request;
  request.url = std::move(url);
  request.body_limit = limit;
  return request;
}

// When the outcome holds a NoResponse, this adds a failure and returns a static default Response,
// so callers can still read .status. The static lives for the whole program, so the returned
// reference never dangles.
const Response& response_of(const Outcome& outcome) {
  static const Response none{};
  const auto* response = std::get_if<Response>(&outcome);
  EXPECT_NE(response, nullptr) << "no response";
  return response != nullptr ? *response : none;
}

TEST(HttpRequestTest, SendsOnlyTheHeadersAskedForOverHttp11) {
  FakeHttpServer server;
  server.push(ScriptedResponse::json(200, "{}"));
  server.push(ScriptedResponse::json(200, "{}"));
  Client client = make_client();

  // The server hands out queued responses one per request, in push order, so both pushes above are
  // consumed by the two sends here.
  EXPECT_EQ(response_of(client.send(get(server.url() + "v1/quota"))).status, 200);

  // A body above libcurl's own threshold for "Expect: 100-continue".
  const std::string body(100'000, 'x');
  // get() also builds the POST; the method is overridden afterwards, keeping the URL and the 1 MiB
  // body cap.
  Request post = get(server.url() + "v1/scans");
  post.method = Method::post;
  post.body = body;
  post.headers = {{"Authorization", "Bearer secret"}, {"Content-Type", "application/json"}};
  EXPECT_EQ(response_of(client.send(post)).status, 200);

  // Requests are recorded in arrival order, which the index checks below depend on.
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& request : seen) {
    EXPECT_EQ(request.version, "HTTP/1.1");
    EXPECT_EQ(request.header_count("User-Agent"), 0u);
    EXPECT_EQ(request.header_count("Accept-Encoding"), 0u);
    EXPECT_EQ(request.header_count("Expect"), 0u);
  }
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/v1/quota");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, body);
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer secret");
  EXPECT_EQ(seen[1].header("Content-Type"), "application/json");
  // A count of exactly one shows the client did not add a Content-Type of its own next to the one
  // the request listed.
  EXPECT_EQ(seen[1].header_count("Content-Type"), 1u);
}

// Copies of a client share its kept connections; a POST never goes on one, since
// libcurl would send it again by itself if a kept connection closed before answering.
TEST(HttpConnectionTest, GetsShareAKeptConnectionAndEachPostHasItsOwn) {
  FakeHttpServer server;
  for (int i = 0; i < 6; ++i) {
    auto response = ScriptedResponse::json(200, "{}");
    // Keep-alive answers, one per send below, so the server leaves each connection open and reuse
    // becomes possible.
    response.keep_alive = true;
    server.push(response);
  }
  const Client client = make_client();
  // The copy is used interleaved with the original, to show both draw on one pool of kept
  // connections.
  const Client copy = client;
  Request post = get(server.url() + "v1/scans");
  post.method = Method::post;
  post.body = "{}";

  // Sends alternate between the two clients in the order GET, GET, POST, POST, GET, GET. A null
  // request means a fresh GET to v1/capacity.
  const std::pair<const Client*, const Request*> sends[] = {
      {&client, nullptr}, {&copy, nullptr}, {&client, &post}, {&copy, &post}, {&copy, nullptr}, {&client, nullptr}};
  for (const auto& [sender, request] : sends) {
    EXPECT_EQ(response_of(sender->send(request != nullptr ? *request : get(server.url() + "v1/capacity"))).status,
              200);
  }
  EXPECT_EQ(server.request_count(), 6u);
  EXPECT_EQ(server.connection_count(), 3u);  // the GETs' one and each POST's own
}

TEST(HttpRequestTest, RefusesHeaderValuesThatCouldStartAnotherHeader) {
  FakeHttpServer server;
  Client client = make_client();
  // Each value carries CR, LF, NUL or DEL, which could end or corrupt the header line. The NUL
  // string is built with an explicit length of 3 so the zero byte stays inside it instead of
  // ending it.
  for (const std::string& value : {std::string("a\r\nX-Injected: 1"), std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3),
                            std::string("a\x7f")}) {
    Request request = get(server.url());
    request.headers = {{"Authorization", "Bearer " + value}};
    auto outcome = client.send(request);
    ASSERT_TRUE(std::holds_alternative<NoResponse>(outcome));
    // Refusal surfaces as NoResponse::other, not as a connection failure.
    EXPECT_EQ(std::get<NoResponse>(outcome), NoResponse::other);
  }
  // Zero requests at the server shows values are checked before any connection is made.
  EXPECT_EQ(server.request_count(), 0u);

  // Tab, space and bytes at or above 0x80 pass; other control bytes are refused.
  EXPECT_TRUE(is_valid_header_value("Bearer a\tb \xc3\xa9"));
  EXPECT_FALSE(is_valid_header_value("a\x01"));
}

TEST(HttpResponseTest, ReadsTheBodyWithinItsLimit) {
  constexpr std::size_t kLimit = 1000;
  struct Case {
    const char* name;
    ScriptedResponse response;
    BodyState state;
    std::size_t bytes_kept;
  };
  // A response that differs from the default only in carrying a body of the given number of bytes.
  auto sized = [](std::size_t size) {
    ScriptedResponse response;
    response.body = std::string(size, 'b');
    return response;
  };
  // The same body sent chunked, so the client learns the size only while reading.
  auto chunked = [&](std::size_t size) {
    auto response = sized(size);
    response.chunked = true;
    return response;
  };
  // The server stops after 300 of the 1000 body bytes and closes. The client keeps those 300 bytes
  // and reports read_failed.
  auto closed_mid_body = sized(kLimit);
  closed_mid_body.cut = ScriptedResponse::Cut::close;
  closed_mid_body.cut_at = 300;
  std::vector<Case> cases = {
      {"empty", sized(0), BodyState::complete, 0},
      {"at the limit", sized(kLimit), BodyState::complete, kLimit},
      {"one byte over", sized(kLimit + 1), BodyState::too_large, 0},
      {"far over, chunked", chunked(kLimit * 50), BodyState::too_large, 0},
      {"chunked at the limit", chunked(kLimit), BodyState::complete, kLimit},
      {"closed mid-body", closed_mid_body, BodyState::read_failed, 300},
  };
  // One server and one client serve every case in turn; each push queues exactly the response the
  // next send receives.
  FakeHttpServer server;
  Client client = make_client();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.push(c.response);
    auto outcome = client.send(get(server.url(), kLimit));
    const Response& response = response_of(outcome);
    EXPECT_EQ(response.body_state, c.state);
    // In every state the kept body stays within the limit, even for the 50,000-byte chunked body,
    // where the client must stop storing at 1000 bytes.
    EXPECT_LE(response.body.size(), kLimit);
    // For too_large, only the bound above is demanded; how much of an over-long body is kept is
    // left open, so bytes_kept 0 is not checked there.
    if (c.state != BodyState::too_large) {
      EXPECT_EQ(response.body.size(), c.bytes_kept);
    }
  }
}

TEST(HttpResponseTest, ABodyThatStallsRunsIntoTheTimeLimit) {
  FakeHttpServer server;
  ScriptedResponse stalled;
  // The server sends 100 of these 500 bytes, then neither sends nor closes. The 1 s limit ends the
  // read, but because the status and headers had arrived, the outcome is a Response with
  // read_failed rather than NoResponse::timed_out.
  stalled.body = std::string(500, 'b');
  stalled.cut = ScriptedResponse::Cut::stall;
  stalled.cut_at = 100;
  server.push(stalled);
  Client client = make_client({.total_timeout = 1s});
  auto outcome = client.send(get(server.url()));
  const Response& response = response_of(outcome);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body_state, BodyState::read_failed);
}

TEST(HttpResponseTest, KeepsStatusAndHeadersAndFollowsNoRedirect) {
  FakeHttpServer server;
  ScriptedResponse moved;
  moved.status = 301;
  // Retry-After is sent twice with different letter case, to check which one first_header picks.
  moved.headers = {{"Location", server.url() + "elsewhere"}, {"Retry-After", "7"}, {"retry-after", "9"}};
  server.push(moved);
  Client client = make_client();
  const Response response = response_of(client.send(get(server.url())));
  EXPECT_EQ(response.status, 301);
  // Lookup ignores case and returns the first occurrence, so "RETRY-AFTER" finds the 7, not the 9.
  // A missing name gives nullptr.
  ASSERT_NE(response.first_header("RETRY-AFTER"), nullptr);
  EXPECT_EQ(*response.first_header("RETRY-AFTER"), "7");
  EXPECT_EQ(response.first_header("X-Missing"), nullptr);
  // A single request at the server shows the 301's Location was not followed.
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(HttpResponseTest, CanStopOnceTheHeadersAreIn) {
  FakeHttpServer server;
  ScriptedResponse endless;
  endless.status = 204;
  // Only 10 of the 5000 body bytes are sent before the stall. A client that read the body would
  // hang until the 5 s limit, which the 4 s bound below would catch.
  endless.body = std::string(5000, 'b');
  endless.cut = ScriptedResponse::Cut::stall;
  endless.cut_at = 10;
  server.push(endless);
  Client client = make_client({.total_timeout = 5s});
  Request request = get(server.url());
  request.read_body = false;
  const auto started = std::chrono::steady_clock::now();
  const Response response = response_of(client.send(request));
  EXPECT_EQ(response.status, 204);
  EXPECT_EQ(response.body_state, BodyState::not_read);
  EXPECT_TRUE(response.body.empty());
  // Not a timing assertion of speed: a stalled body must not be waited for at all.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

TEST(HttpNoResponseTest, TellsTimeoutsFromRefusedConnections) {
  FakeHttpServer server;
  ScriptedResponse silent;
  silent.never_answer = true;
  // Two silent responses for the two timeout sends, then the garbage one for the third. The
  // refused send goes to another port and takes nothing from the queue.
  server.push(silent);
  server.push(silent);
  ScriptedResponse garbage;
  // An answer that is not an HTTP status line: the client gets bytes it cannot parse, which maps
  // to other, not could_not_connect.
  garbage.raw = "SMTP ready\r\n\r\n";
  server.push(garbage);

  Client quick = make_client({.total_timeout = 300ms});
  auto timed_out = quick.send(get(server.url()));
  ASSERT_TRUE(std::holds_alternative<NoResponse>(timed_out));
  EXPECT_EQ(std::get<NoResponse>(timed_out), NoResponse::timed_out);

  // A request's own limit replaces the client's.
  Client patient = make_client({.total_timeout = 60s});
  Request own = get(server.url());
  // Without this override, the send would wait out the client's full 60 s before timing out.
  own.timeout = 300ms;
  auto own_timed_out = patient.send(own);
  ASSERT_TRUE(std::holds_alternative<NoResponse>(own_timed_out));
  EXPECT_EQ(std::get<NoResponse>(own_timed_out), NoResponse::timed_out);

  auto not_http = patient.send(get(server.url()));
  ASSERT_TRUE(std::holds_alternative<NoResponse>(not_http));
  EXPECT_EQ(std::get<NoResponse>(not_http), NoResponse::other);

  // A local port that nothing answers on, so the failure is at connect time.
  auto refused = patient.send(get("http://127.0.0.1:" + std::to_string(FakeHttpServer::closed_port()) + "/"));
  ASSERT_TRUE(std::holds_alternative<NoResponse>(refused));
  EXPECT_EQ(std::get<NoResponse>(refused), NoResponse::could_not_connect);
}

// A request given up as the program ends: one waiting for its answer ends as a lost
// connection would, long before its time limit; once given up, the client sends
// nothing more.
// Whether `ready` answers true within 10 s.
bool within_10s(const std::function<bool()>& ready) {
  // Polls every 5 ms against a steady-clock deadline, so changes to the wall clock cannot stretch
  // or cut the wait. ready is checked before the deadline, so a condition met at the last moment
  // still counts.
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Whether a connection of this process to `port` has received bytes and its reader
// has taken every one of them in: libcurl parses what it reads before it returns to
// the loop that watches the abandon flag, so by then it has seen the status line and
// headers that came first.
bool client_read_what_arrived(std::uint16_t port) {
  // Walks every open descriptor of this process as listed by Linux. Entries that are not connected
  // sockets make getpeername fail and are skipped.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in peer{};
    socklen_t peer_size = sizeof peer;
    // Only IPv4 connections whose remote port is the server's count. The server's own accepted
    // sockets have the client's port as their peer, so they are skipped.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0 || peer.sin_family != AF_INET ||
        ntohs(peer.sin_port) != port) {
      continue;
    }
    tcp_info info{};
    socklen_t info_size = sizeof info;
    int unread = 0;
    // Bytes received above zero show the server's bytes arrived; FIONREAD at zero shows none are
    // left waiting in the kernel, so libcurl has read them all.
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &info_size) == 0 && ::ioctl(fd, FIONREAD, &unread) == 0 &&
        info.tcpi_bytes_received > 0 && unread == 0) {
      return true;
    }
  }
  return false;
}

// An abandoned request ends without a response however far it got, and none is sent
// afterwards.
TEST(HttpAbandonTest, EndsARequestInFlightWithoutAResponseAndSendsNoMore) {
  ScriptedResponse silent;
  silent.never_answer = true;
  // Status, headers and 10 of the 1000 body bytes are sent, then the server stalls without
  // closing.
  ScriptedResponse stalled = ScriptedResponse::json(200, std::string(1000, ' '));
  stalled.cut = ScriptedResponse::Cut::stall;
  stalled.cut_at = 10;
  struct Case {
    const char* name;
    ScriptedResponse response;
    bool headers_in;  // abandoned once the status, the headers and a piece of the body are in
  };
  const Case cases[] = {{"before any answer", silent, false}, {"in the middle of the body", stalled, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server per case, so the closing check of exactly one request counts this case alone.
    FakeHttpServer server;
    server.push(c.response);
    // Shared with the client through its settings; this thread flips it while the send blocks on
    // the other thread.
    auto abandon = std::make_shared<std::atomic<bool>>(false);
    // The 120 s limit lies far beyond the 10 s wait, so only the flag can end the send in time.
    Client client = make_client({.total_timeout = 120s, .abandon = abandon});
    std::optional<Outcome> no_answer;
    // no_answer is written on the worker thread and read only after join, which orders the write
    // before the read.
    std::thread waiting([&] { no_answer = client.send(get(server.url() + "abandoned")); });
    // Waits until the request has reached the server and, in the stalled case, until the client
    // has taken in the headers and first body bytes, so the flag lands at the intended point.
    EXPECT_TRUE(within_10s([&] {
      return server.request_count() == 1 && (!c.headers_in || client_read_what_arrived(server.port()));
    }));
    abandon->store(true);
    waiting.join();
    ASSERT_TRUE(std::holds_alternative<NoResponse>(*no_answer))
        << "a response with status " << std::get<Response>(*no_answer).status;
    EXPECT_EQ(std::get<NoResponse>(*no_answer), NoResponse::other);

    // Once abandoned, a new send fails at once with other and never reaches the server, so the
    // count stays at one.
    auto later = client.send(get(server.url() + "later"));
    ASSERT_TRUE(std::holds_alternative<NoResponse>(later));
    EXPECT_EQ(std::get<NoResponse>(later), NoResponse::other);
    EXPECT_EQ(server.request_count(), 1u);
  }
}

// TLS to the service and TLS to an HTTPS proxy (here before a plain http URL) both
// trust the built-in roots alone.
TEST(HttpTlsTest, TrustsOnlyTheBuiltInRootCertificates) {
  const auto identity = testing::make_self_signed_identity();

  // OpenSSL's own store would trust the certificate through these variables; the
  // client must not look there.
  const std::string folder = ::testing::TempDir();
  // SSL_CERT_FILE, SSL_CERT_DIR and CURL_CA_BUNDLE below all point at this certificate. A client
  // that consulted them would trust the server and the first send would succeed.
  const std::string file = folder + "/qob_http_test_anchor.pem";
  {
    std::FILE* out = std::fopen(file.c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::fwrite(identity.certificate_pem.data(), 1, identity.certificate_pem.size(), out);
    std::fclose(out);
  }
  ScopedEnv cert_file("SSL_CERT_FILE", file);
  ScopedEnv cert_dir("SSL_CERT_DIR", folder);
  ScopedEnv curl_bundle("CURL_CA_BUNDLE", file);

  struct Case {
    const char* name;
    bool through_proxy;  // the server is an HTTPS proxy, asked for a plain http URL
  };
  for (const Case c : {Case{"https service", false}, Case{"https proxy", true}}) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server(identity);
    // Two responses are queued although only one request completes, since the refused handshake
    // also takes one from the queue.
    server.push(ScriptedResponse::json(200, "{}"));  // taken by the refused connection
    server.push(ScriptedResponse::json(200, "{}"));
    const std::string url = c.through_proxy ? "http://service.invalid/v1/quota" : server.url();
    // In the proxy case the target host uses the reserved .invalid domain, which never resolves,
    // so success can only come through the proxy.
    const ProxySettings proxy = c.through_proxy ? ProxySettings{.http = server.url()} : ProxySettings{};

    Client client = make_client({.proxy = proxy});
    auto refused = client.send(get(url));
    ASSERT_TRUE(std::holds_alternative<NoResponse>(refused));
    // An untrusted certificate is reported as could_not_connect, and no request is recorded
    // because the handshake fails first.
    EXPECT_EQ(std::get<NoResponse>(refused), NoResponse::could_not_connect);
    EXPECT_EQ(server.request_count(), 0u);

    // The same server with its certificate as the only anchor: TLS itself works.
    Client trusting = make_client({.proxy = proxy, .trust_anchors_for_tests = identity.certificate_pem});
    EXPECT_EQ(response_of(trusting.send(get(url))).status, 200);
    ASSERT_EQ(server.request_count(), 1u);
    // Through a proxy, the recorded target is the absolute URL; sent directly, it is just the
    // path.
    EXPECT_EQ(server.requests()[0].target, c.through_proxy ? url : "/");
  }
  std::remove(file.c_str());
}

TEST(HttpProxyTest, ReadsTheFourVariablesUpperCaseFirst) {
  struct Case {
    std::map<std::string, std::string> env;
    ProxySettings want;
  };
  // In each expected ProxySettings, the all_proxy value comes first, then http, then https, then
  // no_proxy. An upper-case name wins when set and non-empty, an empty HTTPS_PROXY falls through
  // to https_proxy, and ftp_proxy is ignored.
  std::vector<Case> cases = {
      {{}, {}},
      {{{"http_proxy", "http://lower:1"}}, {"", "http://lower:1", "", ""}},
      {{{"HTTP_PROXY", "http://upper:1"}, {"http_proxy", "http://lower:1"}}, {"", "http://upper:1", "", ""}},
      {{{"HTTPS_PROXY", ""}, {"https_proxy", "http://lower:2"}}, {"", "", "http://lower:2", ""}},
      {{{"all_proxy", "socks5://s:3"}, {"NO_PROXY", "localhost,.internal"}},
       {"socks5://s:3", "", "", "localhost,.internal"}},
      {{{"no_proxy", "*"}, {"ftp_proxy", "http://f:4"}}, {"", "", "", "*"}},
  };
  for (const auto& c : cases) {
    // Reads the case's map and returns nullptr for an absent name, as getenv does for an unset
    // variable.
    auto got = proxy_settings_from([&](const char* name) -> const char* {
      auto found = c.env.find(name);
      return found == c.env.end() ? nullptr : found->second.c_str();
    });
    EXPECT_EQ(got, c.want);
  }
}

TEST(HttpProxyTest, UsesOnlyTheProxyItWasGiven) {
  FakeHttpServer proxy;
  proxy.push(ScriptedResponse::json(200, "{}"));
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(FakeHttpServer::closed_port()) + "/x";

  // libcurl would read http_proxy by itself; the client must not.
  {
    // Both variables point at the fake proxy, yet a default client still goes straight to the
    // closed port and the proxy sees nothing.
    ScopedEnv lower("http_proxy", proxy.url());
    ScopedEnv all("ALL_PROXY", proxy.url());
    Client direct = make_client();
    auto outcome = direct.send(get(unreachable));
    ASSERT_TRUE(std::holds_alternative<NoResponse>(outcome));
    EXPECT_EQ(proxy.request_count(), 0u);
  }

  Client proxied = make_client({.proxy = {.http = proxy.url()}});
  EXPECT_EQ(response_of(proxied.send(get("http://service.invalid/v1/quota"))).status, 200);
  ASSERT_EQ(proxy.request_count(), 1u);
  // A request sent through an HTTP proxy carries the absolute URL as its target.
  EXPECT_EQ(proxy.requests()[0].target, "http://service.invalid/v1/quota");

  Client bypassing = make_client({.proxy = {.http = proxy.url(), .no_proxy = "127.0.0.1"}});
  auto outcome = bypassing.send(get(unreachable));
  ASSERT_TRUE(std::holds_alternative<NoResponse>(outcome));
  EXPECT_EQ(std::get<NoResponse>(outcome), NoResponse::could_not_connect);
  EXPECT_EQ(proxy.request_count(), 1u);
}

}  // namespace
}  // namespace qob::http
