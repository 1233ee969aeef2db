/*
 * Runs a loopback HTTP/1.1 server for tests on one accepting thread plus one thread per
 * connection, all answering from a shared queue of scripted responses. serve accepts a socket,
 * takes the next scripted response under the mutex at that moment and starts handle, which wraps
 * the socket in a Connection (plain or TLS), reads requests with read_request, records them and
 * writes the answer with answer. A pipe is the stop signal: the destructor writes one byte to it,
 * and because every wait also polls the pipe's read end, each thread returns and can be joined.
 * make_self_signed_identity builds the PEM certificate and key the TLS mode loads.
 */
#include "support/fake_http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace qob::testing {

namespace {

// Header names compare without regard to case; the cast to unsigned char keeps tolower's argument
// in range for bytes above 127.
bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Setup failures become exceptions with a "fake server: " prefix, so a test sees a thrown error
// rather than a server that never answers.
[[noreturn]] void broken(const char* what) { throw std::runtime_error(std::string("fake server: ") + what); }

// Only the reason phrase of the status line; unlisted codes, such as the 599 used when the script
// is empty, get the generic word "Status".
std::string reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// BIO_get_mem_data returns a pointer into the memory BIO and its length, with no terminating NUL,
// so the string is built from both.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

// Scans in received order, so when a header repeats, the first occurrence is returned.
std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequal(key, name)) return value;
  }
  return std::nullopt;
}

// Lets a test detect duplicated headers that header() would hide behind the first one.
std::size_t ReceivedRequest::header_count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return iequal(h.first, name); }));
}

TlsIdentity make_self_signed_identity() {
  // The unique_ptrs free the key, the certificate and the BIOs on every exit, including the
  // exceptions thrown by broken.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) broken("EVP_EC_gen");
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  X509* x = cert.get();
  // Version value 2 means X.509 v3, which the extensions added below require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Validity runs from an hour in the past to a day ahead, so small clock differences do not make
  // the certificate not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                             0);
  // Issuer is the subject itself, and the certificate is signed below with its own key, which
  // makes it self-signed.
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context names x as both issuer and subject certificate, which the "hash" subject key
  // identifier is computed from.
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            std::pair{NID_subject_key_identifier, "hash"},
                            std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) broken("X509V3_EXT_conf_nid");
    // The extension is added to the certificate and then the local one is freed straight after.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(x, key.get(), EVP_sha256()) == 0) broken("X509_sign");

  std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(BIO_new(BIO_s_mem()), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(cert_bio.get(), x);
  PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return TlsIdentity{bio_text(cert_bio.get()), bio_text(key_bio.get())};
}

// Defined here so the header does not need OpenSSL types; it owns the server's SSL_CTX.
struct FakeHttpServer::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() { SSL_CTX_free(ctx); }
};

