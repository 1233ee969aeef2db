#include "platform/url.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace qob::url {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;
using namespace std::string_view_literals;

// A parse that must succeed; the serialisation must also read back as itself.
struct HrefCase {
  std::string_view input;
  std::string_view href;
};

void expect_href(const HrefCase& c, const Url* base = nullptr) {
  SCOPED_TRACE(::testing::Message() << "input: " << ::testing::PrintToString(std::string(c.input)));
  Result<Url> url = base ? Url::parse(c.input, *base) : Url::parse(c.input);
  ASSERT_TRUE(url.ok()) << url.error();
  EXPECT_EQ(url->href(), c.href);
  Result<Url> again = Url::parse(url->href());
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->href(), url->href());
  EXPECT_EQ(*again, *url);
}

TEST(UrlParse, NormalisesSchemeHostPortAndWhitespace) {
  const HrefCase cases[] = {
      {"HTTPS://JOBS.Example.COM/job/123", "https://jobs.example.com/job/123"},
      {"HtTp://Example.com", "http://example.com/"},
      {"https://example.com:443/", "https://example.com/"},
      {"https://example.com:0443/x", "https://example.com/x"},
      {"https://example.com:000000000000000443", "https://example.com/"},
      {"http://example.com:443/", "http://example.com:443/"},
      {"https://example.com:80/", "https://example.com:80/"},
      {"https://example.com:65535/", "https://example.com:65535/"},
      {"https://example.com:0/", "https://example.com:0/"},
      {"https://example.com:/", "https://example.com/"},
      {"wss://example.com:443/chat", "wss://example.com/chat"},
      {"ftp://example.com:21/f", "ftp://example.com/f"},
      {"  https://example.com/jobs \x01", "https://example.com/jobs"},
      {"\0\x1f https://example.com/"sv, "https://example.com/"},
      {"\thttps://exa\tmple.com/jo\nbs?q=a\rb#fr\tag\n", "https://example.com/jobs?q=ab#frag"},
      {"ht\ttps://example.com:4\t43/", "https://example.com/"},
      // Only C0 controls and space are stripped: U+00A0 at the end is path text.
      {"https://example.com/x\xC2\xA0", "https://example.com/x%C2%A0"},
  };
  for (const HrefCase& c : cases) expect_href(c);
}

TEST(UrlParse, ReadsBackslashesAndMissingSlashesAsSlashes) {
  const HrefCase cases[] = {
      {"https:\\\\example.com\\jobs\\123", "https://example.com/jobs/123"},
      {"https:/example.com/x", "https://example.com/x"},
      {"https:example.com/x", "https://example.com/x"},
      {"https:///\\example.com/x", "https://example.com/x"},
      // Backslashes in the query and fragment are data.
      {"https://example.com\\a\\b?c\\d#e\\f", "https://example.com/a/b?c\\d#e\\f"},
  };
  for (const HrefCase& c : cases) expect_href(c);
}

TEST(UrlParse, ResolvesDotSegmentsIncludingEncodedDots) {
  const HrefCase cases[] = {
      {"https://example.com/./jobs", "https://example.com/jobs"},
      {"https://example.com/a/../jobs", "https://example.com/jobs"},
      {"https://example.com/a/%2e%2E/jobs", "https://example.com/jobs"},
      {"https://example.com/a/%2E/jobs", "https://example.com/a/jobs"},
      {"https://example.com/a/.%2e/b/%2e./c", "https://example.com/c"},
      {"https://example.com/../../..", "https://example.com/"},
      {"https://example.com/a/..", "https://example.com/"},
      {"https://example.com/a/.", "https://example.com/a/"},
      {"https://example.com/a/..?q#f", "https://example.com/?q#f"},
      {"https://example.com/a\\..\\b", "https://example.com/b"},
      // Not dot segments: more dots, or an encoded slash that stays a byte of the segment.
      {"https://example.com/a/.../.b/b./..b", "https://example.com/a/.../.b/b./..b"},
      {"https://example.com/a/%2e%2e%2f/b", "https://example.com/a/%2e%2e%2f/b"},
  };
  for (const HrefCase& c : cases) expect_href(c);
}

