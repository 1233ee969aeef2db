#pragma once
// URL parsing and serialisation by the WHATWG URL Standard, for the schemes this
// program talks to: http and https (ws, wss and ftp come free, as they differ only in
// their default port). "file" and every non-special scheme are refused by the parser
// with a failure that names the scheme; no caller accepts them.
//
// What the parser does, as browsers and Node.js do: strips leading and trailing C0
// controls and spaces, drops tabs and newlines anywhere, reads "\" as "/", resolves
// "." and ".." segments (also written %2e), percent-encodes each component with its
// own set, lower-cases scheme and host, maps host names through IDNA (UTS #46) to
// ASCII, reads every IPv4 form (127.1, 0x7f.1, 017700000001) and IPv6 with "::" and
// an embedded IPv4 tail, and drops a port equal to the scheme's default.
//
// Input must be valid UTF-8: invalid bytes fail instead of being guessed at.
// Failure texts never repeat the input, which may carry a credential.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace qob::url {

// A parsed host of a special URL: never empty, never opaque.
struct Host {
  enum class Kind { domain, ipv4, ipv6 };
  Kind kind = Kind::domain;
  std::string domain;                     // ASCII, lower-case (Kind::domain)
  std::uint32_t ipv4 = 0;                 // Kind::ipv4
  std::array<std::uint16_t, 8> ipv6{};    // Kind::ipv6, pieces in order

  // "example.com", "127.0.0.1", "[::1]".
  std::string serialize() const;
  friend bool operator==(const Host&, const Host&) = default;
};

// Loopback as the parsed host shows it: the domain "localhost", any IPv4 address in
// 127.0.0.0/8, or the IPv6 address ::1. Nothing else: "localhost." is another host,
// and IPv4-mapped forms such as [::ffff:127.0.0.1] do not count, nor does any name
// that a resolver might send to a loopback address.
bool is_loopback_host(const Host& host);

class Url {
 public:
  // Parses `input` as an absolute URL.
  static Result<Url> parse(std::string_view input);
  // Parses `input` as a URL reference resolved against `base` (which is absolute by
  // construction); an absolute `input` ignores the base.
  static Result<Url> parse(std::string_view input, const Url& base);

  // The full serialisation; `exclude_fragment` leaves "#..." off.
  std::string href(bool exclude_fragment = false) const;

  const std::string& scheme() const { return scheme_; }    // "https"
  std::string protocol() const { return scheme_ + ":"; }   // "https:"
  const std::string& username() const { return username_; }  // percent-encoded
  const std::string& password() const { return password_; }  // percent-encoded
  const Host& host_value() const { return host_; }
  std::string hostname() const { return host_.serialize(); }
  // Host and, when there is one, ":" and the port.
  std::string host() const;
  // Null when absent or equal to the scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }
  // The port as text, "" when there is none.
  std::string port_text() const;
  // "/" followed by the segments joined with "/"; never empty.
  std::string pathname() const;
  const std::vector<std::string>& path_segments() const { return path_; }
  // Null means no "?" at all; "" means a bare "?".
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  // "?query" / "#fragment", or "" when null or empty (as the URL API shows them).
  std::string search() const;
  std::string hash() const;
  // "scheme://host[:port]".
  std::string origin() const;

  bool has_credentials() const { return !username_.empty() || !password_.empty(); }
  bool is_loopback() const { return is_loopback_host(host_); }

  // Replaces the query as the URL API's search setter does: a leading "?" is dropped,
  // "" clears the query to null, anything else is percent-encoded as a query.
  void set_search(std::string_view search);
  // Replaces the fragment likewise: "" clears it to null.
  void set_hash(std::string_view hash);

  // The query read as application/x-www-form-urlencoded pairs (none when null).
  std::vector<std::pair<std::string, std::string>> search_params() const;
  // Writes `pairs` as the query in application/x-www-form-urlencoded form, as the
  // URL API's searchParams does: no pairs leave the query null.
  void set_search_params(const std::vector<std::pair<std::string, std::string>>& pairs);

  friend bool operator==(const Url&, const Url&) = default;

 private:
  friend class Parser;
  // Every Url comes out of the parser; there is no blank one to forget to fill.
  Url() = default;

  std::string scheme_;
  std::string username_;
  std::string password_;
  Host host_;
  std::optional<std::uint16_t> port_;
  std::vector<std::string> path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// The scheme (lower-cased) that `input` begins with, read as the parser reads it
// (after its clean-up of controls, spaces, tabs and newlines), also for the schemes
// the parser refuses, such as "file" or "mailto"; none when the input is not valid
// UTF-8 or begins with no scheme.
std::optional<std::string> scheme_of(std::string_view input);

// The default port of a special scheme, or null ("file" and unknown schemes).
std::optional<std::uint16_t> default_port(std::string_view scheme);

// The percent-encode sets of the standard.
enum class EncodeSet {
  c0_control,
  fragment,
  query,
  special_query,
  path,
  userinfo,
  component,
  form_urlencoded,
};

// Percent-encodes every byte in `set` (all bytes >= 0x80 are in every set) as "%"
// and two upper-case hexadecimal digits.
std::string percent_encode(std::string_view bytes, EncodeSet set);
// Decodes every "%" followed by two hexadecimal digits; other "%" stay as they are.
std::string percent_decode(std::string_view text);

// application/x-www-form-urlencoded: letters, digits, "*", "-", ".", "_" stay, a space
// becomes "+", every other byte is percent-encoded; pairs are joined with "&".
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);
// The reverse: "+" is a space, percent-escapes are decoded, and bytes that are not
// UTF-8 become U+FFFD. Empty sequences between "&" are skipped.
std::vector<std::pair<std::string, std::string>> form_urldecode(std::string_view text);

}  // namespace qob::url