namespace {

// One accepted connection, plain or TLS, whose waits end when the server stops.
class Connection {
 public:
  // With a TLS context the handshake runs during construction; ok_ starts true, so a plain
  // connection counts as ready without one.
  Connection(int fd, SSL_CTX* tls, int wake) : fd_(fd), wake_(wake) {
    if (tls != nullptr) {
      ssl_ = SSL_new(tls);
      SSL_set_fd(ssl_, fd_);
      ok_ = SSL_accept(ssl_) == 1;
    }
  }
  ~Connection() {
    if (ssl_ != nullptr) {
      // close_notify is sent only after a handshake that completed.
      if (ok_) SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    ::close(fd_);
  }
  bool ok() const { return ok_; }

  // Waits for input or the end of `limit`; false when the server is stopping.
  bool wait_readable(std::chrono::milliseconds limit) {
    // Bytes already decrypted and buffered inside SSL do not show on the socket, so they are
    // checked before poll, which would otherwise wait for data that has already arrived.
    if (ssl_ != nullptr && SSL_pending(ssl_) > 0) return true;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    int ready = ::poll(fds, 2, static_cast<int>(limit.count()));
    if (ready <= 0) return false;
    // A stop byte on the pipe wins even when the socket also has input.
    if (fds[1].revents != 0) return false;
    return true;
  }

  // Reads some bytes; 0 at the end of input or on failure.
  std::size_t read_some(char* buffer, std::size_t size) {
    if (!wait_readable(std::chrono::milliseconds(10'000))) return 0;
    if (ssl_ != nullptr) {
      int n = SSL_read(ssl_, buffer, static_cast<int>(size));
      return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    ssize_t n = ::recv(fd_, buffer, size, 0);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }

  bool write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      long n = 0;
      if (ssl_ != nullptr) {
        // SSL_write takes an int length, so each call writes at most 1 MiB and the loop sends the
        // rest.
        n = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
      } else {
        // MSG_NOSIGNAL, like the SIGPIPE setting in the constructor, turns a write to a closed
        // peer into a failed return instead of a signal.
        n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      }
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Holds the connection without a word until the client leaves or the server stops.
  void hold() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      // Waits with no time limit; it ends only when the client closes (recv returns 0), on an
      // error, or on the stop pipe. Input is read and dropped so poll does not keep reporting the
      // same bytes.
      if (::poll(fds, 2, -1) <= 0 || fds[1].revents != 0) return;
      char sink[4096];
      if (::recv(fd_, sink, sizeof sink, 0) <= 0) return;
    }
  }

  // Sleeps `limit` unless the server stops first.
  void pause(std::chrono::milliseconds limit) {
    // The pipe is never drained, so after the stop byte every later poll in every thread returns
    // at once; this wait is cut short the same way.
    pollfd wake = {wake_, POLLIN, 0};
    ::poll(&wake, 1, static_cast<int>(limit.count()));
  }

 private:
  int fd_;
  int wake_;
  SSL* ssl_ = nullptr;
  bool ok_ = true;
};

// Reads until the blank line that ends the head, parses the request line and headers, then reads
// until Content-Length body bytes are in. Returns nothing when the peer closes or a read times out
// first, or when the request line lacks two spaces. For "GET /v1/usage HTTP/1.1", first is 3 and
// second is 13, so target is substr(4, 9), "/v1/usage".
std::optional<ReceivedRequest> read_request(Connection& conn) {
  std::string data;
  char buffer[16384];
  std::size_t header_end = std::string::npos;
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
    std::size_t n = conn.read_some(buffer, sizeof buffer);
    if (n == 0) return std::nullopt;
    data.append(buffer, n);
  }
  ReceivedRequest request;
  std::string_view head(data.data(), header_end);
  auto line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  auto first = request_line.find(' ');
  auto second = request_line.rfind(' ');
  if (first == std::string_view::npos || second == first) return std::nullopt;
  request.method = request_line.substr(0, first);
  request.target = request_line.substr(first + 1, second - first - 1);
  request.version = request_line.substr(second + 1);
  std::size_t content_length = 0;
  // With no CRLF inside the head there is only the request line and no header lines.
  std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    auto next = head.find("\r\n", pos);
    if (next == std::string_view::npos) next = head.size();
    std::string_view line = head.substr(pos, next - pos);
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
      if (iequal(line.substr(0, colon), "Content-Length")) content_length = std::stoul(std::string(value));
    }
    pos = next + 2;
  }
  // Bytes that arrived in the same reads as the head are the start of the body.
  request.body = data.substr(header_end + 4);
  while (request.body.size() < content_length) {
    std::size_t n = conn.read_some(buffer, sizeof buffer);
    if (n == 0) return std::nullopt;
    request.body.append(buffer, n);
  }
  // The timestamp is taken once the body is complete, not when the first byte came.
  request.at = std::chrono::steady_clock::now();
  return request;
}

}  // namespace

FakeHttpServer::FakeHttpServer(std::optional<TlsIdentity> tls) {
  // SSL_write cannot pass MSG_NOSIGNAL, so SIGPIPE is ignored process-wide to keep a client that
  // hangs up from ending the test process.
  std::signal(SIGPIPE, SIG_IGN);
  if (tls) {
    tls_ = new Tls;
    tls_->ctx = SSL_CTX_new(TLS_server_method());
    std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(
        BIO_new_mem_buf(tls->certificate_pem.data(), static_cast<int>(tls->certificate_pem.size())), BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(
        BIO_new_mem_buf(tls->private_key_pem.data(), static_cast<int>(tls->private_key_pem.size())), BIO_free);
    X509* cert = PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr);
    // The context keeps its own references, so the certificate and key read here are freed whether
    // or not loading succeeded.
    const bool loaded = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(tls_->ctx, cert) == 1 &&
                        SSL_CTX_use_PrivateKey(tls_->ctx, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!loaded) {
      // Freed by hand because the constructor throws next, and the destructor does not run for an
      // object that was never fully built.
      delete tls_;
      broken("could not load the TLS identity");
    }
  }
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel for any free port, which getsockname reads back.
  address.sin_port = 0;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0) {
    broken("could not listen");
  }
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // The wake pipe has to exist before the accepting thread starts, since serve polls it.
  if (::pipe2(wake_, O_CLOEXEC) != 0) broken("pipe");
  thread_ = std::thread([this] { serve(); });
}

FakeHttpServer::~FakeHttpServer() {
  // One byte on the pipe stops the accept loop and every connection's waits. The accepting thread
  // is joined first because it is the only one that appends to connections_.
  char stop = 's';
  (void)!::write(wake_[1], &stop, 1);
  if (thread_.joinable()) thread_.join();
  for (auto& connection : connections_) connection.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  delete tls_;
}

void FakeHttpServer::push(ScriptedResponse response) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(response));
}

void FakeHttpServer::push(std::vector<ScriptedResponse> responses) {
  for (auto& response : responses) push(std::move(response));
}