TEST(UrlParse, PercentEncodesEachComponentWithItsOwnSet) {
  const HrefCase cases[] = {
      {"https://example.com/ \"<>`{}^|'[]!$&()*+,;=:@~", "https://example.com/%20%22%3C%3E%60%7B%7D%5E|'[]!$&()*+,;=:@~"},
      // The special-query set adds "'" to the query set; "{}^|`" stay.
      {"https://example.com/p?q= \"<>`{}^|'[]", "https://example.com/p?q=%20%22%3C%3E`{}^|%27[]"},
      {"https://example.com/p#f \"<>`{}^|'#?", "https://example.com/p#f%20%22%3C%3E%60{}^|'#?"},
      // Existing escapes and stray "%" pass untouched.
      {"https://example.com/%zz%2f%2F%%41", "https://example.com/%zz%2f%2F%%41"},
      {"https://example.com/\xC3\xA9?\xC3\xA9#\xC3\xA9", "https://example.com/%C3%A9?%C3%A9#%C3%A9"},
      {"https://example.com/a\x7F" "b", "https://example.com/a%7Fb"},
      {"https://example.com/a?b?c#d#e", "https://example.com/a?b?c#d#e"},
      {"https://example.com/?#", "https://example.com/?#"},
  };
  for (const HrefCase& c : cases) expect_href(c);
}

TEST(UrlParse, SplitsAndEncodesCredentials) {
  const HrefCase cases[] = {
      {"https://user:pass@example.com/", "https://user:pass@example.com/"},
      {"https://:pass@example.com/", "https://:pass@example.com/"},
      {"https://@example.com/", "https://example.com/"},
      {"https://:@example.com/", "https://example.com/"},
      {"https://a@b@example.com/", "https://a%40b@example.com/"},
      {"https://a:b:c@example.com/", "https://a:b%3Ac@example.com/"},
      {"https://us er:p@ss;w=rd@example.com/", "https://us%20er:p%40ss%3Bw%3Drd@example.com/"},
      // A "/" ends the authority: what follows it is path, not userinfo.
      {"https://a/b@c.example.com/", "https://a/b@c.example.com/"},
  };
  for (const HrefCase& c : cases) expect_href(c);
}

TEST(UrlParse, MapsDomainsThroughIdna) {
  const HrefCase cases[] = {
      // Full-width letters and the full-width and ideographic full stops.
      {"https://\xEF\xBD\x85\xEF\xBD\x98\xEF\xBD\x81\xEF\xBD\x8D\xEF\xBD\x90\xEF\xBD\x8C\xEF\xBD\x85\xEF\xBC\x8E"
       "\xEF\xBD\x83\xEF\xBD\x8F\xEF\xBD\x8D/jobs",
       "https://example.com/jobs"},
      {"https://EXAMPLE\xE3\x80\x82" "com/", "https://example.com/"},
      {"https://ex%61mple.com/", "https://example.com/"},
      {"https://%45XAMPLE.com/", "https://example.com/"},
      {"https://b\xC3\xBC" "cher.example/", "https://xn--bcher-kva.example/"},
      {"https://B\xC3\x9C" "CHER.example/", "https://xn--bcher-kva.example/"},
      {"https://b%C3%BCcher.example/", "https://xn--bcher-kva.example/"},
      {"https://XN--BCHER-KVA.example/", "https://xn--bcher-kva.example/"},
      {"https://%F0%9F%92%A9.example/", "https://xn--ls8h.example/"},
      // Nontransitional: sharp s is kept, not mapped to "ss".
      {"https://fa\xC3\x9F.de/", "https://xn--fa-hia.de/"},
      // A soft hyphen is mapped to nothing.
      {"https://a\xC2\xAD" "b.example/", "https://ab.example/"},
      // No DNS length or hyphen checks; empty labels and a final dot stay.
      {"https://example.com./", "https://example.com./"},
      {"https://a..b/", "https://a..b/"},
      {"https://-a-.example/", "https://-a-.example/"},
      {"https://a_b.example/", "https://a_b.example/"},
  };
  for (const HrefCase& c : cases) expect_href(c);
}

