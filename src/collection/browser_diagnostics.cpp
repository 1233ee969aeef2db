/*
 * Turns browser helper failures into what the page and fixture runs see. Failure kinds map to
 * fixed camelCase names, helper error codes map to user sentences, and a sentence can be wrapped
 * with the visit's diagnostics as compact JSON. A failure text, whether plain or wrapped, can be
 * sorted back into a kind by searching it for known phrases.
 */
#include "collection/browser_diagnostics.hpp"

#include <array>
#include <utility>

namespace qob::collection {

std::string_view to_text(CollectionFailureKind kind) {
  // The array is indexed by the enum's numeric value, so its order must match the declaration
  // order of CollectionFailureKind exactly; adding or reordering an enumerator means editing this
  // list and its size in step.
  static constexpr std::array<std::string_view, 12> kNames{
      "navigationTimeout",    "helperTimeout",        "malformedProtocol",
      "incompatibleProtocol", "helperProcessFailure", "lightpandaStartupFailure",
      "selectorMismatch",     "accessChallenge",      "authenticationRequired",
      "oversizedDescription", "incomplete",           "sqliteFailure"};
  return kNames[static_cast<std::size_t>(kind)];
}

std::string helper_failure_message(std::string_view code) {
  // Codes are compared byte for byte, so a code differing only in case or separators falls through
  // to the general sentence.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kMessages{{
      {"helper_timeout", "The local browser helper timed out after 30 seconds. Retry the collection."},
      {"selector_mismatch", "QOB could not recognize the page layout. Update QOB and try again."},
      {"navigation_timeout", "Browser navigation timed out after 15 seconds. Retry the collection."},
      {"chromium_startup_failed",
       "Chromium could not start. Check View details. If its executable is missing, run bun run browser:install."},
      {"lightpanda_startup_failed", "Lightpanda could not start. Check browser readiness and try again."},
  }};
  for (const auto& [known, message] : kMessages) {
    if (code == known) return std::string(message);
  }
  return "The local browser helper failed. Check browser readiness and try again.";
}

std::string attach_diagnostics(std::string message, std::optional<BrowserDiagnostics> diagnostics) {
  // With no diagnostics the sentence is returned unchanged, so the page gets plain text rather
  // than JSON.
  if (!diagnostics) return message;
  json::Value pair = json::Value::object();  // a generic object: keys in ascending byte order
  pair["message"] = std::move(message);
  pair["diagnostics"] = browser_diagnostics_to_value(*diagnostics);
  return json::dump(pair);
}

CollectionFailureKind classify_helper_failure(std::string_view failure) {
  // Checked in table order and the first substring found wins. For example "Browser navigation
  // timed out after 15 seconds..." yields navigation_timeout, and "QOB could not recognize the
  // page layout..." yields selector_mismatch.
  static constexpr std::array<std::pair<std::string_view, CollectionFailureKind>, 6> kSigns{{
      {"navigation timed out", CollectionFailureKind::navigation_timeout},
      {"helper timed out", CollectionFailureKind::helper_timeout},
      {"incompatible", CollectionFailureKind::incompatible_protocol},
      {"protocol response", CollectionFailureKind::malformed_protocol},
      {"Lightpanda could not start", CollectionFailureKind::lightpanda_startup_failure},
      {"page layout", CollectionFailureKind::selector_mismatch},
  }};
  // The whole text is searched, including the values of any attached diagnostics, so a sign that
  // appears only inside a diagnostics field also decides the kind.
  for (const auto& [sign, kind] : kSigns) {
    if (failure.find(sign) != std::string_view::npos) return kind;
  }
  // Anything unmatched, including the Chromium startup sentence, counts as a helper process
  // failure.
  return CollectionFailureKind::helper_process_failure;
}

}  // namespace qob::collection
