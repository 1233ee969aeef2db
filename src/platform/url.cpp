/*
 * Parses URL text with a special scheme other than "file" into a Url and writes it back out. Input
 * is rejected unless it is UTF-8, has outer C0 controls and spaces stripped and tabs and newlines
 * dropped, then goes through Parser, a state machine that fills the Url's scheme, credentials,
 * host, port, path segments, query and fragment. Each of those parts is percent-encoded with its
 * own byte set. Hosts are percent-decoded, mapped through IDNA (ICU UTS #46), then read as IPv6,
 * IPv4 or a domain. The Url accessors rebuild text from the stored parts, and free functions
 * encode and decode percent and form-urlencoded text.
 */
#include "platform/url.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <memory>

#include <unicode/uidna.h>
#include <unicode/ustring.h>

#include "platform/assert.hpp"
#include "platform/text.hpp"

namespace qob::url {

namespace {

// Outside 0..255, so a read past the end never equals any byte value.
constexpr int kEof = -1;

// ---------------------------------------------------------------------------
// Percent-encode sets, one table of 256 flags each.

using ByteSet = std::array<bool, 256>;

// Works on a copy and is constexpr, so each table below is built at compile time from the one
// before it.
constexpr ByteSet with(ByteSet set, std::string_view bytes) {
  for (char c : bytes) set[static_cast<unsigned char>(c)] = true;
  return set;
}

constexpr ByteSet make_c0_control_set() {
  ByteSet set{};
  // Non-ASCII bytes (above 0x7E, DEL included) count as controls here, so every byte of a
  // multi-byte UTF-8 character is encoded by every set.
  for (int b = 0; b < 256; ++b) set[b] = b <= 0x1F || b > 0x7E;
  return set;
}

constexpr ByteSet kC0Control = make_c0_control_set();
// Each set extends an earlier one, so each holds all bytes of its base: for example '{' is added
// by path and is therefore also in userinfo, component and form_urlencoded.
constexpr ByteSet kFragment = with(kC0Control, " \"<>`");
constexpr ByteSet kQuery = with(kC0Control, " \"#<>");
constexpr ByteSet kSpecialQuery = with(kQuery, "'");
constexpr ByteSet kPath = with(kQuery, "?^`{}");
constexpr ByteSet kUserinfo = with(kPath, "/:;=@[\\]|");
constexpr ByteSet kComponent = with(kUserinfo, "$%&+,");
constexpr ByteSet kFormUrlencoded = with(kComponent, "!'()~");

const ByteSet& byte_set(EncodeSet set) {
  switch (set) {
    case EncodeSet::c0_control: return kC0Control;
    case EncodeSet::fragment: return kFragment;
    case EncodeSet::query: return kQuery;
    case EncodeSet::special_query: return kSpecialQuery;
    case EncodeSet::path: return kPath;
    case EncodeSet::userinfo: return kUserinfo;
    case EncodeSet::component: return kComponent;
    case EncodeSet::form_urlencoded: return kFormUrlencoded;
  }
  // Reached only by a value outside the enumerators.
  return kC0Control;
}

constexpr char kHexUpper[] = "0123456789ABCDEF";

// Upper-case hex: byte 0xE9 becomes "%E9" (0xE9 >> 4 is 14, giving 'E'; 0xE9 & 0xF is 9).
void append_encoded(std::string& out, unsigned char b, const ByteSet& set) {
  if (set[b]) {
    out += '%';
    out += kHexUpper[b >> 4];
    out += kHexUpper[b & 0xF];
  } else {
    out += static_cast<char>(b);
  }
}

void append_encoded(std::string& out, std::string_view bytes, const ByteSet& set) {
  for (char c : bytes) append_encoded(out, static_cast<unsigned char>(c), set);
}

// ---------------------------------------------------------------------------
// Small character classes. The parser reads code units as int so that the end of
// the input (kEof) is no byte; none of these classes holds it.

bool is_ascii_digit(int c) { return c != kEof && text::is_ascii_digit(static_cast<char>(c)); }
// Every call to hex_value in this file comes after a passing hex-digit test, so it never sees a
// non-hex byte.
bool is_ascii_hex_digit(int c) { return c != kEof && text::is_ascii_hex_digit(static_cast<char>(c)); }
using text::ascii_lower;
int hex_value(int c) { return text::hex_digit_value(static_cast<char>(c)); }

// The length of the scheme that `in` begins with (a letter, then letters, digits,
// "+", "-" or ".", up to a ":"), or 0 when it begins with none.
std::size_t scheme_length(std::string_view in) {
  if (in.empty() || !text::is_ascii_alpha(in[0])) return 0;
  for (std::size_t i = 1; i < in.size(); ++i) {
    const char c = in[i];
    if (c == ':') return i;
    if (!text::is_ascii_alphanumeric(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// "%2e" is matched because the path state has already percent-encoded the segment, and '%' is not
// in the path set, so the escape reaches this check as typed.
bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// Tab, LF and CR vanish from a URL wherever they stand.
std::string remove_tab_and_newline(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

// Bytes that are not UTF-8 become U+FFFD, one per maximal ill-formed subpart, as the
// Encoding Standard's decoder does (ICU's substitution follows the same practice).
std::string utf8_decode_lossy(std::string_view bytes) {
  // Valid input is copied as it is; only invalid bytes take the ICU route.
  if (text::is_valid_utf8(bytes)) return std::string(bytes);
  // ICU takes int32_t lengths; above this size the same replacement is done without ICU.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 4)) {
    return text::to_valid_utf8(bytes);
  }
  UErrorCode status = U_ZERO_ERROR;
  // Each input byte yields at most one UTF-16 unit: a 4-byte sequence gives two units and each
  // invalid subpart, at least one byte long, gives one U+FFFD, so bytes.size() units are always
  // enough.
  std::u16string wide(bytes.size(), u'\0');
  int32_t wide_length = 0;
  u_strFromUTF8WithSub(wide.data(), static_cast<int32_t>(wide.size()), &wide_length, bytes.data(),
                       static_cast<int32_t>(bytes.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return text::to_valid_utf8(bytes);
  // A UTF-16 unit becomes at most 3 UTF-8 bytes (a surrogate pair, two units, becomes 4), so three
  // bytes per unit always fit.
  std::string out(static_cast<std::size_t>(wide_length) * 3, '\0');
  int32_t out_length = 0;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_length, wide.data(), wide_length,
              &status);
  if (U_FAILURE(status)) return text::to_valid_utf8(bytes);
  out.resize(static_cast<std::size_t>(out_length));
  return out;
}

// ---------------------------------------------------------------------------
// Hosts.

Failure host_failure(std::string_view what) { return fail("The URL host " + std::string(what)); }

// An IPv4 part in decimal, octal ("0" prefix) or hexadecimal ("0x" prefix). Values are
// kept saturated just above 2^32, which is all the callers' range tests need.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  // An empty part (as in "1..2") is not a number.
  if (input.empty()) return std::nullopt;
  int radix = 10;
  // A single "0" stays decimal; only "0" followed by more digits switches to octal.
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  // "0x" with no digits after it is read as 0.
  if (input.empty()) return 0;
  // Capping at 2^32 + 1 keeps value * 16 + 15 far inside uint64_t, and every caller test (at most
  // 255, below 2^32) treats all larger values alike.
  constexpr std::uint64_t kCap = (std::uint64_t{1} << 32) + 1;
  std::uint64_t value = 0;
  for (char ch : input) {
    int digit;
    if (radix == 16 && is_ascii_hex_digit(ch)) {
      digit = hex_value(ch);
    } else if (radix == 10 && is_ascii_digit(ch)) {
      digit = ch - '0';
    } else if (radix == 8 && ch >= '0' && ch <= '7') {
      digit = ch - '0';
    } else {
      return std::nullopt;
    }
    // For example "0x1ff" gives 0x1F = 31, then 31 * 16 + 15 = 511; a part of twenty nines stops
    // growing at kCap.
    value = std::min(kCap, value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit));
  }
  return value;
}

// Always yields at least one part: "" gives {""} and "a..b." gives {"a", "", "b", ""}, so callers
// may use back().
std::vector<std::string_view> split_on_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// A domain whose last label is a number is read as an IPv4 address (or fails), so
// that "example.0x1" cannot pose as a name.
bool ends_in_a_number(std::string_view domain) {
  std::vector<std::string_view> parts = split_on_dots(domain);
  // One trailing dot is ignored ("1.2.3.4." ends in "4"), but a domain that is only "" is no
  // number.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // An all-digit label counts even when it is no valid number, e.g. "09" (octal with a 9):
  // parse_ipv4 then fails the host instead of letting it pass as a name.
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_ascii_digit(c); })) {
    return true;
  }
  return parse_ipv4_number(last).has_value();
}

Result<std::uint32_t> parse_ipv4(std::string_view input) {
  std::vector<std::string_view> parts = split_on_dots(input);
  // A single trailing dot is allowed, as in ends_in_a_number.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return host_failure("has more than four IPv4 parts.");
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    std::optional<std::uint64_t> n = parse_ipv4_number(part);
    if (!n) return host_failure("is not a valid IPv4 address.");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    // Only the last number may exceed 255; the earlier ones each fill exactly one byte.
    if (numbers[i] > 255) return host_failure("has an IPv4 part above 255.");
  }
  // The last number fills every byte that the earlier ones left: 127.1 is 127.0.0.1.
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  // limit is 2^(8 * (5 - count)): 2^32 for one number, 2^8 for four. Example "127.1": numbers
  // {127, 1}, limit 2^24, result 1 + (127 << 24) = 0x7F000001.
  if (numbers.back() >= limit) return host_failure("is an IPv4 address out of range.");
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

// The IPv4 tail of an IPv6 address, from `p` to the end of `input`: it fills the two
// pieces from `piece_index` on. False when it is not four dotted decimal numbers.
bool parse_ipv4_tail(std::string_view input, std::size_t p, std::array<std::uint16_t, 8>& address,
                     std::size_t& piece_index) {
  // The caller checks piece_index > 6 just before calling.
  QOB_ASSERT(piece_index <= 6);  // the caller leaves room for the tail's two pieces
  auto at = [&](std::size_t i) -> int {
    return i < input.size() ? static_cast<unsigned char>(input[i]) : kEof;
  };
  int numbers_seen = 0;
  while (at(p) != kEof) {
    std::optional<unsigned> ipv4_piece;
    if (numbers_seen > 0) {
      // Numbers after the first must each follow one dot, and there are at most four numbers.
      if (at(p) == '.' && numbers_seen < 4) {
        ++p;
      } else {
        return false;
      }
    }
    if (!is_ascii_digit(at(p))) return false;
    while (is_ascii_digit(at(p))) {
      unsigned number = static_cast<unsigned>(at(p) - '0');
      if (!ipv4_piece) {
        ipv4_piece = number;
      } else if (*ipv4_piece == 0) {
        return false;
      } else {
        ipv4_piece = *ipv4_piece * 10 + number;
      }
      if (*ipv4_piece > 255) return false;
      ++p;
    }
    address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
    ++numbers_seen;
    if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
  }
  // Fewer than four numbers ("1.2.3") also fail.
  return numbers_seen == 4;
}

Result<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  const Failure invalid = host_failure("is not a valid IPv6 address.");
  std::array<std::uint16_t, 8> address{};
  std::size_t piece_index = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int {
    return i < input.size() ? static_cast<unsigned char>(input[i]) : kEof;
  };