TEST(UrlParse, ReadsEveryIpv4Form) {
  const HrefCase cases[] = {
      {"http://127.1/", "http://127.0.0.1/"},
      {"http://127.0.1/", "http://127.0.0.1/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://0177.0.0.1/", "http://127.0.0.1/"},
      {"http://017700000001/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://0x7F000001/", "http://127.0.0.1/"},
      {"http://127.0.0.1./", "http://127.0.0.1/"},
      {"http://1.16777215/", "http://1.255.255.255/"},
      {"http://4294967295/", "http://255.255.255.255/"},
      {"http://0x/", "http://0.0.0.0/"},
      {"http://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.1/", "http://127.0.0.1/"},
      {"http://%31%32%37.1/", "http://127.0.0.1/"},
      {"http://00000000000000000000000000000000127.1/", "http://87.0.0.1/"},  // octal 0127
      {"http://0x0000000000000000000000000000007f.1/", "http://127.0.0.1/"},
      // A last label that is not a number leaves a domain.
      {"http://1.foo/", "http://1.foo/"},
      {"http://foo.09a/", "http://foo.09a/"},
      {"http://127.0.0.1../", "http://127.0.0.1../"},  // an empty last label: a domain
  };
  for (const HrefCase& c : cases) expect_href(c);
}

