#include "platform/http.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include <curl/curl.h>

#include "platform/text.hpp"

namespace qob::http {

namespace detail {
// The root certificates of the build machine's ca-certificates bundle, generated into
// the build folder (see src/platform/CMakeLists.txt).
extern const unsigned char kRootCertificates[];
extern const std::size_t kRootCertificatesSize;
}  // namespace detail

namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_token(std::string_view name) {
  if (name.empty()) return false;
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return std::all_of(name.begin(), name.end(), [](char c) {
    return text::is_ascii_alphanumeric(c) || kExtra.find(c) != std::string_view::npos;
  });
}

CURLcode global_init() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return code;
}

struct EasyFree {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiFree {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct ListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;
using Multi = std::unique_ptr<CURLM, MultiFree>;
using List = std::unique_ptr<curl_slist, ListFree>;

// An easy handle with the multi handle that drives it, which keeps the open
// connections between requests. The multi is destroyed first.
struct Handles {
  Easy easy;
  Multi multi;
};

// The longest stretch a request goes without looking at its abandon flag.
constexpr int kSliceMs = 100;

// Idle handles kept beyond this are dropped with their connections; a run's workers
// are fewer.
constexpr std::size_t kIdleHandles = 32;

// What the callbacks learn while one request runs.
struct Transfer {
  const Request* request = nullptr;
  Response response;
  bool headers_done = false;  // the final response's header block has ended
  bool too_large = false;
  bool skipped = false;
};

// "HTTP/1.1 204 No Content" -> 204; 0 when the line has no status code.
int status_of(std::string_view line) {
  auto space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  auto status = text::parse_decimal(line.substr(space + 1, 3));
  return status ? static_cast<int>(*status) : 0;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (1xx) response's headers are not this one's.
    transfer.response.status = status_of(line);
    transfer.response.headers.clear();
    return length;
  }
  if (line.empty()) {
    const int status = transfer.response.status;
    if (status >= 100 && status < 200) return length;  // the final response follows
    transfer.headers_done = true;
    if (!transfer.request->read_body) {
      transfer.skipped = true;
      return 0;  // ends the transfer before any of the body is read
    }
    return length;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded line continues the previous value.
    if (!transfer.response.headers.empty()) {
      auto& value = transfer.response.headers.back().value;
      value += ' ';
      value += trim_ows(line);
    }
    return length;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  transfer.response.headers.push_back(
      Header{std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  auto& body = transfer.response.body;
  if (length > transfer.request->body_limit - body.size()) {
    transfer.too_large = true;
    return 0;  // stops reading at once; libcurl ends the transfer with a write error
  }
  body.append(data, length);
  return length;
}

NoResponse classify(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return NoResponse::timed_out;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_PROXY:
      return NoResponse::could_not_connect;
    default:
      return NoResponse::other;
  }
}

// The proxy a request to `url` goes through, or "" for none.
const std::string& proxy_for(const ProxySettings& proxy, std::string_view url) {
  const std::string& specific = url.starts_with("https:") ? proxy.https : proxy.http;
  return specific.empty() ? proxy.all : specific;
}

template <typename... Args>
bool set(CURL* handle, CURLoption option, Args... args) {
  return curl_easy_setopt(handle, option, args...) == CURLE_OK;
}

curl_blob trust_anchors(const ClientSettings& settings) {
  if (settings.trust_anchors_for_tests) {
    return {const_cast<char*>(settings.trust_anchors_for_tests->data()), settings.trust_anchors_for_tests->size(),
            CURL_BLOB_NOCOPY};
  }
  return {const_cast<unsigned char*>(detail::kRootCertificates), detail::kRootCertificatesSize, CURL_BLOB_NOCOPY};
}

// The request's own headers and an empty Expect, which keeps libcurl from waiting for
// "100 Continue" before a large body; none when libcurl has no memory for them.
std::optional<List> header_list(const Request& request) {
  List headers;
  auto add_header = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) return false;
    (void)headers.release();
    headers.reset(grown);
    return true;
  };
  for (const auto& header : request.headers) {
    if (!add_header(header.name + ": " + header.value)) return std::nullopt;
  }
  if (!add_header("Expect:")) return std::nullopt;
  return headers;
}

bool set_method(CURL* h, const Request& request) {
  if (request.method != Method::post) return set(h, CURLOPT_HTTPGET, 1L);
  // A POST goes on a connection of its own, closed after it: libcurl sends a request
  // again by itself when a kept connection closes before any answer, and a POST must
  // go out exactly as often as its caller sends it.
  return set(h, CURLOPT_FRESH_CONNECT, 1L) && set(h, CURLOPT_FORBID_REUSE, 1L) && set(h, CURLOPT_POST, 1L) &&
         set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size())) &&
         set(h, CURLOPT_POSTFIELDS, request.body.empty() ? "" : request.body.data());
}

