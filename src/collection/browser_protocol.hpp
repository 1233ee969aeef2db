#pragma once
// What the browser helper prints (one JSON envelope per page operation) and the
// records the program writes back to the page from it.
//
// Reading is strict: keys match exactly in any order, unknown keys are skipped, a
// known key given twice, a missing required key or a value of the wrong type fails
// the whole envelope. Callers replace a reader failure with their own sentence.
// Writing is compact, keys in declaration order, absent values written as null.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "store/didaviz_store.hpp"

namespace qob::collection {

// The helper's report on one page visit, passed back to the page as received.
struct BrowserDiagnostics {
  std::optional<std::string> engine;
  std::optional<std::string> helper_path;
  std::optional<std::string> configured_user_agent;
  std::string requested_url;
  std::optional<std::string> final_url;
  std::optional<std::uint16_t> status;
  std::optional<std::string> retry_after;
  std::optional<std::string> title;
  std::string stage;
  std::optional<std::string> matched_signal;
  std::map<std::string, std::string> request_headers;  // ordered by the bytes of the name
  std::optional<std::string> body_excerpt;
  std::optional<std::string> error_message;

  friend bool operator==(const BrowserDiagnostics&, const BrowserDiagnostics&) = default;
};

struct HelperCard {
  std::string title;
  std::string url;
  std::optional<std::string> external_id;
  std::optional<std::string> company;
  std::optional<std::string> location;
  std::optional<std::string> short_description;

  friend bool operator==(const HelperCard&, const HelperCard&) = default;
};

struct HelperJob {
  std::optional<std::string> title;
  std::optional<std::string> canonical_url;
  std::string description;
  std::optional<std::string> external_id;
  std::optional<std::string> company;
  std::optional<std::string> location;
  std::optional<std::string> employment_type;
  std::optional<std::string> salary;
  std::optional<std::string> posted_date;
  std::optional<std::string> short_description;

  friend bool operator==(const HelperJob&, const HelperJob&) = default;
};

// The variants of a helper result ("kind" in the result object).
namespace helper_result {
struct SearchCards {
  std::vector<HelperCard> cards;
};
struct EmptyResults {};
struct SelectorMismatch {};
struct AccessChallenge {};
struct AuthenticationRequired {};
struct Error {
  std::string code;
};
struct JobDetail {
  HelperJob job;
};
}  // namespace helper_result

using SearchHelperResult =
    std::variant<helper_result::SearchCards, helper_result::EmptyResults, helper_result::SelectorMismatch,
                 helper_result::AccessChallenge, helper_result::AuthenticationRequired, helper_result::Error>;
using DetailHelperResult = std::variant<helper_result::JobDetail, helper_result::AccessChallenge,
                                        helper_result::AuthenticationRequired, helper_result::Error>;

template <typename ResultForm>
struct HelperEnvelope {
  std::uint32_t protocol_version = 0;  // checked by the decode steps, not here
  std::string operation;
  ResultForm result;
  std::optional<BrowserDiagnostics> diagnostics;
};

using SearchEnvelope = HelperEnvelope<SearchHelperResult>;
using DetailEnvelope = HelperEnvelope<DetailHelperResult>;

// Which form of result an envelope must carry.
struct SearchForm {};
struct DetailForm {};
inline constexpr SearchForm kSearchForm{};
inline constexpr DetailForm kDetailForm{};

// Reads the helper's whole output (already checked for size and UTF-8) as one
// envelope of the given form.
Result<SearchEnvelope> parse_helper_envelope(std::string_view output, SearchForm);
Result<DetailEnvelope> parse_helper_envelope(std::string_view output, DetailForm);

// --- What the page receives ---

// A search card after the search step has checked a HelperCard.
struct SearchCard {
  std::optional<std::string> external_id;
  std::string url;
  std::string title;
  std::optional<std::string> company;
  std::optional<std::string> location;
  std::optional<std::string> short_description;
  // "source" is always "seek".
};

namespace search_outcome {
struct SearchCards {
  std::vector<SearchCard> cards;
};
struct EmptyResults {};
struct SelectorMismatch {};
struct AccessChallenge {};
struct AuthenticationRequired {};
}  // namespace search_outcome

using SearchOutcome =
    std::variant<search_outcome::SearchCards, search_outcome::EmptyResults, search_outcome::SelectorMismatch,
                 search_outcome::AccessChallenge, search_outcome::AuthenticationRequired>;

enum class IncompleteReason { missing_title, missing_canonical_url, missing_description, description_too_large };

namespace detail_outcome {
struct Complete {
  store::CollectedJob job;
};
struct Incomplete {
  IncompleteReason reason;
};
struct AccessChallenge {};
struct AuthenticationRequired {};
}  // namespace detail_outcome

using DetailOutcome = std::variant<detail_outcome::Complete, detail_outcome::Incomplete,
                                   detail_outcome::AccessChallenge, detail_outcome::AuthenticationRequired>;

std::string_view to_text(IncompleteReason reason);

json::Ordered to_json(const SearchCard& card);
json::Ordered to_json(const SearchOutcome& outcome);
json::Ordered to_json(const DetailOutcome& outcome);

// The diagnostics as a member of a reply or event: all thirteen keys in declaration
// order, absent values as null, "requestHeaders" always an object.
json::Ordered serialize_browser_diagnostics(const BrowserDiagnostics& diagnostics);
// Absent diagnostics are written as null.
json::Ordered serialize_browser_diagnostics(const std::optional<BrowserDiagnostics>& diagnostics);
// The diagnostics as a generic value, whose keys then stand in ascending byte order.
json::Value browser_diagnostics_to_value(const BrowserDiagnostics& diagnostics);

}  // namespace qob::collection
