/*
 * Checks four things: the mapping from helper failure codes to user text; the wrapping of a
 * message and its browser diagnostics into one JSON document; the classification of failure text
 * into a CollectionFailureKind; and the JSON names of those kinds. Classification searches the
 * whole text, so a wrapped message is also classified by what its diagnostics contain.
 */
#include "collection/browser_diagnostics.hpp"

#include <gtest/gtest.h>

#include "collection/helper_runtime.hpp"

namespace qob::collection {
namespace {

// Only exact codes map to their own text. A different letter case, a trailing space or the empty
// code all get the generic failure message.
TEST(HelperFailureMessage, ExactCodesOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"helper_timeout", "The local browser helper timed out after 30 seconds. Retry the collection."},
      {"selector_mismatch", "QOB could not recognize the page layout. Update QOB and try again."},
      {"navigation_timeout", "Browser navigation timed out after 15 seconds. Retry the collection."},
      {"chromium_startup_failed",
       "Chromium could not start. Check View details. If its executable is missing, run bun run browser:install."},
      {"lightpanda_startup_failed", "Lightpanda could not start. Check browser readiness and try again."},
      {"Helper_Timeout", "The local browser helper failed. Check browser readiness and try again."},
      {"helper_timeout ", "The local browser helper failed. Check browser readiness and try again."},
      {"", "The local browser helper failed. Check browser readiness and try again."},
  };
  // Streaming the code names the failing case in the report.
  for (const auto& [code, message] : cases) EXPECT_EQ(helper_failure_message(code), message) << code;
  // Pins the byte length of the browser start-up message at 104, so any edit to that text fails
  // here as well as in the table.
  EXPECT_EQ(helper_failure_message("chromium_startup_failed").size(), 104u);
}

TEST(AttachDiagnostics, PlainWithoutAndSortedJsonWith) {
  // Without diagnostics the message comes back as it was, its quotes not escaped.
  EXPECT_EQ(attach_diagnostics("Plain \"text\".", std::nullopt), "Plain \"text\".");

  BrowserDiagnostics d;
  d.requested_url = "https://www.seek.com.au/job/1";
  d.stage = "navigate";
  // The headers are given out of order. The output lists "A" before "b" because keys compare byte
  // by byte and capitals sort first.
  d.request_headers = {{"b", "2"}, {"A", "1"}};
  const std::string message = "Say \"hi\"\nthen go.";
  auto text = attach_diagnostics(message, d);
  // With diagnostics the whole text is one JSON object. Its keys, the diagnostics members
  // included, come in sorted order, and unset fields are written as null.
  EXPECT_EQ(text,
            R"({"diagnostics":{"bodyExcerpt":null,"configuredUserAgent":null,"engine":null,"errorMessage":null,)"
            R"("finalUrl":null,"helperPath":null,"matchedSignal":null,"requestHeaders":{"A":"1","b":"2"},)"
            R"("requestedUrl":"https://www.seek.com.au/job/1","retryAfter":null,"stage":"navigate","status":null,)"
            R"("title":null},"message":"Say \"hi\"\nthen go."})");
  // Reading the text back yields the original message, so its quotes and line feed survive the
  // escaping.
  auto back = json::parse(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->root()["message"].get<std::string>(), message);
}

TEST(ClassifyHelperFailure, FirstMatchingSubstringDecides) {
  BrowserDiagnostics noisy;
  noisy.requested_url = "u";
  noisy.stage = "s";
  // This excerpt contains "incompatible", which makes the wrapped generic message classify as
  // incompatible_protocol. The navigation timeout text still wins because its match is found
  // first.
  noisy.body_excerpt = "an incompatible browser";
  // Raw phrases that differ from the mapped messages, and the empty text, fall back to
  // helper_process_failure.
  const std::pair<std::string, CollectionFailureKind> cases[] = {
      {std::string(kHelperTimedOut), CollectionFailureKind::helper_timeout},
      {"Browser navigation timed out after 15 seconds. Retry the collection.",
       CollectionFailureKind::navigation_timeout},
      {std::string(kHelperInvalidResponse), CollectionFailureKind::malformed_protocol},
      {std::string(kHelperOversizedResponse), CollectionFailureKind::malformed_protocol},
      {"The local browser helper returned an invalid detail protocol response.",
       CollectionFailureKind::malformed_protocol},
      {"The local browser helper protocol is incompatible. Update QOB and try again.",
       CollectionFailureKind::incompatible_protocol},
      {"The local browser helper detail protocol is incompatible. Update QOB and try again.",
       CollectionFailureKind::incompatible_protocol},
      {std::string(kHelperStartFailed), CollectionFailureKind::helper_process_failure},
      {std::string(kHelperStopped), CollectionFailureKind::helper_process_failure},
      {helper_failure_message("lightpanda_startup_failed"), CollectionFailureKind::lightpanda_startup_failure},
      {helper_failure_message("selector_mismatch"), CollectionFailureKind::selector_mismatch},
      {"SEEK detail selector mismatch.", CollectionFailureKind::helper_process_failure},
      {"Invalid SEEK Job URL.", CollectionFailureKind::helper_process_failure},
      {"", CollectionFailureKind::helper_process_failure},
      // The whole wrapped text is searched, diagnostics included.
      {attach_diagnostics(helper_failure_message("other"), noisy), CollectionFailureKind::incompatible_protocol},
      {attach_diagnostics(helper_failure_message("navigation_timeout"), noisy),
       CollectionFailureKind::navigation_timeout},
  };
  // Comparing the to_text forms makes a failure print readable names instead of enum values.
  for (const auto& [text, kind] : cases) {
    EXPECT_EQ(to_text(classify_helper_failure(text)), to_text(kind)) << text;
  }
}

TEST(CollectionFailureKind, WrittenAsItsName) {
  const std::pair<CollectionFailureKind, const char*> cases[] = {
      {CollectionFailureKind::navigation_timeout, "navigationTimeout"},
      {CollectionFailureKind::helper_timeout, "helperTimeout"},
      {CollectionFailureKind::malformed_protocol, "malformedProtocol"},
      {CollectionFailureKind::incompatible_protocol, "incompatibleProtocol"},
      {CollectionFailureKind::helper_process_failure, "helperProcessFailure"},
      {CollectionFailureKind::lightpanda_startup_failure, "lightpandaStartupFailure"},
      {CollectionFailureKind::selector_mismatch, "selectorMismatch"},
      {CollectionFailureKind::access_challenge, "accessChallenge"},
      {CollectionFailureKind::authentication_required, "authenticationRequired"},
      {CollectionFailureKind::oversized_description, "oversizedDescription"},
      {CollectionFailureKind::incomplete, "incomplete"},
      {CollectionFailureKind::sqlite_failure, "sqliteFailure"},
  };
  // Each kind is written as a JSON string holding its camelCase name.
  for (const auto& [kind, name] : cases) EXPECT_EQ(json::dump(to_json(kind)), "\"" + std::string(name) + "\"");
}

}  // namespace
}  // namespace qob::collection