TEST(UrlParse, ReadsIpv6WithCompressionAndIpv4Tail) {
  const HrefCase cases[] = {
      {"http://[::1]:8787/x", "http://[::1]:8787/x"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"http://[::]/", "http://[::]/"},
      {"http://[1::]/", "http://[1::]/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},  // the longer run
      {"http://[1:0:0:2:0:0:3:4]/", "http://[1::2:0:0:3:4]/"},  // the first of equal runs
      {"http://[1:0::0:1]/", "http://[1::1]/"},
      {"http://[1:2:0:4:5:6:7:8]/", "http://[1:2:0:4:5:6:7:8]/"},  // one zero is not compressed
      {"http://[ABCD:EF01::]/", "http://[abcd:ef01::]/"},
      {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/"},
      {"http://[1:2:3:4:5:6:1.2.3.4]/", "http://[1:2:3:4:5:6:102:304]/"},
      {"https://[::1]:443/", "https://[::1]/"},
  };
  for (const HrefCase& c : cases) expect_href(c);
}

TEST(UrlParse, RefusesWhatTheStandardRefuses) {
  struct Case {
    std::string_view input;
    std::string_view error;
  };
  const Case cases[] = {
      {"https://example.com:65536/", "port is out of range"},
      {"https://example.com:99999999999999999999/", "port is out of range"},
      {"https://example.com:8a/", "port is not a number"},
      {"https://example.com:-1/", "port is not a number"},
      {"https://example.com: 443/", "port is not a number"},
      {"https:///", "has no host"},
      {"https://", "has no host"},
      {"https:", "has no host"},
      {"https://:443/", "has no host"},
      {"https://user@/x", "credentials but no host"},
      {"https://user:pass@", "credentials but no host"},
      {"https://exa mple.com/", "cannot hold"},
      {"https://exa%mple.com/", "cannot hold"},
      {"https://exa%25mple.com/", "cannot hold"},
      {"https://exa%00mple.com/", "cannot hold"},
      {"https://exa%2Fmple.com/", "cannot hold"},
      {"https://exa^mple.com/", "cannot hold"},
      {"https://exa|mple.com/", "cannot hold"},
      {"https://exa<mple.com/", "cannot hold"},
      {"https://exa[mple.com/", "cannot hold"},
      {"https://%C2%AD/", "empty after mapping"},
      {"https://xn--/", "not a valid domain name"},
      {"https://xn--a.example/", "not a valid domain name"},
      {"https://%80.example/", "not valid UTF-8"},
      {"https://\xEF\xBF\xBD.example/", "not a valid domain name"},
      {"https://a\xD8\xA7.example/", "not a valid domain name"},      // CheckBidi
      {"https://a\xE2\x80\x8D" "b.example/", "not a valid domain name"},  // CheckJoiners
      {"http://1.2.3.4.5/", "more than four IPv4 parts"},
      {"http://256.0.0.1/", "above 255"},
      {"http://1.2.3.256/", "out of range"},
      {"http://1.16777216/", "out of range"},
      {"http://4294967296/", "out of range"},
      {"http://09/", "not a valid IPv4 address"},
      {"http://foo.09/", "not a valid IPv4 address"},
      {"http://foo.0x/", "IPv4"},
      {"http://foo.0x4/", "not a valid IPv4 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "not a valid IPv6 address"},
      {"http://[1::2::3]/", "not a valid IPv6 address"},
      {"http://[:1]/", "not a valid IPv6 address"},
      {"http://[1:]/", "not a valid IPv6 address"},
      {"http://[12345::]/", "not a valid IPv6 address"},
      {"http://[::1.2.3]/", "not a valid IPv6 address"},
      {"http://[::01.2.3.4]/", "not a valid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:1.2.3.4]/", "not a valid IPv6 address"},
      {"http://[::1%25eth0]/", "not a valid IPv6 address"},
      {"http://[]/", "not a valid IPv6 address"},
      {"http://[::1/", "unclosed IPv6 bracket"},
      {"http://[::1]x/", "unclosed IPv6 bracket"},
      {"example.com/jobs", "no base URL"},
      {"", "no base URL"},
      {"://example.com/", "no base URL"},
      {"file:///etc/passwd", "scheme \"file\" is not supported"},
      {"mailto:someone@example.com", "scheme \"mailto\" is not supported"},
      {"javascript:alert(1)", "scheme \"javascript\" is not supported"},
      {"https://example.com/\xC3", "not valid UTF-8"},
  };
  for (const Case& c : cases) {
    Result<Url> url = Url::parse(c.input);
    ASSERT_FALSE(url.ok()) << ::testing::PrintToString(std::string(c.input)) << " gave " << url->href();
    EXPECT_NE(url.error().find(c.error), std::string::npos)
        << ::testing::PrintToString(std::string(c.input)) << ": " << url.error();
  }
}

TEST(UrlScheme, IsReadAsTheParserReadsItAlsoWhereItRefusesTheScheme) {
  struct Case {
    std::string_view input;
    std::optional<std::string> scheme;
  };
  const Case cases[] = {
      {"HTTPS://example.com/", "https"},
      {"\x01 \tMail\nTo:someone@example.com", "mailto"},  // the parser's clean-up first
      {"file:///etc/passwd", "file"},
      {"a1+-.b:x", "a1+-.b"},
      {"javascript:", "javascript"},
      {"example.com/jobs", std::nullopt},     // no ":"
      {"1http://example.com/", std::nullopt},  // must begin with a letter
      {"ht tp://example.com/", std::nullopt},  // a space is no tab or newline
      {"h_t://example.com/", std::nullopt},
      {"://example.com/", std::nullopt},
      {"", std::nullopt},
      {"fil\xC3:", std::nullopt},  // not UTF-8
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scheme_of(c.input), c.scheme) << ::testing::PrintToString(std::string(c.input));
  }
}

TEST(UrlParse, FailureTextsNeverRepeatTheInput) {
  for (std::string_view input : {"https://user:s3cret@exa mple.com/", "https://user:s3cret@example.com:99999/"}) {
    Result<Url> url = Url::parse(input);
    ASSERT_FALSE(url.ok());
    EXPECT_EQ(url.error().find("s3cret"), std::string::npos) << url.error();
  }
}

TEST(UrlResolve, JoinsReferencesUnderABase) {
  struct Case {
    std::string_view base;
    std::string_view input;
    std::string_view href;
  };
  const Case cases[] = {
      {"https://svc.example.com/api/", "v1/quota", "https://svc.example.com/api/v1/quota"},
      {"https://svc.example.com/api/", "v1/scans/a b?x=1#f", "https://svc.example.com/api/v1/scans/a%20b?x=1#f"},
      {"https://svc.example.com/api/", "/v1/quota", "https://svc.example.com/v1/quota"},
      {"https://svc.example.com/api/", "../v1/quota", "https://svc.example.com/v1/quota"},
      {"https://svc.example.com/api/", "../../../v1", "https://svc.example.com/v1"},
      {"https://svc.example.com/api/", "..", "https://svc.example.com/"},
      {"https://svc.example.com/api/", "  v1/\tquota  ", "https://svc.example.com/api/v1/quota"},
      {"https://svc.example.com/api/", "//other.example/x", "https://other.example/x"},
      {"https://svc.example.com/api/", "\\\\other.example\\x", "https://other.example/x"},
      {"https://svc.example.com/api/", "https:v1", "https://svc.example.com/api/v1"},
      {"https://svc.example.com/api/", "http:v1", "http://v1/"},
      // Without a final "/", the last segment of the base is replaced.
      {"https://svc.example.com/api", "healthz", "https://svc.example.com/healthz"},
      {"http://localhost:8787/", "healthz", "http://localhost:8787/healthz"},
      // Query and fragment of the base: a path drops both, "?" keeps the path, "" keeps the query.
      {"https://svc.example.com/api/?q#f", "v1", "https://svc.example.com/api/v1"},
      {"https://svc.example.com/api/?q#f", "?", "https://svc.example.com/api/?"},
      {"https://svc.example.com/api/?q#f", "#g", "https://svc.example.com/api/?q#g"},
      {"https://svc.example.com/api/?q#f", "", "https://svc.example.com/api/?q"},
      {"https://u:p@svc.example.com:8443/a/b", "x", "https://u:p@svc.example.com:8443/a/x"},
      {"https://u:p@svc.example.com:8443/a/b", "//h", "https://h/"},
  };
  for (const Case& c : cases) {
    Result<Url> base = Url::parse(c.base);
    ASSERT_TRUE(base.ok()) << base.error();
    expect_href({c.input, c.href}, &*base);
  }

  Result<Url> base = Url::parse("https://svc.example.com/api/");
  ASSERT_TRUE(base.ok());
  for (std::string_view absolute : {"mailto:x@example.com", "file:///etc/passwd", "a:b"}) {
    EXPECT_FALSE(Url::parse(absolute, *base).ok()) << absolute;
  }
}

TEST(UrlAccessors, ShowEachComponent) {
  Result<Url> url = Url::parse("HTTPS://us%20er:pa:ss@Example.COM:8443/a/./b/../c%2Fd?x=1&y=%20#frag");
  ASSERT_TRUE(url.ok()) << url.error();
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->protocol(), "https:");
  EXPECT_EQ(url->username(), "us%20er");
  EXPECT_EQ(url->password(), "pa%3Ass");
  EXPECT_TRUE(url->has_credentials());
  EXPECT_EQ(url->host(), "example.com:8443");
  EXPECT_EQ(url->hostname(), "example.com");
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->port_text(), "8443");
  EXPECT_EQ(url->pathname(), "/a/c%2Fd");
  EXPECT_EQ(url->path_segments(), (std::vector<std::string>{"a", "c%2Fd"}));
  EXPECT_EQ(url->query(), "x=1&y=%20");
  EXPECT_EQ(url->search(), "?x=1&y=%20");
  EXPECT_EQ(url->fragment(), "frag");
  EXPECT_EQ(url->hash(), "#frag");
  EXPECT_EQ(url->origin(), "https://example.com:8443");
  EXPECT_EQ(url->href(true), "https://us%20er:pa%3Ass@example.com:8443/a/c%2Fd?x=1&y=%20");
  EXPECT_EQ(url->host_value().kind, Host::Kind::domain);
}