// Drives one transfer to its end, as curl_easy_perform would, but in slices of at
// most 100 ms, between which an abandoned request is given up: then there is no code,
// whatever had arrived by then.
std::optional<CURLcode> perform(const Handles& handles, const std::atomic<bool>* abandon) {
  CURLM* multi = handles.multi.get();
  CURL* easy = handles.easy.get();
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_FAILED_INIT;
  std::optional<CURLcode> code;
  bool given_up = false;
  while (!code && !given_up) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) code = message->data.result;
    }
    if (code) break;
    if (abandon != nullptr && abandon->load()) {
      given_up = true;
    } else if (curl_multi_poll(multi, nullptr, 0, kSliceMs, nullptr) != CURLM_OK) {
      code = CURLE_FAILED_INIT;
    }
  }
  // A transfer removed before its end closes its connection; a finished one keeps it.
  curl_multi_remove_handle(multi, easy);
  return code;
}

}  // namespace

class Client::HandlePool {
 public:
  // A handle for one request, given back to the pool however the request ends.
  class Lease {
   public:
    Lease(HandlePool& pool, std::unique_ptr<Handles> handles) : pool_(pool), handles_(std::move(handles)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
      if (handles_) pool_.give(std::move(handles_));
    }
    // Null when libcurl had no memory for them.
    const Handles* get() const { return handles_ && handles_->easy && handles_->multi ? handles_.get() : nullptr; }

   private:
    HandlePool& pool_;
    std::unique_ptr<Handles> handles_;
  };

  Lease lease() { return Lease(*this, take()); }

 private:
  std::unique_ptr<Handles> take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        auto handles = std::move(idle_.back());
        idle_.pop_back();
        return handles;
      }
    }
    auto handles = std::make_unique<Handles>();
    handles->easy.reset(curl_easy_init());
    handles->multi.reset(curl_multi_init());
    return handles;
  }
  // Back from a request: its options are cleared, its open connections kept.
  void give(std::unique_ptr<Handles> handles) {
    if (!handles->easy || !handles->multi) return;
    curl_easy_reset(handles->easy.get());
    std::lock_guard lock(mutex_);
    if (idle_.size() < kIdleHandles) idle_.push_back(std::move(handles));
  }

  std::mutex mutex_;
  std::vector<std::unique_ptr<Handles>> idle_;
};

bool is_valid_header_value(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
}

ProxySettings proxy_settings_from(const std::function<const char*(const char*)>& lookup) {
  auto read = [&](const char* upper, const char* lower) -> std::string {
    for (const char* name : {upper, lower}) {
      const char* value = lookup(name);
      if (value != nullptr && *value != '\0') return value;
    }
    return {};
  };
  ProxySettings settings;
  settings.all = read("ALL_PROXY", "all_proxy");
  settings.http = read("HTTP_PROXY", "http_proxy");
  settings.https = read("HTTPS_PROXY", "https_proxy");
  settings.no_proxy = read("NO_PROXY", "no_proxy");
  return settings;
}

ProxySettings proxy_settings_from_environment() {
  return proxy_settings_from([](const char* name) -> const char* { return std::getenv(name); });
}

const std::string* Response::first_header(std::string_view name) const {
  for (const auto& header : headers) {
    if (ascii_iequal(header.name, name)) return &header.value;
  }
  return nullptr;
}

