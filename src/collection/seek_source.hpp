#pragma once
// SEEK through the browser helper: the search-results URL (built from the search
// form or pasted by the user), the search and job-detail operations, and the checks
// that turn the helper's envelope into search cards, a job ready to store, or an
// outcome the caller decides about (empty results, an access challenge, ...).
//
// Nothing here keeps state. Live operations are paced process-wide by
// run_helper_operation; the fixture operations run at once.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "collection/browser_protocol.hpp"
#include "collection/seek_work_type.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace qob::collection {

// --- Search URLs ---

inline constexpr std::int64_t kMaxListingLimit = 50;

inline constexpr std::string_view kKeywordRequired = "keyword: Enter a keyword.";
inline constexpr std::string_view kLimitOutOfRange = "limit: Enter a whole number from 1 to 50.";
// "url: Enter an HTTPS SEEK Australia search URL from <search host>, <bare host> or
// <www host>."
const std::string& search_url_message();

// A search-results URL (the URL parser's serialisation) with the listing limit the
// page sent, which is only checked: it never goes into the URL.
struct SeekSearchUrl {
  std::string url;
  std::int64_t limit = 0;

  friend bool operator==(const SeekSearchUrl&, const SeekSearchUrl&) = default;
};

// From the search form: "keywords", then "where" when a location is given, then
// "worktype" when a work type is given, each form-encoded on the search host's
// "/jobs" page. The keyword is checked before the limit.
Result<SeekSearchUrl> build_seek_search_url(std::string_view keyword, std::string_view location, std::int64_t limit,
                                            std::optional<SeekWorkType> work_type);

// A pasted search URL: https on a job-board host, no credentials, no port, a first
// path segment "jobs" or ending "-jobs". Comes back without its fragment. The limit
// is checked first.
Result<SeekSearchUrl> validate_seek_search_url(std::string_view url, std::int64_t limit);

// --- Job URLs and text clean-up ---

inline constexpr std::string_view kInvalidJobUrl = "Invalid SEEK Job URL.";

// https, a job-board host, no port, no credentials and a path of "/job/" and ASCII
// digits only, as the URL parser reads the text (which is not trimmed first). The
// query and the fragment are not examined.
bool is_seek_job_url(std::string_view text);

// Absent stays absent; a text is trimmed of Unicode white space, and nothing left
// means absent.
std::optional<std::string> trim_optional(const std::optional<std::string>& text);

// --- Helper operations ---

// Runs one helper operation: operation name, its argument, output limit. The
// program's is run_helper_operation; tests hand in their own.
using HelperOperationRunner =
    std::function<Result<std::string>(std::string_view operation, std::string_view argument, std::size_t output_limit)>;

// The program's runner: run_helper_operation with the process-wide pacing.
const HelperOperationRunner& default_helper_runner();

// --- Search operation ---

inline constexpr std::string_view kSearchProtocolIncompatible =
    "The local browser helper protocol is incompatible. Update QOB and try again.";
inline constexpr std::string_view kCardWithoutTitle = "The search card has no title.";
inline constexpr std::string_view kCardWithInvalidUrl = "The search card has an invalid URL.";

// A fixture search fails on its first bad card; a live search leaves bad cards out
// and says so in the diagnostics.
enum class CardMode { strict, lenient };

struct SearchReply {
  SearchOutcome outcome;
  std::optional<BrowserDiagnostics> diagnostics;
};

// The helper's fixture search page of that name ("fixture-search"), strict cards.
Result<SearchReply> run_fixture_search(std::string scenario,
                                       const HelperOperationRunner& run = default_helper_runner());
// One live results page ("live-search", paced), lenient cards. The URL comes from
// build_seek_search_url or validate_seek_search_url and is not checked again.
Result<SearchReply> run_live_search(std::string url, const HelperOperationRunner& run = default_helper_runner());
// Reads the output of one search run; `expected_operation` is "fixtureSearch" or
// "liveSeekSearch".
Result<SearchReply> decode_search_output(std::string_view output, std::string_view expected_operation, CardMode mode);

// {"outcome": ..., "diagnostics": ... or null}
json::Ordered to_json(const SearchReply& reply);

// --- Job-detail operation ---

inline constexpr std::string_view kDetailProtocolInvalid =
    "The local browser helper returned an invalid detail protocol response.";
inline constexpr std::string_view kDetailProtocolIncompatible =
    "The local browser helper detail protocol is incompatible. Update QOB and try again.";
inline constexpr std::string_view kDetailSelectorMismatch = "SEEK detail selector mismatch.";
// Longest job description, in UTF-8 bytes after trimming.
inline constexpr std::size_t kMaxDescriptionBytes = 262'144;

struct DetailReply {
  DetailOutcome outcome;
  std::optional<BrowserDiagnostics> diagnostics;
};

// One live job page ("live-detail", paced). A text that is not a SEEK job URL gives
// kInvalidJobUrl and starts nothing; otherwise the helper gets the text exactly as
// received.
Result<DetailReply> fetch_live_detail(std::string_view job_url,
                                      const HelperOperationRunner& run = default_helper_runner());
// The helper's fixture job page of that name ("fixture-detail", not paced).
Result<DetailReply> fetch_fixture_detail(std::string_view name,
                                         const HelperOperationRunner& run = default_helper_runner());
// Reads the output of one detail run; `expected_operation` is "liveSeekDetail" or
// "fixtureDetail".
Result<DetailReply> decode_detail_output(std::string_view output, std::string_view expected_operation);

// A complete job ready to store, or the first thing it lacks (title, canonical URL,
// description, a description within the limit, in that order).
DetailOutcome validate_detail_job(HelperJob job);

// {"outcome": ..., "diagnostics": ... or null}
json::Ordered to_json(const DetailReply& reply);

}  // namespace qob::collection
