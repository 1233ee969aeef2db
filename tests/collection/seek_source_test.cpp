// Search URLs, the job-URL rule, and the decoding of search and detail envelopes,
// as tables of inputs against the replies and failure texts the page receives.
#include "collection/seek_source.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "collection/job_board_hosts.hpp"

namespace qob::collection {
namespace {

// The three accepted hosts, each prefixed with the https scheme so the tables can build URLs for
// any of them; the host strings themselves come from job_board_hosts.hpp.
const std::string kSearch = "https://" + std::string(kSearchHost);
const std::string kBare = "https://" + std::string(kBareHost);
const std::string kWww = "https://" + std::string(kWwwHost);

// Exact text expected for any limit outside 1 to 50. Every table compares it byte for byte, so a
// change in wording must be made here as well.
const std::string kLimitMessage = "limit: Enter a whole number from 1 to 50.";
// The URL failure text names the three hosts in a fixed order: search host, bare host, then www
// host. PastedUrlLimitIsTestedFirst also checks that search_url_message() returns exactly this
// text.
const std::string kUrlMessage = "url: Enter an HTTPS SEEK Australia search URL from " + std::string(kSearchHost) +
                                ", " + std::string(kBareHost) + " or " + std::string(kWwwHost) + ".";

// Uppercases only ASCII a to z and copies every other byte unchanged. The capitalised host names
// for the case-insensitivity rows come from here.
std::string upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Compares JSON texts as values, so a table states what is written, not how it is spaced.
void expect_same_json(const std::string& actual, const std::string& expected, const std::string& name) {
  // Both texts are parsed with the third argument false, and only the expectation is checked with
  // is_discarded. A malformed actual text is therefore not asserted on its own; it simply fails
  // the equality below.
  auto a = json::Value::parse(actual, nullptr, false);
  auto e = json::Value::parse(expected, nullptr, false);
  // A gtest ASSERT returns only from this void helper, so a bad expectation ends this one
  // comparison while the caller's loop goes on with its remaining cases.
  ASSERT_FALSE(e.is_discarded()) << name << ": the expectation is not JSON: " << expected;
  EXPECT_EQ(a, e) << name << "\n  actual:   " << actual << "\n  expected: " << expected;
}

// A reply (JSON) or a failure text; a failure text that carries diagnostics is JSON too.
template <typename Reply>
void expect_reply(const Result<Reply>& result, const std::string& expected, bool expect_error,
                  const std::string& name) {
  if (expect_error) {
    // On an unexpected success the reply is serialised through to_json, so the message shows what
    // the decoder produced instead of the failure.
    ASSERT_FALSE(result.ok()) << name << ": expected a failure, got " << json::dump(to_json(*result));
    // A failure text that opens with a brace is the message-plus-diagnostics object built by
    // with_diagnostics and is compared as JSON. Any other text, including an empty one, is
    // compared as a plain string, for example "The search card has an invalid URL.".
    if (!expected.empty() && expected.front() == '{') {
      expect_same_json(result.error(), expected, name);
    } else {
      EXPECT_EQ(result.error(), expected) << name;
    }
  } else {
    ASSERT_TRUE(result.ok()) << name << ": " << result.error();
    // Successful replies are serialised and compared as JSON values, so key order and spacing in
    // the tables do not matter. ReplyIsWrittenOutcomeFirstWithNullDiagnostics pins the order
    // separately.
    expect_same_json(json::dump(to_json(*result)), expected, name);
  }
}

// The diagnostics the tables send, and how the page gets them back.
const std::string kSentDiagnostics =
    R"({"requestedUrl":"https://www.seek.com.au/jobs","stage":"extract","status":200})";
// The full diagnostics object written back after kSentDiagnostics was sent. The three sent fields
// keep their values, requestHeaders becomes an empty object and every other field is null.
// errorMessage is spliced in as raw JSON, so a caller passes a quoted string or keeps the default
// literal null.
std::string written_diagnostics(const std::string& error_message = "null") {
  return R"({"engine":null,"helperPath":null,"configuredUserAgent":null,"requestedUrl":"https://www.seek.com.au/jobs",)"
         R"("finalUrl":null,"status":200,"retryAfter":null,"title":null,"stage":"extract","matchedSignal":null,)"
         R"("requestHeaders":{},"bodyExcerpt":null,"errorMessage":)" +
         error_message + "}";
}
// The message is spliced in without JSON escaping, so it must contain no quote or backslash. The
// diagnostics are the written form with errorMessage null.
std::string with_diagnostics(const std::string& message) {
  return R"({"message":")" + message + R"(","diagnostics":)" + written_diagnostics() + "}";
}

// --- Search URLs ---

TEST(SeekSearchUrl, BuiltFromTheSearchForm) {
  // Each row gives the form fields and either the expected URL or the expected failure text; error
  // selects which of the two it is.
  struct Case {
    const char* name;
    std::string keyword;
    std::string location;
    std::int64_t limit;
    std::optional<SeekWorkType> work_type;
    std::string expected;  // the URL, or the failure text
    bool error;
  };
  // The first row has both a blank keyword and limit 0 yet expects the keyword message, which
  // fixes that the keyword is checked first. Tab and U+3000 count as blank. Limits 1 and 50 pass;
  // 0, 51 and -1 fail. The limit never appears in the URL. Pairs come in the order keywords,
  // where, worktype, each value trimmed. In the encoding row, a space becomes +, + becomes %2B, &
  // becomes %26, / becomes %2F, and ü becomes its two UTF-8 bytes %C3%BC. The characters *-._ stay
  // as they are, while ~ becomes %7E.
  const Case cases[] = {
      {"blank keyword is tested before the limit", " \t\u3000", "", 0, std::nullopt, "keyword: Enter a keyword.", true},
      {"limit 0", "nurse", "", 0, std::nullopt, kLimitMessage, true},
      {"limit 51", "nurse", "", 51, std::nullopt, kLimitMessage, true},
      {"negative limit", "nurse", "", -1, std::nullopt, kLimitMessage, true},
      {"limit 1", "nurse", "", 1, std::nullopt, kSearch + "/jobs?keywords=nurse", false},
      {"limit 50, blank location", "nurse", "  \u00a0", 50, std::nullopt, kSearch + "/jobs?keywords=nurse", false},
      {"three pairs in order", "  data analyst ", " All Sydney NSW ", 20, SeekWorkType::full_time,
       kSearch + "/jobs?keywords=data+analyst&where=All+Sydney+NSW&worktype=242", false},
      {"part time or casual", "nurse", "", 20, SeekWorkType::part_time_casual,
       kSearch + "/jobs?keywords=nurse&worktype=245%2C243", false},
      {"form encoding", "C++ & Go/Zürich *-._~", "", 20, std::nullopt,
       kSearch + "/jobs?keywords=C%2B%2B+%26+Go%2FZ%C3%BCrich+*-._%7E", false},
  };
  for (const auto& c : cases) {
    auto built = build_seek_search_url(c.keyword, c.location, c.limit, c.work_type);
    if (c.error) {
      ASSERT_FALSE(built.ok()) << c.name << ": " << built->url;
      EXPECT_EQ(built.error(), c.expected) << c.name;
    } else {
      ASSERT_TRUE(built.ok()) << c.name << ": " << built.error();
      EXPECT_EQ(built->url, c.expected) << c.name;
      // The accepted limit is returned beside the URL exactly as it was given.
      EXPECT_EQ(built->limit, c.limit) << c.name;
    }
  }
}

TEST(SeekSearchUrl, PastedUrlIsCheckedAndNormalised) {
  struct Case {
    const char* name;
    std::string url;
    std::int64_t limit;
    // An empty expectation means the URL must be refused with kUrlMessage, not with some other
    // text.
    std::string expected;  // the normalised URL, or empty for the URL message
  };
  // Accepted paths are /jobs alone, /jobs/ followed by more, or a first segment ending in -jobs.
  // Normalisation trims white space such as U+2003 and newline, drops the fragment but keeps the
  // query, lowercases scheme and host, and removes :443. Refused are a root or missing path, Jobs
  // with a capital, /job, a segment that only starts with jobs-, jobs in a later segment, http,
  // any other port, any user or password part, another host, a host that merely begins with the
  // right name, plain words and relative paths.
  const Case cases[] = {
      {"search host, place after jobs", kSearch + "/jobs/in-All-Melbourne-VIC", 10,
       kSearch + "/jobs/in-All-Melbourne-VIC"},
      {"www host, first segment ending -jobs", kWww + "/data-analyst-jobs/in-All-Sydney-NSW?daterange=3", 10,
       kWww + "/data-analyst-jobs/in-All-Sydney-NSW?daterange=3"},
      {"bare host, jobs alone", kBare + "/jobs", 10, kBare + "/jobs"},
      {"fragment removed, query kept, white space ignored", " \u2003" + kWww + "/jobs?keywords=a+b&where=x#top\n ", 50,
       kWww + "/jobs?keywords=a+b&where=x"},
      {"capitals in scheme and host", "HTTPS://" + upper(kWwwHost) + "/jobs", 1, kWww + "/jobs"},
      {"explicit port 443 is dropped", "https://" + std::string(kWwwHost) + ":443/jobs", 5, kWww + "/jobs"},
      {"path / alone", kWww + "/", 5, ""},
      {"no path", kWww, 5, ""},
      {"Jobs in capitals", kWww + "/Jobs", 5, ""},
      {"job, singular", kWww + "/job", 5, ""},
      {"jobs followed by a place", kWww + "/jobs-in-melbourne", 5, ""},
      {"jobs only in a later segment", kWww + "/browse/jobs", 5, ""},
      {"http", "http://" + std::string(kWwwHost) + "/jobs", 5, ""},
      {"another port", "https://" + std::string(kWwwHost) + ":8443/jobs", 5, ""},
      {"user name", "https://me@" + std::string(kWwwHost) + "/jobs", 5, ""},
      {"user and password", "https://me:pw@" + std::string(kWwwHost) + "/jobs", 5, ""},
      {"another host", "https://www.seek.co.nz/jobs", 5, ""},
      {"a look-alike host", "https://" + std::string(kWwwHost) + ".example.com/jobs", 5, ""},
      {"not a URL", "data analyst jobs", 5, ""},
      {"relative", "/jobs?keywords=x", 5, ""},
  };
  for (const auto& c : cases) {
    auto checked = validate_seek_search_url(c.url, c.limit);
    if (c.expected.empty()) {
      ASSERT_FALSE(checked.ok()) << c.name << ": " << checked->url;
      EXPECT_EQ(checked.error(), kUrlMessage) << c.name;
    } else {
      ASSERT_TRUE(checked.ok()) << c.name << ": " << checked.error();
      EXPECT_EQ(checked->url, c.expected) << c.name;
      EXPECT_EQ(checked->limit, c.limit) << c.name;
    }
  }
}

// Even text that is not a URL gets the limit message when the limit is out of range, so the limit
// is checked before the URL is parsed.
TEST(SeekSearchUrl, PastedUrlLimitIsTestedFirst) {
  for (std::int64_t limit : {0, 51, -7}) {
    auto checked = validate_seek_search_url("not a url", limit);
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error(), kLimitMessage) << limit;
  }
  EXPECT_EQ(search_url_message(), kUrlMessage);
}

// A round trip: every built URL validates to itself, and still does with &page=2 appended.
// Normalisation therefore keeps the builder's percent escapes and query order intact. The last
// keyword carries %20, # and ?, which must be encoded so they do not turn into an escape, a
// fragment or a query. The location carries non-ASCII letters and a plus sign.
TEST(SeekSearchUrl, EveryBuiltUrlPassesTheCheckUnchangedWithOrWithoutAPage) {
  const std::vector<std::tuple<std::string, std::string, std::optional<SeekWorkType>>> forms{
      {"nurse", "", std::nullopt},
      {" data  analyst ", "All Sydney NSW", SeekWorkType::full_time},
      {"C++ & Go/Zürich %20 #x ?y", "Ōtautahi / 東京 +", SeekWorkType::part_time_casual},
  };
  for (const auto& [keyword, location, work_type] : forms) {
    auto built = build_seek_search_url(keyword, location, 20, work_type);
    ASSERT_TRUE(built.ok()) << keyword;
    auto again = validate_seek_search_url(built->url, 20);
    ASSERT_TRUE(again.ok()) << built->url;
    EXPECT_EQ(again->url, built->url);

    const std::string paged = built->url + "&page=2";
    auto paged_again = validate_seek_search_url(paged, 20);
    ASSERT_TRUE(paged_again.ok()) << paged;
    EXPECT_EQ(paged_again->url, paged);
  }
}

// --- Job URLs and clean-up ---

TEST(SeekJobUrl, Rule) {
  struct Case {
    const char* name;
    std::string url;
    bool accepted;
  };
  // A job URL is /job/ followed by one or more ASCII digits and nothing more in the path, on any
  // of the three hosts. Query and fragment are allowed, :443 is allowed, and scheme and host may
  // be capitalised. Refused are a trailing slash, an extra segment, a letter, a percent-encoded
  // digit such as %31, /jobs, http, other ports, any user or password part (even an empty user),
  // another host, a bare number and empty text.
  const Case cases[] = {
      {"bare host with query and fragment", kBare + "/job/81234567?type=standout#apply", true},
      {"search host", kSearch + "/job/1", true},
      {"www host", kWww + "/job/0042", true},
      {"explicit port 443", "https://" + std::string(kBareHost) + ":443/job/1", true},
      {"capitals in scheme and host", "HTTPS://" + upper(kWwwHost) + "/job/1", true},
      {"spaces around, dropped by the parser", "  " + kWww + "/job/7 ", true},
      {"http", "http://" + std::string(kBareHost) + "/job/1", false},
      {"another port", "https://" + std::string(kBareHost) + ":8443/job/1", false},
      {"user name", "https://me@" + std::string(kBareHost) + "/job/1", false},
      {"password", "https://:pw@" + std::string(kBareHost) + "/job/1", false},
      {"no digits", kBare + "/job/", false},
      {"slash after the digits", kBare + "/job/123/", false},
      {"letter among the digits", kBare + "/job/12a3", false},
      {"jobs", kBare + "/jobs/123", false},
      {"more segments", kBare + "/job/123/apply", false},
      {"encoded digit", kBare + "/job/%31", false},
      {"another host", "https://www.seek.co.nz/job/1", false},
      {"search page", kWww + "/jobs?keywords=x", false},
      {"not a URL", "81234567", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_seek_job_url(c.url), c.accepted) << c.name << ": " << c.url;
}

// Absent, empty and all-blank text all become nullopt. Both ends are trimmed of Unicode spaces
// such as U+00A0, U+3000 and U+2003, while the double space inside is kept.
TEST(TrimOptional, BlankBecomesAbsent) {
  EXPECT_EQ(trim_optional(std::nullopt), std::nullopt);
  EXPECT_EQ(trim_optional(std::string()), std::nullopt);
  EXPECT_EQ(trim_optional(std::string(" \t\n\u00a0\u3000")), std::nullopt);
  EXPECT_EQ(trim_optional(std::string("  Sydney  NSW \u2003")), "Sydney  NSW");
  EXPECT_EQ(trim_optional(std::string("x")), "x");
}

// --- Search decoding ---

std::string search_envelope(const std::string& result, const std::string& diagnostics = "null",
                            const std::string& operation = "liveSeekSearch", const std::string& version = "1") {
  // protocolVersion is spliced in raw, so a row can pass "1" with quotes to send a string. The
  // trailing newline must be accepted by the decoders; any text after it must not.
  return R"({"protocolVersion":)" + version + R"(,"operation":")" + operation + R"(","result":)" + result +
         R"(,"diagnostics":)" + diagnostics + "}\n";
}

// The first card has a blank title on a valid job URL, and the second is a search page rather than
// a job. Only the third is a valid job card, so lenient decoding keeps one card and counts two as
// ignored.
const std::string kThreeCards = R"({"kind":"searchCards","cards":[)"
                                R"({"title":" \t ","url":"https://www.seek.com.au/job/1"},)"
                                R"({"title":"Search page","url":"https://www.seek.com.au/jobs?keywords=x"},)"
                                R"({"title":"Analyst","url":"https://www.seek.com.au/job/3"}]})";
// The written form of the one valid card: source is fixed, and the fields the helper did not send
// come back null.
const std::string kAnalystCard =
    R"({"source":"seek","externalId":null,"url":"https://www.seek.com.au/job/3","title":"Analyst",)"
    R"("company":null,"location":null,"shortDescription":null})";

TEST(SearchDecoding, EnvelopesAgainstReplies) {
  struct Case {
    const char* name;
    std::string output;
    std::string operation;
    CardMode mode;
    std::string expected;
    bool error;
  };
  const std::string layout = "QOB could not recognize the page layout. Update QOB and try again.";
  const std::string invalid = "The local browser helper returned an invalid protocol response.";
  const std::string incompatible = "The local browser helper protocol is incompatible. Update QOB and try again.";
  // A live card list that is empty, or becomes empty, turns into selectorMismatch, while a fixture
  // gives an empty list. In lenient mode bad cards are dropped, and when diagnostics were sent,
  // errorMessage is replaced by "Ignored N invalid job links." plus the first card's reason,
  // overwriting the helper's own text. Lenient cards must also pass the job-URL rule, so an http
  // job link is dropped. Strict mode fails on the first bad card, accepts an http URL on any host,
  // trims fields and serialises the URL with a lowercased host, a %20 for the space and the
  // fragment kept. A wrong operation or version gives the incompatible text; a malformed envelope
  // gives the invalid text.
  const Case cases[] = {
      {"live, no cards: layout not recognised", search_envelope(R"({"kind":"searchCards","cards":[]})"),
       "liveSeekSearch", CardMode::lenient, R"({"outcome":{"kind":"selectorMismatch"},"diagnostics":null})", false},
      {"fixture, no cards: an empty list",
       search_envelope(R"({"kind":"searchCards","cards":[]})", "null", "fixtureSearch"), "fixtureSearch",
       CardMode::strict, R"({"outcome":{"kind":"searchCards","cards":[]},"diagnostics":null})", false},
      {"live, bad cards left out and counted", search_envelope(kThreeCards, kSentDiagnostics), "liveSeekSearch",
       CardMode::lenient,
       R"({"outcome":{"kind":"searchCards","cards":[)" + kAnalystCard + R"(]},"diagnostics":)" +
           written_diagnostics(R"("Ignored 2 invalid job links. The search card has no title.")") + "}",
       false},
      {"live, first ignored card had a bad URL",
       search_envelope(R"({"kind":"searchCards","cards":[{"title":"x","url":"/job/1"},{"title":" ","url":"u"},)"
                       R"({"title":"Analyst","url":"https://www.seek.com.au/job/3"}]})",
                       R"({"requestedUrl":"https://www.seek.com.au/jobs","stage":"extract","status":200,)"
                       R"("errorMessage":"from the helper"})"),
       "liveSeekSearch", CardMode::lenient,
       R"({"outcome":{"kind":"searchCards","cards":[)" + kAnalystCard + R"(]},"diagnostics":)" +
           written_diagnostics(R"("Ignored 2 invalid job links. The search card has an invalid URL.")") + "}",
       false},
      {"live, every card ignored: layout not recognised, still counted",
       search_envelope(R"({"kind":"searchCards","cards":[{"title":"","url":"https://www.seek.com.au/job/1"}]})",
                       kSentDiagnostics),
       "liveSeekSearch", CardMode::lenient,
       R"({"outcome":{"kind":"selectorMismatch"},"diagnostics":)" +
           written_diagnostics(R"("Ignored 1 invalid job links. The search card has no title.")") + "}",
       false},
      {"live, bad cards without diagnostics leave no trace", search_envelope(kThreeCards), "liveSeekSearch",
       CardMode::lenient, R"({"outcome":{"kind":"searchCards","cards":[)" + kAnalystCard + R"(]},"diagnostics":null})",
       false},
      {"fixture, the same cards fail on the first", search_envelope(kThreeCards, kSentDiagnostics, "fixtureSearch"),
       "fixtureSearch", CardMode::strict, with_diagnostics("The search card has no title."), true},
      {"fixture, a bad URL without diagnostics is a plain sentence",
       search_envelope(R"({"kind":"searchCards","cards":[{"title":"x","url":"mailto:a@b"}]})", "null", "fixtureSearch"),
       "fixtureSearch", CardMode::strict, "The search card has an invalid URL.", true},
      {"fixture, a card on any http host passes; fields trimmed, URL serialised",
       search_envelope(
           R"({"kind":"searchCards","cards":[{"title":"  Data Analyst \u3000","url":"HTTP://Example.TEST/a b#Top",)"
           R"("externalId":" 81 ","company":"  ","location":" Sydney NSW ","shortDescription":null}]})",
           "null", "fixtureSearch"),
       "fixtureSearch", CardMode::strict,
       R"({"outcome":{"kind":"searchCards","cards":[{"source":"seek","externalId":"81",)"
       R"("url":"http://example.test/a%20b#Top","title":"Data Analyst","company":null,"location":"Sydney NSW",)"
       R"("shortDescription":null}]},"diagnostics":null})",
       false},
      {"live, an http card is left out",
       search_envelope(R"({"kind":"searchCards","cards":[{"title":"x","url":"http://www.seek.com.au/job/1"},)"
                       R"({"title":"Analyst","url":"https://www.seek.com.au/job/3"}]})"),
       "liveSeekSearch", CardMode::lenient,
       R"({"outcome":{"kind":"searchCards","cards":[)" + kAnalystCard + R"(]},"diagnostics":null})", false},
      {"empty results keep diagnostics", search_envelope(R"({"kind":"emptyResults"})", kSentDiagnostics),
       "liveSeekSearch", CardMode::lenient,
       R"({"outcome":{"kind":"emptyResults"},"diagnostics":)" + written_diagnostics() + "}", false},
      {"layout mismatch", search_envelope(R"({"kind":"selectorMismatch"})"), "liveSeekSearch", CardMode::lenient,
       R"({"outcome":{"kind":"selectorMismatch"},"diagnostics":null})", false},
      {"access challenge", search_envelope(R"({"kind":"accessChallenge","code":"ignored"})"), "liveSeekSearch",
       CardMode::lenient, R"({"outcome":{"kind":"accessChallenge"},"diagnostics":null})", false},
      {"authentication", search_envelope(R"({"kind":"authenticationRequired"})"), "liveSeekSearch", CardMode::lenient,
       R"({"outcome":{"kind":"authenticationRequired"},"diagnostics":null})", false},
      {"selector_mismatch error gets the page-layout text",
       search_envelope(R"({"kind":"error","code":"selector_mismatch"})", kSentDiagnostics), "liveSeekSearch",
       CardMode::lenient, with_diagnostics(layout), true},
      {"an error without diagnostics is a plain sentence",
       search_envelope(R"({"kind":"error","code":"navigation_timeout"})"), "liveSeekSearch", CardMode::lenient,
       "Browser navigation timed out after 15 seconds. Retry the collection.", true},
      {"another operation", search_envelope(R"({"kind":"emptyResults"})", kSentDiagnostics, "liveSeekDetail"),
       "liveSeekSearch", CardMode::lenient, incompatible, true},
      {"the live operation answering a fixture search", search_envelope(R"({"kind":"emptyResults"})"), "fixtureSearch",
       CardMode::strict, incompatible, true},
      {"version 0", search_envelope(R"({"kind":"emptyResults"})", "null", "liveSeekSearch", "0"), "liveSeekSearch",
       CardMode::lenient, incompatible, true},
      {"version as a string", search_envelope(R"({"kind":"emptyResults"})", "null", "liveSeekSearch", R"("1")"),
       "liveSeekSearch", CardMode::lenient, invalid, true},
      {"a card without url", search_envelope(R"({"kind":"searchCards","cards":[{"title":"x"}]})"), "liveSeekSearch",
       CardMode::lenient, invalid, true},
      {"a detail kind", search_envelope(R"({"kind":"jobDetail","job":{"description":"d"}})"), "liveSeekSearch",
       CardMode::lenient, invalid, true},
      {"text after the envelope", search_envelope(R"({"kind":"emptyResults"})") + "done", "liveSeekSearch",
       CardMode::lenient, invalid, true},
      {"empty output", "", "liveSeekSearch", CardMode::lenient, invalid, true},
  };
  for (const auto& c : cases) {
    // Each decode is told which operation its caller expects. An envelope naming another
    // operation, even a close one such as fixtureSearch for a live run, is refused as
    // incompatible.
    expect_reply(decode_search_output(c.output, c.operation, c.mode), c.expected, c.error, c.name);
  }
}

// Compares exact text, unlike the tables: the outcome is written before the diagnostics, and
// absent diagnostics are written as null.
TEST(SearchDecoding, ReplyIsWrittenOutcomeFirstWithNullDiagnostics) {
  SearchReply reply{search_outcome::EmptyResults{}, std::nullopt};
  EXPECT_EQ(json::dump(to_json(reply)), R"({"outcome":{"kind":"emptyResults"},"diagnostics":null})");
}

// --- Detail decoding ---

std::string detail_envelope(const std::string& result, const std::string& diagnostics = "null",
                            const std::string& operation = "liveSeekDetail", const std::string& version = "1") {
  // Detail envelopes share the search layout; only the default operation differs.
  return search_envelope(result, diagnostics, operation, version);
}

// Wraps raw job members in a jobDetail result. The caller supplies the members with their commas
// but without the braces.
std::string job_result(const std::string& members) { return R"({"kind":"jobDetail","job":{)" + members + "}}"; }

TEST(DetailDecoding, EnvelopesAgainstReplies) {
  struct Case {
    const char* name;
    std::string output;
    std::string operation;
    std::string expected;
    bool error;
  };
  const std::string invalid = "The local browser helper returned an invalid detail protocol response.";
  const std::string incompatible =
      "The local browser helper detail protocol is incompatible. Update QOB and try again.";
  // Every field is trimmed, and a blank location becomes null. The canonical URL gets a lowercased
  // scheme and host, loses :443 and keeps its query and fragment. The unknown member is ignored. A
  // missing title is a valid incomplete outcome, but a missing description key makes the envelope
  // invalid. Error codes map to fixed texts, and an unknown code falls back to the generic helper
  // failure. The detail texts differ from the search ones by the word detail. Version 2, a crossed
  // operation, a stray closing brace, empty output and a search kind are all refused.
  const Case cases[] = {
      {"complete job, trimmed, diagnostics passed on",
       detail_envelope(
           job_result(R"("title":" Senior Analyst ","canonicalUrl":" HTTPS://WWW.Seek.com.au:443/job/81234567?x=1#y ",)"
                      R"("description":"\n  Own the reporting.\n","externalId":" 81234567 ","company":"Harbour",)"
                      R"("location":"  ","employmentType":null,"salary":" $1 ","postedDate":"2025-11-03",)"
                      R"("shortDescription":" Teaser ","unknown":{"x":1})"),
           kSentDiagnostics),
       "liveSeekDetail",
       R"({"outcome":{"kind":"complete","job":{"source":"seek","externalId":"81234567",)"
       R"("canonicalUrl":"https://www.seek.com.au/job/81234567?x=1#y","title":"Senior Analyst","company":"Harbour",)"
       R"("location":null,"employmentType":null,"salary":"$1","postedDate":"2025-11-03","shortDescription":"Teaser",)"
       R"("description":"Own the reporting."}},"diagnostics":)" +
           written_diagnostics() + "}",
       false},
      {"incomplete is an outcome, not an error", detail_envelope(job_result(R"("description":"d")")), "liveSeekDetail",
       R"({"outcome":{"kind":"incomplete","reason":"missingTitle"},"diagnostics":null})", false},
      {"fixture page", detail_envelope(R"({"kind":"accessChallenge"})", kSentDiagnostics, "fixtureDetail"),
       "fixtureDetail", R"({"outcome":{"kind":"accessChallenge"},"diagnostics":)" + written_diagnostics() + "}", false},
      {"authentication", detail_envelope(R"({"kind":"authenticationRequired"})"), "liveSeekDetail",
       R"({"outcome":{"kind":"authenticationRequired"},"diagnostics":null})", false},
      {"selector_mismatch has its own detail text",
       detail_envelope(R"({"kind":"error","code":"selector_mismatch"})", kSentDiagnostics), "liveSeekDetail",
       with_diagnostics("SEEK detail selector mismatch."), true},
      {"selector_mismatch without diagnostics", detail_envelope(R"({"kind":"error","code":"selector_mismatch"})"),
       "liveSeekDetail", "SEEK detail selector mismatch.", true},
      {"navigation_timeout", detail_envelope(R"({"kind":"error","code":"navigation_timeout"})", kSentDiagnostics),
       "liveSeekDetail", with_diagnostics("Browser navigation timed out after 15 seconds. Retry the collection."),
       true},
      {"an unknown code", detail_envelope(R"({"kind":"error","code":"rate_limited"})"), "liveSeekDetail",
       "The local browser helper failed. Check browser readiness and try again.", true},
      {"version 2", detail_envelope(R"({"kind":"accessChallenge"})", kSentDiagnostics, "liveSeekDetail", "2"),
       "liveSeekDetail", incompatible, true},
      {"the fixture operation answering a live run",
       detail_envelope(R"({"kind":"accessChallenge"})", "null", "fixtureDetail"), "liveSeekDetail", incompatible, true},
      {"text after the envelope", detail_envelope(R"({"kind":"accessChallenge"})") + "}", "liveSeekDetail", invalid,
       true},
      {"empty output", "", "liveSeekDetail", invalid, true},
      {"no description key", detail_envelope(job_result(R"("title":"t","canonicalUrl":"https://a.test/")")),
       "liveSeekDetail", invalid, true},
      {"a search kind", detail_envelope(R"({"kind":"emptyResults"})"), "liveSeekDetail", invalid, true},
  };
  for (const auto& c : cases) expect_reply(decode_detail_output(c.output, c.operation), c.expected, c.error, c.name);
}

// Only title, canonical URL and description are set; every other field of HelperJob keeps its
// default value.
HelperJob job_with(std::optional<std::string> title, std::optional<std::string> canonical, std::string description) {
  HelperJob job;
  job.title = std::move(title);
  job.canonical_url = std::move(canonical);
  job.description = std::move(description);
  return job;
}

TEST(DetailValidation, FirstMissingThingDecides) {
  struct Case {
    const char* name;
    HelperJob job;
    // When this is empty, the job must validate as Complete; otherwise the Incomplete outcome must
    // carry this reason.
    std::optional<IncompleteReason> reason;  // none: complete
  };
  const std::string at_limit(kMaxDescriptionBytes, 'a');
  const std::string over_limit(kMaxDescriptionBytes + 1, 'a');
  const Case cases[] = {
      {"blank title and no canonical URL", job_with(" ", std::nullopt, ""), IncompleteReason::missing_title},
      {"no title", job_with(std::nullopt, "https://a.test/", "d"), IncompleteReason::missing_title},
      {"no canonical URL", job_with("t", std::nullopt, ""), IncompleteReason::missing_canonical_url},
      {"blank canonical URL", job_with("t", " \n", "d"), IncompleteReason::missing_canonical_url},
      {"ftp canonical URL", job_with("t", "ftp://files.test/job/1", "d"), IncompleteReason::missing_canonical_url},
      {"relative canonical URL", job_with("t", "/job/1", "d"), IncompleteReason::missing_canonical_url},
      {"not a URL", job_with("t", "https://", "d"), IncompleteReason::missing_canonical_url},
      {"empty description", job_with("t", "https://a.test/", ""), IncompleteReason::missing_description},
      {"blank description", job_with("t", "https://a.test/", " \u3000\n"), IncompleteReason::missing_description},
      {"description at the limit, white space not counted", job_with("t", "https://a.test/", "\n " + at_limit + " \t"),
       std::nullopt},
      {"description one byte over", job_with("t", "https://a.test/", over_limit),
       IncompleteReason::description_too_large},
      {"an http URL on any host", job_with("t", "http://elsewhere.test/listing?id=1", "d"), std::nullopt},
  };
  for (const auto& c : cases) {
    DetailOutcome outcome = validate_detail_job(c.job);
    if (c.reason) {
      auto* incomplete = std::get_if<detail_outcome::Incomplete>(&outcome);
      ASSERT_NE(incomplete, nullptr) << c.name;
      EXPECT_EQ(incomplete->reason, *c.reason) << c.name;
    } else {
      EXPECT_TRUE(std::holds_alternative<detail_outcome::Complete>(outcome)) << c.name;
    }
  }
}

// A blank external id is dropped, and the leading U+2003 is trimmed from the posted date. The URL
// comes back with a lowercased scheme and host and an encoded space. Equality covers the whole
// CollectedJob, so every field left unset here must also stay at its default in the result.
TEST(DetailValidation, CompleteJobIsBuiltFromTrimmedFields) {
  HelperJob job = job_with(" Engineer ", " HTTPS://Example.COM/a b ", "  Build things.  ");
  job.external_id = " ";
  job.company = " Acme ";
  job.posted_date = "\u20032025-01-01";
  DetailOutcome outcome = validate_detail_job(job);
  auto* complete = std::get_if<detail_outcome::Complete>(&outcome);
  ASSERT_NE(complete, nullptr);
  store::CollectedJob expected;
  expected.source = "seek";
  expected.canonical_url = "https://example.com/a%20b";
  expected.title = "Engineer";
  expected.company = "Acme";
  expected.posted_date = "2025-01-01";
  expected.description = "Build things.";
  EXPECT_EQ(complete->job, expected);
}

// --- Operations through a helper stand-in ---

struct RecordingRunner {
  struct Call {
    std::string operation;
    std::string argument;
    std::size_t limit;
  };
  std::vector<Call> calls;
  // Every call returns this same answer until a test replaces it, so each operation sees whatever
  // was set just before it ran.
  Result<std::string> answer = std::string();

  // The lambda captures this, so the RecordingRunner must outlive every runner it hands out. Calls
  // are appended in the order the operations invoke them.
  HelperOperationRunner runner() {
    return [this](std::string_view operation, std::string_view argument, std::size_t limit) -> Result<std::string> {
      calls.push_back({std::string(operation), std::string(argument), limit});
      return answer;
    };
  }
};

TEST(HelperOperations, EachRunsItsOperationWithItsLimit) {
  RecordingRunner helper;
  // The answer is reset before each call because each decoder requires the envelope to name its
  // own operation, for example fixtureSearch rather than liveSeekSearch.
  helper.answer = search_envelope(R"({"kind":"emptyResults"})", "null", "fixtureSearch");
  ASSERT_TRUE(run_fixture_search("cards", helper.runner()).ok());
  helper.answer = search_envelope(R"({"kind":"emptyResults"})");
  const std::string search_url = kSearch + "/jobs?keywords=nurse";
  ASSERT_TRUE(run_live_search(search_url, helper.runner()).ok());
  helper.answer = detail_envelope(R"({"kind":"accessChallenge"})", "null", "fixtureDetail");
  ASSERT_TRUE(fetch_fixture_detail("complete", helper.runner()).ok());
  helper.answer = detail_envelope(R"({"kind":"accessChallenge"})");
  // The helper gets the job URL exactly as given, fragment and all.
  const std::string job_url = " " + kBare + "/job/81234567?type=standout#apply";
  ASSERT_TRUE(fetch_live_detail(job_url, helper.runner()).ok());

  // Exactly four calls, one per operation, so none of them retried. The names are hyphenated,
  // unlike the envelope operation names. Both searches pass 65,536 as the limit, and both detail
  // fetches pass 327,680, five times as much.
  ASSERT_EQ(helper.calls.size(), 4u);
  EXPECT_EQ(helper.calls[0].operation, "fixture-search");
  EXPECT_EQ(helper.calls[0].argument, "cards");
  EXPECT_EQ(helper.calls[0].limit, 65'536u);
  EXPECT_EQ(helper.calls[1].operation, "live-search");
  EXPECT_EQ(helper.calls[1].argument, search_url);
  EXPECT_EQ(helper.calls[1].limit, 65'536u);
  EXPECT_EQ(helper.calls[2].operation, "fixture-detail");
  EXPECT_EQ(helper.calls[2].argument, "complete");
  EXPECT_EQ(helper.calls[2].limit, 327'680u);
  EXPECT_EQ(helper.calls[3].operation, "live-detail");
  EXPECT_EQ(helper.calls[3].argument, job_url);
  EXPECT_EQ(helper.calls[3].limit, 327'680u);
}

TEST(HelperOperations, AnInvalidJobUrlStartsNothingAndRunFailuresPassUnchanged) {
  RecordingRunner helper;
  // The /jobs path fails the job-URL rule, so the call is refused before the runner is invoked and
  // no call is recorded.
  auto refused = fetch_live_detail(kBare + "/jobs/81234567", helper.runner());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Invalid SEEK Job URL.");
  EXPECT_TRUE(helper.calls.empty());

  // A runner failure reaches the caller with its text unchanged, for both the live detail fetch
  // and the live search; it is not replaced by the helper failure texts.
  helper.answer = fail("Collection stopped during source wait.");
  auto stopped = fetch_live_detail(kBare + "/job/1", helper.runner());
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(), "Collection stopped during source wait.");
  auto search_stopped = run_live_search(kSearch + "/jobs?keywords=x", helper.runner());
  ASSERT_FALSE(search_stopped.ok());
  EXPECT_EQ(search_stopped.error(), "Collection stopped during source wait.");
}

}  // namespace
}  // namespace qob::collection