Result<Client> Client::create(ClientSettings settings) {
  if (auto code = global_init(); code != CURLE_OK) return fail(curl_easy_strerror(code));
  Easy probe(curl_easy_init());
  if (!probe) return fail("libcurl could not make a handle");
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || (info->features & CURL_VERSION_SSL) == 0) return fail("libcurl has no TLS support");
  return Client(std::make_shared<const ClientSettings>(std::move(settings)), std::make_shared<HandlePool>());
}

Outcome Client::send(const Request& request) const {
  for (const auto& header : request.headers) {
    if (!is_token(header.name) || !is_valid_header_value(header.value)) return NoResponse::other;
  }

  const ClientSettings& settings = *settings_;
  const std::atomic<bool>* abandon = settings.abandon.get();
  if (abandon != nullptr && abandon->load()) return NoResponse::other;  // nothing is sent

  const HandlePool::Lease lease = handles_->lease();
  const Handles* handles = lease.get();
  if (handles == nullptr) return NoResponse::other;
  CURL* h = handles->easy.get();
  curl_blob anchors = trust_anchors(settings);
  auto headers = header_list(request);
  if (!headers) return NoResponse::other;

  const auto timeout = request.timeout.value_or(settings.total_timeout);
  Transfer transfer;
  transfer.request = &request;
  const std::string& proxy = proxy_for(settings.proxy, request.url);
  // libcurl copies the anchors into every connection it sets up, plain HTTP included,
  // which cost a loopback request several times its own work: they go only where TLS
  // may be spoken. Any URL but a plain http one gets them, and any proxy.
  const bool tls_to_host = !request.url.starts_with("http:");

  bool ok = set(h, CURLOPT_URL, request.url.c_str()) && set(h, CURLOPT_PROTOCOLS_STR, "http,https") &&
            set(h, CURLOPT_FOLLOWLOCATION, 0L) && set(h, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_1_1}) &&
            set(h, CURLOPT_PATH_AS_IS, 1L) && set(h, CURLOPT_NOSIGNAL, 1L) &&
            set(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, timeout.count()))) &&
            // Trust only the anchors given here: no bundle file, no certificate folder.
            set(h, CURLOPT_CAINFO, static_cast<char*>(nullptr)) && set(h, CURLOPT_CAPATH, static_cast<char*>(nullptr)) &&
            set(h, CURLOPT_CAINFO_BLOB, tls_to_host ? &anchors : nullptr) &&
            set(h, CURLOPT_PROXY_CAINFO, static_cast<char*>(nullptr)) &&
            set(h, CURLOPT_PROXY_CAPATH, static_cast<char*>(nullptr)) &&
            set(h, CURLOPT_PROXY_CAINFO_BLOB, proxy.empty() ? nullptr : &anchors) &&
            set(h, CURLOPT_SSL_VERIFYPEER, 1L) && set(h, CURLOPT_SSL_VERIFYHOST, 2L) &&
            // Set explicitly, so libcurl reads no proxy variable of its own ("" means none).
            set(h, CURLOPT_PROXY, proxy.c_str()) && set(h, CURLOPT_NOPROXY, settings.proxy.no_proxy.c_str()) &&
            set(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) && set(h, CURLOPT_HTTPHEADER, headers->get()) &&
            set(h, CURLOPT_HEADERFUNCTION, &on_header) && set(h, CURLOPT_HEADERDATA, &transfer) &&
            set(h, CURLOPT_WRITEFUNCTION, &on_body) && set(h, CURLOPT_WRITEDATA, &transfer);
  if (!ok || !set_method(h, request)) return NoResponse::other;

  const std::optional<CURLcode> performed = perform(*handles, abandon);
  // Given up: no response, even when its status and headers were already in.
  if (!performed) return NoResponse::other;
  const CURLcode code = *performed;
  if (!transfer.headers_done) return code == CURLE_OK ? NoResponse::other : classify(code);

  long status = 0;
  if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status != 0) {
    transfer.response.status = static_cast<int>(status);
  }
  if (transfer.skipped) {
    transfer.response.body_state = BodyState::not_read;
  } else if (transfer.too_large) {
    transfer.response.body_state = BodyState::too_large;
  } else if (code != CURLE_OK) {
    transfer.response.body_state = BodyState::read_failed;
  }
  return std::move(transfer.response);
}

}  // namespace qob::http