TEST(UrlAccessors, TellAnEmptyQueryOrFragmentFromNone) {
  struct Case {
    std::string_view input;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
  };
  const Case cases[] = {
      {"https://example.com", std::nullopt, std::nullopt},
      {"https://example.com/?", "", std::nullopt},
      {"https://example.com/#", std::nullopt, ""},
      {"https://example.com/?#", "", ""},
  };
  for (const Case& c : cases) {
    Result<Url> url = Url::parse(c.input);
    ASSERT_TRUE(url.ok()) << url.error();
    EXPECT_EQ(url->query(), c.query) << c.input;
    EXPECT_EQ(url->fragment(), c.fragment) << c.input;
    EXPECT_EQ(url->search(), "") << c.input;
    EXPECT_EQ(url->hash(), "") << c.input;
    EXPECT_FALSE(url->port().has_value());
    EXPECT_EQ(url->pathname(), "/");
  }
}

TEST(UrlHost, KeepsTheParsedAddress) {
  Result<Url> v4 = Url::parse("http://0x7f.1/");
  ASSERT_TRUE(v4.ok());
  EXPECT_EQ(v4->host_value().kind, Host::Kind::ipv4);
  EXPECT_EQ(v4->host_value().ipv4, 0x7F000001u);

  Result<Url> v6 = Url::parse("http://[2001:db8::8:800:200c:417a]/");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->host_value().kind, Host::Kind::ipv6);
  EXPECT_EQ(v6->host_value().ipv6,
            (std::array<std::uint16_t, 8>{0x2001, 0xdb8, 0, 0, 0x8, 0x800, 0x200c, 0x417a}));
  EXPECT_EQ(v6->hostname(), "[2001:db8::8:800:200c:417a]");
}

