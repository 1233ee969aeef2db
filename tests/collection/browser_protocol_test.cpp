/*
 * Tests parse_helper_envelope, which reads the helper's JSON reply in either the search form or
 * the detail form. Also tests the writer for browser diagnostics and the writers for search and
 * detail outcomes. The tables show a strict reader: a known key may not repeat and must have its
 * exact type, while unknown keys are ignored at every level. Objects may also come as positional
 * arrays. The diagnostics writer's output is fed back through the parser to show that the two
 * agree.
 */
#include "collection/browser_protocol.hpp"

#include <gtest/gtest.h>

namespace qob::collection {
namespace {

const std::string kDiagnostics = R"({"requestedUrl":"https://www.seek.com.au/job/1","stage":"loaded"})";

// Builds an envelope with its members in the usual order. Result, diagnostics and version are
// spliced in as raw JSON text, so a case can pass malformed values such as a quoted version or
// 1e0.
std::string envelope(const std::string& result, const std::string& diagnostics = "null",
                     const std::string& version = "1") {
  return R"({"protocolVersion":)" + version + R"(,"operation":"liveSeekSearch","result":)" + result +
         R"(,"diagnostics":)" + diagnostics + "}";
}

// The members text must start with a comma. It follows the required requestedUrl and stage, so
// passing another stage makes that key repeat.
std::string with_diagnostics(const std::string& members) {
  return envelope(R"({"kind":"emptyResults"})", R"({"requestedUrl":"u","stage":"s")" + members + "}");
}

// Result, card and diagnostics rules from the table below. kind must match exactly, letter case
// included, and belong to the search form, though it may come after the fields. An error needs a
// string code, while an access challenge ignores one. A card needs title and url; its optional
// members are a string or null, and an array card has exactly six slots. In diagnostics,
// requestedUrl and stage are required strings. status is null or an integer that fits an unsigned
// 16 bits. retryAfter is a string. requestHeaders is an object of strings and never null.
TEST(HelperEnvelope, SearchFormTable) {
  struct Case {
    const char* name;
    std::string text;
    // Whether parse_helper_envelope should accept the text.
    bool ok;
  };
  // Envelope rules from these rows. One final line feed may follow the value, but nothing else
  // may. protocolVersion must be a plain non-negative integer literal within 32 bits, so 1.0 and
  // 1e0 fail although they equal 1, and 2 is read. Diagnostics may be missing from the object
  // form, but the array form needs all four slots: version, operation, result and diagnostics. A
  // repeated unknown key passes; a repeated known key does not.
  const Case cases[] = {
      {"minimal", envelope(R"({"kind":"emptyResults"})"), true},
      {"final line feed", envelope(R"({"kind":"emptyResults"})") + "\n", true},
      {"text after the value", envelope(R"({"kind":"emptyResults"})") + " x", false},
      {"empty output", "", false},
      {"not an object", "\"envelope\"", false},
      {"unknown keys at every level",
       R"({"x":[1,{"y":2}],"protocolVersion":1,"operation":"o","result":{"kind":"emptyResults","z":1},)"
       R"("diagnostics":{"requestedUrl":"u","stage":"s","extra":{}}})",
       true},
      {"repeated known key",
       R"({"protocolVersion":1,"protocolVersion":1,"operation":"o","result":{"kind":"emptyResults"}})", false},
      {"repeated unknown key", R"({"x":1,"x":2,"protocolVersion":1,"operation":"o","result":{"kind":"emptyResults"}})",
       true},
      {"missing result", R"({"protocolVersion":1,"operation":"o"})", false},
      {"missing operation", R"({"protocolVersion":1,"result":{"kind":"emptyResults"}})", false},
      {"diagnostics missing", R"({"protocolVersion":1,"operation":"o","result":{"kind":"emptyResults"}})", true},
      {"version as a string", envelope(R"({"kind":"emptyResults"})", "null", "\"1\""), false},
      {"version negative", envelope(R"({"kind":"emptyResults"})", "null", "-1"), false},
      {"version with a fraction", envelope(R"({"kind":"emptyResults"})", "null", "1.0"), false},
      {"version in exponent form", envelope(R"({"kind":"emptyResults"})", "null", "1e0"), false},
      {"version beyond 32 bits", envelope(R"({"kind":"emptyResults"})", "null", "4294967296"), false},
      {"version 2 is readable", envelope(R"({"kind":"emptyResults"})", "null", "2"), true},
      {"operation a number", R"({"protocolVersion":1,"operation":7,"result":{"kind":"emptyResults"}})", false},
      {"array form", R"([1,"o",{"kind":"emptyResults"},null])", true},
      {"array form too short", R"([1,"o",{"kind":"emptyResults"}])", false},
      // result
      {"result null", envelope("null"), false},
      {"result an array", envelope(R"(["emptyResults"])"), false},
      {"kind missing", envelope(R"({"cards":[]})"), false},
      {"kind twice", envelope(R"({"kind":"emptyResults","kind":"emptyResults"})"), false},
      {"kind not a string", envelope(R"({"kind":1})"), false},
      {"kind of the detail form", envelope(R"({"kind":"jobDetail","job":{"description":"d"}})"), false},
      {"kind in another letter case", envelope(R"({"kind":"EmptyResults"})"), false},
      {"kind after the fields", envelope(R"({"cards":[],"kind":"searchCards"})"), true},
      {"cards missing", envelope(R"({"kind":"searchCards"})"), false},
      {"cards twice", envelope(R"({"kind":"searchCards","cards":[],"cards":[]})"), false},
      {"cards not a list", envelope(R"({"kind":"searchCards","cards":{}})"), false},
      {"access challenge ignores a code", envelope(R"({"kind":"accessChallenge","code":"x"})"), true},
      {"error without code", envelope(R"({"kind":"error"})"), false},
      {"error code null", envelope(R"({"kind":"error","code":null})"), false},
      // cards
      {"card without title", envelope(R"({"kind":"searchCards","cards":[{"url":"u"}]})"), false},
      {"card title null", envelope(R"({"kind":"searchCards","cards":[{"title":null,"url":"u"}]})"), false},
      {"card optional null", envelope(R"({"kind":"searchCards","cards":[{"title":"t","url":"u","company":null}]})"),
       true},
      {"card optional a number", envelope(R"({"kind":"searchCards","cards":[{"title":"t","url":"u","company":1}]})"),
       false},
      {"card url twice", envelope(R"({"kind":"searchCards","cards":[{"title":"t","url":"u","url":"v"}]})"), false},
      {"card as an array", envelope(R"({"kind":"searchCards","cards":[["t","u",null,null,null,null]]})"), true},
      {"card array of five", envelope(R"({"kind":"searchCards","cards":[["t","u",null,null,null]]})"), false},
      // diagnostics
      {"diagnostics without stage", envelope(R"({"kind":"emptyResults"})", R"({"requestedUrl":"u"})"), false},
      {"diagnostics without requestedUrl", envelope(R"({"kind":"emptyResults"})", R"({"stage":"s"})"), false},
      {"diagnostics stage null", envelope(R"({"kind":"emptyResults"})", R"({"requestedUrl":"u","stage":null})"), false},
      {"diagnostics a string", envelope(R"({"kind":"emptyResults"})", R"("d")"), false},
      {"status 429", with_diagnostics(R"(,"status":429)"), true},
      {"status null", with_diagnostics(R"(,"status":null)"), true},
      {"status 429.0", with_diagnostics(R"(,"status":429.0)"), false},
      {"status -1", with_diagnostics(R"(,"status":-1)"), false},
      {"status 70000", with_diagnostics(R"(,"status":70000)"), false},
      {"status as a string", with_diagnostics(R"(,"status":"429")"), false},
      {"retryAfter a string", with_diagnostics(R"(,"retryAfter":"5")"), true},
      {"retryAfter a number", with_diagnostics(R"(,"retryAfter":5)"), false},
      {"requestHeaders null", with_diagnostics(R"(,"requestHeaders":null)"), false},
      {"requestHeaders value a number", with_diagnostics(R"(,"requestHeaders":{"a":1})"), false},
      {"requestHeaders a list", with_diagnostics(R"(,"requestHeaders":["a"])"), false},
      {"stage twice", with_diagnostics(R"(,"stage":"t")"), false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_helper_envelope(c.text, kSearchForm);
    // When a row fails unexpectedly, the parser's error text joins the case name in the report.
    EXPECT_EQ(parsed.ok(), c.ok) << c.name << (parsed.ok() ? "" : ": " + parsed.error());
  }
}

// The members come in an unusual order, result first and kind after cards, to show that order does
// not matter.
TEST(HelperEnvelope, ReadsSearchCardsAndDiagnostics) {
  auto parsed = parse_helper_envelope(
      R"({"result":{"cards":[{"url":"https://www.seek.com.au/job/1","title":"Chef \u00e9","externalId":"1",)"
      R"("company":null,"location":"Perth","shortDescription":"Cook"},["T2","U2",null,"Co",null,null]],)"
      R"("kind":"searchCards"},"diagnostics":{"stage":"cards","requestedUrl":"https://x.test/jobs","status":200,)"
      R"("requestHeaders":{"b":"2","a":"1"},"retryAfter":"7","engine":null},"operation":"liveSeekSearch",)"
      R"("protocolVersion":1})",
      kSearchForm);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(parsed->protocol_version, 1u);
  EXPECT_EQ(parsed->operation, "liveSeekSearch");
  // get_if rather than get, so a wrong alternative fails the assertion instead of throwing.
  const auto* cards = std::get_if<helper_result::SearchCards>(&parsed->result);
  ASSERT_NE(cards, nullptr);
  ASSERT_EQ(cards->cards.size(), 2u);
  EXPECT_EQ(cards->cards[0],
            (HelperCard{"Chef \xc3\xa9", "https://www.seek.com.au/job/1", "1", std::nullopt, "Perth", "Cook"}));
  // An array card's six slots follow HelperCard's order: title, url, externalId, company,
  // location, shortDescription.
  EXPECT_EQ(cards->cards[1], (HelperCard{"T2", "U2", std::nullopt, "Co", std::nullopt, std::nullopt}));
  ASSERT_TRUE(parsed->diagnostics.has_value());
  const auto& d = *parsed->diagnostics;
  EXPECT_EQ(d.requested_url, "https://x.test/jobs");
  EXPECT_EQ(d.stage, "cards");
  EXPECT_EQ(d.status, std::optional<std::uint16_t>(200));
  EXPECT_EQ(d.retry_after, std::optional<std::string>("7"));
  EXPECT_FALSE(d.engine.has_value());
  // The headers land in a map, so their input order is lost and they compare sorted.
  EXPECT_EQ(d.request_headers, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));

  // The error result keeps its code and ignores the extra member. Diagnostics written as null give
  // an empty optional.
  auto error =
      parse_helper_envelope(envelope(R"({"kind":"error","code":"navigation_timeout","extra":1})"), kSearchForm);
  ASSERT_TRUE(error.ok()) << error.error();
  EXPECT_EQ(std::get<helper_result::Error>(error->result).code, "navigation_timeout");
  EXPECT_FALSE(error->diagnostics.has_value());
}

TEST(HelperEnvelope, DetailFormTable) {
  // The detail envelopes built here carry no diagnostics member, which the object form allows.
  auto detail = [](const std::string& result) {
    return R"({"protocolVersion":1,"operation":"liveSeekDetail","result":)" + result + "}";
  };
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // description is the only required job member and must be a string, though a blank one passes
  // here. A job array has ten slots, with description third. Search kinds are refused in this
  // form, while authenticationRequired and error are accepted.
  const Case cases[] = {
      {"job with description only", detail(R"({"kind":"jobDetail","job":{"description":"d"}})"), true},
      {"blank description", detail(R"({"kind":"jobDetail","job":{"description":"  "}})"), true},
      {"description missing", detail(R"({"kind":"jobDetail","job":{"title":"t"}})"), false},
      {"description null", detail(R"({"kind":"jobDetail","job":{"description":null}})"), false},
      {"job missing", detail(R"({"kind":"jobDetail"})"), false},
      {"job twice", detail(R"({"kind":"jobDetail","job":{"description":"d"},"job":{"description":"d"}})"), false},
      {"job as an array of ten",
       detail(R"({"kind":"jobDetail","job":[null,null,"d",null,null,null,null,null,null,null]})"), true},
      {"salary a number", detail(R"({"kind":"jobDetail","job":{"description":"d","salary":1}})"), false},
      {"search kind in a detail envelope", detail(R"({"kind":"emptyResults"})"), false},
      {"authentication required", detail(R"({"kind":"authenticationRequired"})"), true},
      {"error", detail(R"({"kind":"error","code":"selector_mismatch"})"), true},
  };
  for (const auto& c : cases) {
    auto parsed = parse_helper_envelope(c.text, kDetailForm);
    EXPECT_EQ(parsed.ok(), c.ok) << c.name << (parsed.ok() ? "" : ": " + parsed.error());
  }

  // Sets every job member, plus an unknown member that is ignored and a null location.
  auto full = parse_helper_envelope(
      detail(
          R"({"kind":"jobDetail","job":{"title":"Chef","canonicalUrl":"https://www.seek.com.au/job/9",)"
          R"("description":"Cook well","externalId":"9","company":"Cafe","location":null,"employmentType":"Full time",)"
          R"("salary":"$1","postedDate":"2024-01-01","shortDescription":"s","unknown":true}})"),
      kDetailForm);
  ASSERT_TRUE(full.ok()) << full.error();
  // HelperJob lists title, canonicalUrl and then description, so description is third here, as in
  // the ten-slot array case.
  EXPECT_EQ(std::get<helper_result::JobDetail>(full->result).job,
            (HelperJob{"Chef", "https://www.seek.com.au/job/9", "Cook well", "9", "Cafe", std::nullopt, "Full time",
                       "$1", "2024-01-01", "s"}));
}

// Headers out of order and in mixed case, and an error message with a line feed and quotes, so
// that both the writer's sorting and its escaping are exercised.
BrowserDiagnostics sample_diagnostics() {
  BrowserDiagnostics d;
  d.engine = "chromium";
  d.requested_url = "https://www.seek.com.au/job/1";
  d.status = 429;
  d.retry_after = "5";
  d.stage = "navigate";
  d.request_headers = {{"user-agent", "UA"}, {"Accept", "*/*"}};
  d.error_message = "line one\n\"quoted\"";
  return d;
}

// Unlike attach_diagnostics, this writer keeps the struct's declaration order for its members.
// Only the headers are sorted, "Accept" before "user-agent".
TEST(BrowserDiagnosticsWriter, DeclarationOrderWithNullsAndSortedHeaders) {
  EXPECT_EQ(
      json::dump(serialize_browser_diagnostics(sample_diagnostics())),
      R"({"engine":"chromium","helperPath":null,"configuredUserAgent":null,)"
      R"("requestedUrl":"https://www.seek.com.au/job/1","finalUrl":null,"status":429,"retryAfter":"5",)"
      R"("title":null,"stage":"navigate","matchedSignal":null,"requestHeaders":{"Accept":"*/*","user-agent":"UA"},)"
      R"("bodyExcerpt":null,"errorMessage":"line one\n\"quoted\""})");
  BrowserDiagnostics bare;
  bare.requested_url = "u";
  bare.stage = "s";
  // Unset optionals come out as null, but empty headers come out as {}. The parser refuses a null
  // requestHeaders, so a null here would not read back.
  EXPECT_EQ(json::dump(serialize_browser_diagnostics(std::optional<BrowserDiagnostics>(bare))),
            R"({"engine":null,"helperPath":null,"configuredUserAgent":null,"requestedUrl":"u","finalUrl":null,)"
            R"("status":null,"retryAfter":null,"title":null,"stage":"s","matchedSignal":null,"requestHeaders":{},)"
            R"("bodyExcerpt":null,"errorMessage":null})");
  // Absent diagnostics are written as the JSON null literal.
  EXPECT_EQ(json::dump(serialize_browser_diagnostics(std::optional<BrowserDiagnostics>())), "null");
}

TEST(BrowserDiagnosticsWriter, WrittenDiagnosticsReadBackUnchanged) {
  const auto original = sample_diagnostics();
  auto text = envelope(R"({"kind":"emptyResults"})", json::dump(serialize_browser_diagnostics(original)));
  auto parsed = parse_helper_envelope(text, kSearchForm);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  // Every field, headers and escaped text included, reads back equal to what was written.
  EXPECT_EQ(parsed->diagnostics, original);
}

TEST(OutcomeWriters, KindFirstAndAbsentFieldsAsNull) {
  // The card's six fields carry no source, yet the written card starts with a fixed source member
  // ahead of externalId.
  SearchCard card{std::nullopt, "https://www.seek.com.au/job/1", "Chef", std::nullopt, "Perth", std::nullopt};
  EXPECT_EQ(json::dump(to_json(SearchOutcome{search_outcome::SearchCards{{card}}})),
            R"({"kind":"searchCards","cards":[{"source":"seek","externalId":null,)"
            R"("url":"https://www.seek.com.au/job/1","title":"Chef","company":null,"location":"Perth",)"
            R"("shortDescription":null}]})");
  EXPECT_EQ(json::dump(to_json(SearchOutcome{search_outcome::EmptyResults{}})), R"({"kind":"emptyResults"})");
  EXPECT_EQ(json::dump(to_json(SearchOutcome{search_outcome::AuthenticationRequired{}})),
            R"({"kind":"authenticationRequired"})");

  EXPECT_EQ(json::dump(to_json(DetailOutcome{detail_outcome::Incomplete{IncompleteReason::description_too_large}})),
            R"({"kind":"incomplete","reason":"descriptionTooLarge"})");
  EXPECT_EQ(json::dump(to_json(DetailOutcome{detail_outcome::AccessChallenge{}})), R"({"kind":"accessChallenge"})");
  store::CollectedJob job;
  job.source = "seek";
  job.canonical_url = "https://www.seek.com.au/job/1";
  job.title = "Chef";
  job.description = "Cook";
  auto complete = json::dump(to_json(DetailOutcome{detail_outcome::Complete{job}}));
  // rfind from position 0 checks only the prefix, so the rest of the job's serialization is not
  // pinned here.
  EXPECT_EQ(complete.rfind(R"({"kind":"complete","job":{"source":"seek",)", 0), 0u) << complete;

  const std::pair<IncompleteReason, const char*> reasons[] = {
      {IncompleteReason::missing_title, "missingTitle"},
      {IncompleteReason::missing_canonical_url, "missingCanonicalUrl"},
      {IncompleteReason::missing_description, "missingDescription"},
      {IncompleteReason::description_too_large, "descriptionTooLarge"},
  };
  // to_text gives each reason in the same camelCase form as the reason written in the JSON above.
  for (const auto& [reason, text] : reasons) EXPECT_EQ(to_text(reason), text);
}

}  // namespace
}  // namespace qob::collection