std::string FakeHttpServer::url() const {
  // Uses the literal loopback address, which is also the listening address and the certificate's
  // IP name.
  return std::string(tls_ != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/";
}

std::vector<ReceivedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeHttpServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

std::size_t FakeHttpServer::connection_count() const {
  std::lock_guard lock(mutex_);
  return connections_accepted_;
}

// Binds to port 0 to obtain a free port from the kernel, then closes the socket without ever
// calling listen.
std::uint16_t FakeHttpServer::closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);  // bound but never listening: connections are refused
  return ntohs(address.sin_port);
}

namespace {

// Sends `response` as scripted; whether all of it went and the connection may go on.
bool answer(Connection& conn, const ScriptedResponse& response) {
  // The delay goes through pause, so a server that is stopping cuts it short.
  if (response.delay.count() > 0) conn.pause(response.delay);
  if (response.never_answer) {
    conn.hold();
    return false;
  }
  // A raw response ignores status, headers, body, chunking and cut.
  if (!response.raw.empty()) {
    conn.write_all(response.raw);
    return false;  // a verbatim answer may say anything: the connection ends with it
  }

  std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + reason_of(response.status) + "\r\n";
  bool has_length = false;
  for (const auto& [name, value] : response.headers) {
    head += name + ": " + value + "\r\n";
    // A Content-Length given in the script is sent as it is, so a test can announce a length that
    // differs from the body.
    has_length = has_length || iequal(name, "Content-Length");
  }
  if (response.chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (!has_length) {
    head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  }
  // Without keep_alive the head says "Connection: close", and handle closes after this answer.
  head += response.keep_alive ? "\r\n" : "Connection: close\r\n\r\n";
  if (!conn.write_all(head)) return false;

  std::string_view body = response.body;
  // cut_at beyond the body's size keeps the whole body. The head already announced the full length
  // or chunking, so a cut client receives fewer bytes than promised.
  if (response.cut != ScriptedResponse::Cut::none) body = body.substr(0, std::min(response.cut_at, body.size()));
  if (response.chunked) {
    constexpr std::size_t kChunk = 4096;
    // A 10000-byte body goes out as chunks of 4096, 4096 and 1808 bytes, with size lines "1000",
    // "1000" and "710" in hex.
    for (std::size_t at = 0; at < body.size(); at += kChunk) {
      std::string_view piece = body.substr(at, kChunk);
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      if (!conn.write_all(size) || !conn.write_all(piece) || !conn.write_all("\r\n")) return false;
    }
    // A cut body never gets the final zero-size chunk, so the client sees the chunked body
    // unfinished.
    if (response.cut == ScriptedResponse::Cut::none && !conn.write_all("0\r\n\r\n")) return false;
  } else if (!conn.write_all(body)) {
    return false;
  }
  if (response.cut == ScriptedResponse::Cut::stall) conn.hold();
  // Only an uncut response lets handle read another request on the same connection.
  return response.cut == ScriptedResponse::Cut::none;
}

}  // namespace

void FakeHttpServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // A failed poll, for example one interrupted by a signal, is simply retried.
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // SO_RCVTIMEO bounds each recv on the socket at five seconds, separate from the ten-second
    // poll in read_some.
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // The script is taken in the order connections arrive, which is the order a
    // client sends its requests in, however late a connection's thread runs. Each
    // connection has its own thread, so a held or delayed answer keeps no other waiting.
    ScriptedResponse response;
    {
      std::lock_guard lock(mutex_);
      ++connections_accepted_;
      response = next_response();
    }
    // The response is moved into the new thread; connections_ is appended to only here.
    connections_.emplace_back([this, fd, response = std::move(response)]() mutable { handle(fd, std::move(response)); });
  }
}

// With an empty queue the default response gets status 599, an empty body and no keep_alive, so
// the connection closes after it.
ScriptedResponse FakeHttpServer::next_response() {
  ScriptedResponse response;
  if (script_.empty()) {
    response.status = 599;
  } else {
    response = std::move(script_.front());
    script_.pop_front();
  }
  return response;
}

void FakeHttpServer::handle(int fd, ScriptedResponse response) {
  // Every connection watches the same read end of the wake pipe.
  Connection conn(fd, tls_ != nullptr ? tls_->ctx : nullptr, wake_[0]);
  if (!conn.ok()) return;
  // The first request uses the response taken at accept time; each later request on a kept
  // connection draws a new one from the queue.
  for (bool first = true;; first = false) {
    auto request = read_request(conn);
    if (!request) return;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(*request));
      // A kept connection's later request takes its response only once it has come.
      if (!first) response = next_response();
    }
    // The loop ends on any answer that was cut, raw, held or failed to send, or on one without
    // keep_alive.
    if (!answer(conn, response) || !response.keep_alive) return;
  }
}

}  // namespace qob::testing