TEST(UrlHost, LoopbackIsDecidedOnTheParsedHost) {
  struct Case {
    std::string_view input;
    bool loopback;
  };
  const Case cases[] = {
      {"http://localhost:8787", true},
      {"http://LOCALHOST/", true},
      {"http://%6Cocalhost/", true},
      {"http://\xEF\xBD\x8C\xEF\xBD\x8F\xEF\xBD\x83\xEF\xBD\x81\xEF\xBD\x8C\xEF\xBD\x88\xEF\xBD\x8F\xEF\xBD\x93"
       "\xEF\xBD\x94/",
       true},
      {"http://127.0.0.1/", true},
      {"http://127.0.0.2/x", true},
      {"http://127.255.255.255/", true},
      {"http://127.1/", true},
      {"http://0x7f.0x0.0x0.0x2/", true},
      {"http://2130706433/", true},
      {"http://[::1]/", true},
      {"http://[0:0:0:0:0:0:0:1]/", true},
      {"http://localhost./", false},
      {"http://127.0.0.1../", false},
      {"http://sub.localhost/", false},
      {"http://localhost.localdomain/", false},
      {"http://126.255.255.255/", false},
      {"http://128.0.0.1/", false},
      {"http://0/", false},
      {"http://[::ffff:127.0.0.1]/", false},
      {"http://[::127.0.0.1]/", false},
      {"http://[::]/", false},
      {"http://[::2]/", false},
      {"http://[1::1]/", false},
      {"https://example.com/", false},
  };
  for (const Case& c : cases) {
    Result<Url> url = Url::parse(c.input);
    ASSERT_TRUE(url.ok()) << c.input << ": " << url.error();
    EXPECT_EQ(url->is_loopback(), c.loopback) << c.input;
    EXPECT_EQ(is_loopback_host(url->host_value()), c.loopback) << c.input;
  }
}

TEST(UrlQuery, SettersEncodeLikeTheUrlApi) {
  Result<Url> parsed = Url::parse("https://example.com/jobs?old=1#top");
  ASSERT_TRUE(parsed.ok());
  Url url = *parsed;

  url.set_search("?a b'#\t<c>");
  EXPECT_EQ(url.href(), "https://example.com/jobs?a%20b%27%23%3Cc%3E#top");
  url.set_search("?");
  EXPECT_EQ(url.query(), "");
  url.set_search("");
  EXPECT_FALSE(url.query().has_value());

  url.set_hash("#x y`");
  EXPECT_EQ(url.href(), "https://example.com/jobs#x%20y%60");
  url.set_hash("");
  EXPECT_FALSE(url.fragment().has_value());
  EXPECT_EQ(url.href(), "https://example.com/jobs");
}