  // A leading colon must be part of "::"; the zero run is then placed from piece 1 once the pieces
  // are moved at the end.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return invalid;
    p += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (at(p) != kEof) {
    // A ninth piece fails.
    if (piece_index == 8) return invalid;
    // A colon met here is the second of a "::" (the first was consumed after the previous piece);
    // a second "::" fails.
    if (at(p) == ':') {
      if (compress) return invalid;
      ++p;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // At most four hex digits; a fifth digit is then neither '.', ':' nor the end, and fails.
    while (length < 4 && is_ascii_hex_digit(at(p))) {
      value = value * 0x10 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An IPv4 tail fills the last two pieces.
      if (length == 0) return invalid;
      // The digits just read were the first IPv4 number, so the IPv4 tail re-reads them from the
      // start.
      p -= length;
      if (piece_index > 6) return invalid;
      if (!parse_ipv4_tail(input, p, address, piece_index)) return invalid;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A trailing single colon, as in "1:", fails.
      if (at(p) == kEof) return invalid;
    } else if (at(p) != kEof) {
      return invalid;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  // Pieces written after the "::" are moved to the end, leaving zeros between them and the pieces
  // before it. Example "1::2": address {1, 2, 0, ...}, compress 1, piece_index 2; one swap of
  // address[7] with address[1] gives {1, 0, 0, 0, 0, 0, 0, 2}.
  if (compress) {
    std::size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return invalid;
  }
  return address;
}

bool is_forbidden_domain_byte(unsigned char b) {
  // C0 controls, DEL and the listed ASCII bytes; non-ASCII bytes never reach this test, since IDNA
  // output is ASCII.
  if (b <= 0x1F || b == 0x7F) return true;
  switch (b) {
    case ' ': case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@':
    case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

struct IdnaCloser {
  // Used as the unique_ptr deleter, so the ICU handle is closed on every return from
  // domain_to_ascii.
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// UTS #46 ToASCII with the options the URL Standard asks for: CheckHyphens off,
// CheckBidi and CheckJoiners on, UseSTD3ASCIIRules off, nontransitional processing,
// VerifyDnsLength off (so empty labels and long names pass).
Result<std::string> domain_to_ascii(std::string_view domain) {
  const Failure invalid = host_failure("is not a valid domain name.");
  // "xn--" labels, in any letter case, must go through ICU so that their punycode is decoded and
  // checked.
  bool plain_ascii = std::all_of(domain.begin(), domain.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (plain_ascii) {
    for (std::string_view label : split_on_dots(domain)) {
      if (label.size() >= 4 && iequals(label.substr(0, 4), "xn--")) {
        plain_ascii = false;
        break;
      }
    }
  }
  std::string result;
  if (plain_ascii) {
    // For ASCII without punycode labels, UTS #46 with these options is a lower-casing.
    result = ascii_lowercase(domain);
  } else {
    // Keeps the buffer sizes below, which are passed to ICU as int32_t, inside that type's range.
    if (domain.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 8)) return invalid;
    UErrorCode status = U_ZERO_ERROR;
    // Only these three options are set; the hyphen, STD3 and DNS-length checks stay off by not
    // being asked for.
    std::unique_ptr<UIDNA, IdnaCloser> idna(uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status));
    if (U_FAILURE(status)) return host_failure("could not be mapped (IDNA is unavailable).");
    // The first buffer is a guess; on overflow ICU reports the length it needs, the buffer is
    // resized once, and a second overflow fails at the U_FAILURE test.
    result.assign(domain.size() * 4 + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
      status = U_ZERO_ERROR;
      UIDNAInfo info = UIDNA_INFO_INITIALIZER;
      int32_t length = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()),
                                              result.data(), static_cast<int32_t>(result.size()), &info, &status);
      if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
        result.assign(static_cast<std::size_t>(length), '\0');
        continue;
      }
      if (U_FAILURE(status)) return invalid;
      // These errors belong to CheckHyphens and VerifyDnsLength, which are off.
      std::uint32_t errors = info.errors;
      // Only the checks that are on can fail the host: the bits of the checks that are off are
      // cleared before the test.
      errors &= ~static_cast<std::uint32_t>(UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                            UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                            UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4);
      if (errors != 0) return invalid;
      result.resize(static_cast<std::size_t>(length));
      break;
    }
  }
  // IDNA can map characters to nothing, so a non-empty host can become empty.
  if (result.empty()) return host_failure("is empty after mapping.");
  // Tested after mapping, so a percent-decoded "%2F" (a '/') or any byte IDNA leaves that a host
  // cannot hold fails here.
  if (std::any_of(result.begin(), result.end(),
                  [](char c) { return is_forbidden_domain_byte(static_cast<unsigned char>(c)); })) {
    return host_failure("contains a character that a host name cannot hold.");
  }
  return result;
}

// The host parser for special schemes (hosts are never opaque there).
Result<Host> parse_host(std::string_view input) {
  Host host;
  if (!input.empty() && input.front() == '[') {
    // A lone "[" ends with "[" and fails the first test.
    if (input.back() != ']' || input.size() < 2) return host_failure("has an unclosed IPv6 bracket.");
    Result<std::array<std::uint16_t, 8>> v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return v6.failure();
    host.kind = Host::Kind::ipv6;
    host.ipv6 = *v6;
    return host;
  }
  // Decoded before IDNA, so "%41" becomes "A" and ends up as "a".
  std::string domain = percent_decode(input);
  // Anything that is not UTF-8 would decode to U+FFFD, which IDNA never allows.
  if (!text::is_valid_utf8(domain)) return host_failure("is not valid UTF-8.");
  Result<std::string> ascii = domain_to_ascii(domain);
  if (!ascii) return ascii.failure();
  // Example: "0x7f.1" ends in the number "1" and becomes IPv4 127.0.0.1.
  if (ends_in_a_number(*ascii)) {
    Result<std::uint32_t> v4 = parse_ipv4(*ascii);
    if (!v4) return v4.failure();
    host.kind = Host::Kind::ipv4;
    host.ipv4 = *v4;
    return host;
  }
  host.kind = Host::Kind::domain;
  host.domain = std::move(*ascii);
  return host;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces becomes "::".
  std::size_t best_start = 8, best_length = 1;
  // best_length starts at 1 and must be beaten strictly, so only runs of two or more count, and
  // the first of two equal runs wins.
  for (std::size_t i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  std::string out;
  static constexpr char kHexLower[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      // At 0 nothing has been written, so both colons are needed; elsewhere the previous piece
      // already wrote one. Example {1, 0, 0, 0, 0, 0, 0, 0} gives "1" ":" then ":" for the run, so
      // "1::".
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    std::uint16_t v = a[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned digit = (v >> shift) & 0xF;
      // Leading zero digits are dropped; shift 0 always writes, so a zero piece outside the run
      // prints "0".
      if (digit != 0 || started || shift == 0) {
        out += kHexLower[digit];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// The basic URL parser, restricted to special schemes other than "file".

class Parser {
 public:
  // The input must already be cleaned; base may be null and must stay alive while run() works.
  Parser(std::string input, const Url* base) : in_(std::move(input)), base_(base) {}

  Result<Url> run();

 private:
  // The states of the WHATWG basic URL parser needed for special, non-file schemes.
  enum class State {
    scheme_start,
    no_scheme,
    special_relative_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    port,
    path_start,
    path,
    query,
    fragment,
  };

  // Any index outside the input, including the -1 that the scheme and no-scheme states step back
  // to, reads as kEof.
  int at(std::ptrdiff_t i) const {
    return i >= 0 && static_cast<std::size_t>(i) < in_.size() ? static_cast<unsigned char>(in_[i]) : kEof;
  }
  bool remaining_starts_with(char c) const { return at(p_ + 1) == c; }
  // A no-op on an empty path.
  void shorten_path() {
    if (!url_.path_.empty()) url_.path_.pop_back();
  }
  // Used when a relative input inherits the base's authority.
  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }

  std::string in_;
  const Url* base_;
  Url url_;
  // Collects the text of the part being read (credentials, host, port or path segment) until its
  // delimiter.
  std::string buffer_;
  // Signed because a state may step back to -1 so that position 0 is read again.
  std::ptrdiff_t p_ = 0;
  // Set by the first '@'; later '@'s in the authority are kept as "%40" in the credentials.
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  // After the first ':' in the credentials, the remaining bytes go to the password.
  bool password_token_seen_ = false;
};

Result<Url> Parser::run() {
  State state = State::scheme_start;
  // Every URL this parser yields is special; so is every base it is handed.
  for (;;) {
    // Each pass handles one code unit; a state that sets "--p_" has the next state read that same
    // unit again, because the loop steps forward at the end.
    const int c = at(p_);
    switch (state) {
      case State::scheme_start: {
        // Only ever at the start of the input: this parser takes no state override.
        const std::size_t length = scheme_length(in_);
        // With no scheme the input is relative; p_ goes to -1 so that no_scheme's own step back
        // leaves relative reading from position 0.
        if (length == 0) {
          state = State::no_scheme;
          --p_;
          break;
        }
        std::string scheme = ascii_lowercase(std::string_view(in_).substr(0, length));
        // default_port has a value only for http, https, ws, wss and ftp.
        if (!default_port(scheme)) {
          // "file" and the non-special schemes: nothing in this program reads them.
          return fail("The URL scheme \"" + scheme + "\" is not supported.");
        }
        url_.scheme_ = std::move(scheme);
        p_ = static_cast<std::ptrdiff_t>(length);  // at the ":", which the loop steps over
        // Same scheme as the base: "http:foo" may still resolve against the base.
        if (base_ && base_->scheme_ == url_.scheme_) {
          state = State::special_relative_or_authority;
        } else {
          state = State::special_authority_slashes;
        }
        break;
      }

      case State::no_scheme:
        if (!base_) return fail("The URL is relative, and there is no base URL to resolve it against.");
        state = State::relative;
        --p_;
        break;

      case State::special_relative_or_authority:
        // "//" after a shared scheme starts a new authority; anything else resolves relative to
        // the base.
        if (c == '/' && remaining_starts_with('/')) {
          state = State::special_authority_ignore_slashes;
          ++p_;
        } else {
          state = State::relative;
          --p_;
        }
        break;

      case State::relative:
        url_.scheme_ = base_->scheme_;
        if (c == '/' || c == '\\') {
          state = State::relative_slash;
        } else {
          copy_authority_from_base();
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_ = std::string();
            state = State::query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state = State::fragment;
          } else if (c != kEof) {
            url_.query_.reset();
            shorten_path();
            state = State::path;
            --p_;
          }
        }
        break;

      case State::relative_slash:
        // "//" (or backslashes) starts a new authority; a single slash keeps the base's authority
        // and replaces its path.
        if (c == '/' || c == '\\') {
          state = State::special_authority_ignore_slashes;
        } else {
          copy_authority_from_base();
          state = State::path;
          --p_;
        }
        break;

      case State::special_authority_slashes:
        // Slashes are optional here: "http:example.com" still reads "example.com" as the host.
        if (c == '/' && remaining_starts_with('/')) {
          state = State::special_authority_ignore_slashes;
          ++p_;
        } else {
          state = State::special_authority_ignore_slashes;
          --p_;
        }
        break;

      case State::special_authority_ignore_slashes:
        // Any run of '/' or '\' before the authority is skipped.
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p_;
        }
        break;

      case State::authority:
        if (c == '@') {
          // A later '@' means the earlier one was part of the credentials. Example "a@b@h": the
          // username becomes "a", then "%40b" is appended; '%' is not in the userinfo set, so the
          // result is "a%40b".
          if (at_sign_seen_) buffer_.insert(0, "%40");
          at_sign_seen_ = true;
          for (char b : buffer_) {
            if (b == ':' && !password_token_seen_) {
              password_token_seen_ = true;
              continue;
            }
            append_encoded(password_token_seen_ ? url_.password_ : url_.username_,
                           static_cast<unsigned char>(b), kUserinfo);
          }
          buffer_.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || c == '\\') {
          if (at_sign_seen_ && buffer_.empty()) return fail("The URL has credentials but no host.");
          // Steps back to the first byte of the buffered text, so the host state reads it again.
          // At a '/' at k with buffer "h" (at k - 1), p_ becomes k - 2 and the loop's step brings
          // it to k - 1.
          p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
          buffer_.clear();
          state = State::host;
        } else {
          buffer_ += static_cast<char>(c);
        }
        break;

      case State::host:
        // A ':' inside brackets belongs to an IPv6 address, not to a port.
        if (c == ':' && !inside_brackets_) {
          if (buffer_.empty()) return fail("The URL has no host.");
          Result<Host> host = parse_host(buffer_);
          if (!host) return host.failure();
          url_.host_ = std::move(*host);
          buffer_.clear();
          state = State::port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || c == '\\') {
          // The delimiter is read again by path_start.
          --p_;
          if (buffer_.empty()) return fail("The URL has no host.");
          Result<Host> host = parse_host(buffer_);
          if (!host) return host.failure();
          url_.host_ = std::move(*host);
          buffer_.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets_ = true;
          if (c == ']') inside_brackets_ = false;
          buffer_ += static_cast<char>(c);
        }
        break;

      case State::port:
        if (is_ascii_digit(c)) {
          buffer_ += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || c == '\\') {
          if (!buffer_.empty()) {
            // parse_decimal is given the cap 0xFFFF, so 65536 fails.
            const auto port = text::parse_decimal(buffer_, 0xFFFF);  // the buffer holds digits only
            if (!port) return fail("The URL port is out of range.");
            if (default_port(url_.scheme_) == *port) {
              url_.port_.reset();
            } else {
              url_.port_ = static_cast<std::uint16_t>(*port);
            }
            buffer_.clear();
          }
          state = State::path_start;
          --p_;
        } else {
          return fail("The URL port is not a number.");
        }
        break;

      case State::path_start:
        state = State::path;
        // One leading slash, or backslash, is consumed; any other unit is read again as the first
        // unit of the path.
        if (c != '/' && c != '\\') --p_;
        break;

      case State::path:
        // Backslashes end segments too, as special schemes require.
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          const bool slash = c == '/' || c == '\\';
          // ".." removes the last segment; at the end it also leaves an empty segment, so
          // "/a/b/.." becomes path {"a", ""}, which serializes as "/a/".
          if (is_double_dot(buffer_)) {
            shorten_path();
            if (!slash) url_.path_.emplace_back();
          } else if (is_single_dot(buffer_)) {
            if (!slash) url_.path_.emplace_back();
          } else {
            url_.path_.push_back(std::move(buffer_));
          }
          buffer_.clear();
          if (c == '?') {
            url_.query_ = std::string();
            state = State::query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state = State::fragment;
          }
        } else {
          // Path bytes are encoded as they arrive, which is why "%2e" is compared in its encoded
          // form.
          append_encoded(buffer_, static_cast<unsigned char>(c), kPath);
        }
        break;

      case State::query:
        if (c == '#' || c == kEof) {
          // The query is buffered raw and encoded as a whole with the special-query set, which
          // also encodes '\''.
          append_encoded(*url_.query_, buffer_, kSpecialQuery);
          buffer_.clear();
          if (c == '#') {
            url_.fragment_ = std::string();
            state = State::fragment;
          }
        } else {
          buffer_ += static_cast<char>(c);
        }
        break;

      case State::fragment:
        // Fragment bytes are encoded one at a time; the kEof pass adds nothing.
        if (c != kEof) append_encoded(*url_.fragment_, static_cast<unsigned char>(c), kFragment);
        break;
    }
    // The last pass is the one that handles kEof at p_ == size.
    if (p_ >= static_cast<std::ptrdiff_t>(in_.size())) break;
    ++p_;
  }
  return std::move(url_);
}

namespace {

// The input as the parser reads it: leading and trailing C0 controls and spaces
// stripped, tabs and newlines dropped anywhere.
std::string cleaned_input(std::string_view input) {
  // Bytes up to 0x20 include every C0 control and the space.
  auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!input.empty() && c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && c0_or_space(input.back())) input.remove_suffix(1);
  return remove_tab_and_newline(input);
}

Result<Url> parse_with(std::string_view input, const Url* base) {
  // Invalid UTF-8 fails the whole parse; it is not replaced.
  if (!text::is_valid_utf8(input)) return fail("The URL is not valid UTF-8.");
  return Parser(cleaned_input(input), base).run();
}

}  // namespace

// ---------------------------------------------------------------------------
// Url.

Result<Url> Url::parse(std::string_view input) { return parse_with(input, nullptr); }

// base is read only during parsing.
Result<Url> Url::parse(std::string_view input, const Url& base) { return parse_with(input, &base); }

std::string Url::host() const {
  // The port is added only when it is not the scheme's default, which the parser never stores.
  std::string out = host_.serialize();
  if (port_) out += ":" + std::to_string(*port_);
  return out;
}

std::string Url::port_text() const { return port_ ? std::to_string(*port_) : std::string(); }

std::string Url::pathname() const {
  std::string out;
  for (const std::string& segment : path_) {
    out += '/';
    out += segment;
  }
  // The parser always leaves a special URL at least one (possibly empty) segment.
  if (out.empty()) out = "/";
  return out;
}

// A present but empty query gives "" here, while href still writes "?" for it; hash works the same
// way.
std::string Url::search() const {
  return query_ && !query_->empty() ? "?" + *query_ : std::string();
}

std::string Url::hash() const {
  return fragment_ && !fragment_->empty() ? "#" + *fragment_ : std::string();
}

// Scheme, host and any non-default port; credentials and path are left out.
std::string Url::origin() const { return scheme_ + "://" + host(); }

std::string Url::href(bool exclude_fragment) const {
  std::string out = scheme_ + "://";
  if (has_credentials()) {
    out += username_;
    // ":" is written only for a non-empty password.
    if (!password_.empty()) out += ":" + password_;
    out += '@';
  }
  out += host();
  out += pathname();
  if (query_) out += "?" + *query_;
  if (!exclude_fragment && fragment_) out += "#" + *fragment_;
  return out;
}

void Url::set_search(std::string_view search) {
  // An empty string removes the query, while "?" alone leaves an empty one.
  if (search.empty()) {
    query_.reset();
    return;
  }
  if (search.front() == '?') search.remove_prefix(1);
  query_ = std::string();
  // Tabs and newlines are dropped before encoding, as in parsing.
  append_encoded(*query_, remove_tab_and_newline(search), kSpecialQuery);
}

void Url::set_hash(std::string_view hash) {
  if (hash.empty()) {
    fragment_.reset();
    return;
  }
  if (hash.front() == '#') hash.remove_prefix(1);
  fragment_ = std::string();
  append_encoded(*fragment_, remove_tab_and_newline(hash), kFragment);
}

std::vector<std::pair<std::string, std::string>> Url::search_params() const {
  // With no query the list is empty.
  return query_ ? form_urldecode(*query_) : std::vector<std::pair<std::string, std::string>>{};
}

void Url::set_search_params(const std::vector<std::pair<std::string, std::string>>& pairs) {
  // An empty list removes the query instead of leaving an empty "?".
  std::string serialized = form_urlencode(pairs);
  if (serialized.empty()) {
    query_.reset();
  } else {
    query_ = std::move(serialized);
  }
}

// ---------------------------------------------------------------------------
// Free functions.

std::string Host::serialize() const {
  switch (kind) {
    case Kind::domain:
      return domain;
    case Kind::ipv4:
      // Dotted decimal, most significant byte first.
      return std::to_string(ipv4 >> 24) + "." + std::to_string((ipv4 >> 16) & 0xFF) + "." +
             std::to_string((ipv4 >> 8) & 0xFF) + "." + std::to_string(ipv4 & 0xFF);
    case Kind::ipv6:
      return "[" + serialize_ipv6(ipv6) + "]";
  }
  return domain;
}

bool is_loopback_host(const Host& host) {
  switch (host.kind) {
    case Host::Kind::domain:
      // An exact match is enough, because domains come out of parsing lower-cased.
      return host.domain == "localhost";
    case Host::Kind::ipv4:
      return (host.ipv4 >> 24) == 127;
    case Host::Kind::ipv6:
      return host.ipv6 == std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1};
  }
  return false;
}

std::optional<std::string> scheme_of(std::string_view input) {
  if (!text::is_valid_utf8(input)) return std::nullopt;
  const std::string cleaned = cleaned_input(input);
  const std::size_t length = scheme_length(cleaned);
  if (length == 0) return std::nullopt;
  return ascii_lowercase(std::string_view(cleaned).substr(0, length));
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::string percent_encode(std::string_view bytes, EncodeSet set) {
  std::string out;
  out.reserve(bytes.size());
  append_encoded(out, bytes, byte_set(set));
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' not followed by two hex digits is kept as is: "%4" and "%zz" stay literal.
    if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex_digit(text[i + 1]) &&
        is_ascii_hex_digit(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Pairs are written as "name=value" joined by '&'; a space becomes '+', while '+' itself is
// encoded, so {("a b", "c&d")} gives "a+b=c%26d".
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  auto encode = [&](std::string_view s) {
    for (char c : s) {
      if (c == ' ') {
        out += '+';
      } else {
        append_encoded(out, static_cast<unsigned char>(c), kFormUrlencoded);
      }
    }
  };
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) out += '&';
    encode(pairs[i].first);
    out += '=';
    encode(pairs[i].second);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> form_urldecode(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  auto decode = [](std::string_view s) {
    // '+' becomes a space before percent-decoding, so "%2B" still decodes to '+'.
    std::string plus_as_space(s);
    std::replace(plus_as_space.begin(), plus_as_space.end(), '+', ' ');
    return utf8_decode_lossy(percent_decode(plus_as_space));
  };
  std::size_t start = 0;
  // "<=" lets the last sequence, after the final '&', be read; empty sequences, as in "a&&b", are
  // skipped.
  while (start <= text.size()) {
    std::size_t amp = text.find('&', start);
    if (amp == std::string_view::npos) amp = text.size();
    std::string_view sequence = text.substr(start, amp - start);
    if (!sequence.empty()) {
      std::size_t eq = sequence.find('=');
      std::string_view name = sequence.substr(0, eq);
      // A sequence without '=' has an empty value: "a=1&b" gives ("a", "1") and ("b", "").
      std::string_view value = eq == std::string_view::npos ? std::string_view() : sequence.substr(eq + 1);
      pairs.emplace_back(decode(name), decode(value));
    }
    start = amp + 1;
  }
  return pairs;
}

}  // namespace qob::url