TEST(UrlQuery, SearchParamsRoundTripThroughTheQuery) {
  Result<Url> parsed = Url::parse("https://jobs.example.com/jobs");
  ASSERT_TRUE(parsed.ok());
  Url url = *parsed;
  const Pairs pairs = {{"keywords", "data analyst"}, {"where", "Melbourne VIC"}, {"worktype", "245,243"}};
  url.set_search_params(pairs);
  EXPECT_EQ(url.href(),
            "https://jobs.example.com/jobs?keywords=data+analyst&where=Melbourne+VIC&worktype=245%2C243");
  EXPECT_EQ(url.search_params(), pairs);

  // Adding a pair keeps the earlier ones, and the result parses back to itself.
  Pairs more = url.search_params();
  more.emplace_back("page", "2");
  url.set_search_params(more);
  Result<Url> again = Url::parse(url.href());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->href(), url.href());
  EXPECT_EQ(again->search_params(), more);

  url.set_search_params({});
  EXPECT_FALSE(url.query().has_value());
  EXPECT_TRUE(url.search_params().empty());
}

TEST(FormUrlencoded, SerialisesEveryByteClass) {
  struct Case {
    Pairs pairs;
    std::string_view text;
  };
  const Case cases[] = {
      {{{"k", "*-._ azAZ09"}}, "k=*-._+azAZ09"},
      {{{"k", "!\"#$%&'()+,/:;<=>?@[\\]^`{|}~"}},
       "k=%21%22%23%24%25%26%27%28%29%2B%2C%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E%60%7B%7C%7D%7E"},
      {{{"k", "\xC3\xA9\xE2\x82\xAC"}}, "k=%C3%A9%E2%82%AC"},
      {{{"k", std::string("\t\n\r\0\x7F", 5)}}, "k=%09%0A%0D%00%7F"},
      {{{"", ""}, {"a=b", "c&d"}}, "=&a%3Db=c%26d"},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(form_urlencode(c.pairs), c.text);
}

TEST(FormUrlencoded, ParsesPlusEscapesAndBrokenUtf8) {
  struct Case {
    std::string_view text;
    Pairs pairs;
  };
  const Case cases[] = {
      {"keywords=data+analyst&where=Melbourne%20VIC", {{"keywords", "data analyst"}, {"where", "Melbourne VIC"}}},
      {"a&&b=&=c&d==e&", {{"a", ""}, {"b", ""}, {"", "c"}, {"d", "=e"}}},
      {"+%2B+=%26", {{" + ", "&"}}},
      {"%zz=%4&%C3%A9=%c3%a9", {{"%zz", "%4"}, {"\xC3\xA9", "\xC3\xA9"}}},
      // One U+FFFD for each maximal ill-formed subsequence, as browsers decode.
      {"%E2%82=%F0%80%80x", {{"\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx"}}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(form_urldecode(c.text), c.pairs) << c.text;
}

TEST(PercentEncoding, SetsNestAsTheStandardDefinesThem) {
  // The printable ASCII characters that each set encodes, beyond C0 controls and
  // bytes above 0x7E (which every set encodes).
  struct Case {
    EncodeSet set;
    std::string_view encoded;
  };
  const Case cases[] = {
      {EncodeSet::c0_control, ""},
      {EncodeSet::fragment, " \"<>`"},
      {EncodeSet::query, " \"#<>"},
      {EncodeSet::special_query, " \"#'<>"},
      {EncodeSet::path, " \"#<>?^`{}"},
      {EncodeSet::userinfo, " \"#/:;<=>?@[\\]^`{|}"},
      {EncodeSet::component, " \"#$%&+,/:;<=>?@[\\]^`{|}"},
      {EncodeSet::form_urlencoded, " !\"#$%&'()+,/:;<=>?@[\\]^`{|}~"},
  };
  for (const Case& c : cases) {
    std::string seen;
    for (char ch = 0x20; ch < 0x7F; ++ch) {
      if (percent_encode(std::string(1, ch), c.set) != std::string(1, ch)) seen += ch;
    }
    EXPECT_EQ(seen, c.encoded) << static_cast<int>(c.set);
    EXPECT_EQ(percent_encode("\x1F\x7F\xC3\xA9", c.set), "%1F%7F%C3%A9") << static_cast<int>(c.set);
  }
  EXPECT_EQ(percent_decode("%41%4a%zz%4%"), "AJ%zz%4%");
}

}  // namespace
}  // namespace qob::url
