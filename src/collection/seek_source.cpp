/*
 * Builds and checks SEEK search and job URLs, runs the helper's search and job-detail operations
 * through a HelperOperationRunner, and decodes the helper's output envelope into typed replies.
 * Each operation sends a command name, an argument and an output limit. The reply must carry
 * protocol version 1 and the operation name that matches the request, and the helper's diagnostics
 * travel with the reply or are attached to the failure text. Strict fixture searches fail on the
 * first bad card, while lenient live searches drop bad cards. A job detail becomes a CollectedJob
 * only when title, canonical URL and description are all usable.
 */
#include "collection/seek_source.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "collection/browser_diagnostics.hpp"
#include "collection/helper_runtime.hpp"
#include "collection/job_board_hosts.hpp"
#include "collection/source_throttle.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"

namespace qob::collection {

namespace {

// These are the operation names expected back in the reply envelope. Each differs from the command
// name sent, such as "fixture-search", and decoding compares the reply against these.
constexpr std::string_view kFixtureSearchOperation = "fixtureSearch";
constexpr std::string_view kLiveSearchOperation = "liveSeekSearch";
constexpr std::string_view kFixtureDetailOperation = "fixtureDetail";
constexpr std::string_view kLiveDetailOperation = "liveSeekDetail";

// Both ends are inclusive: 1 and kMaxListingLimit pass, while 0 and negative values fail.
bool in_range(std::int64_t limit) { return limit >= 1 && limit <= kMaxListingLimit; }

// Only a domain host is compared, so an address host never matches. The comparison is exact, so a
// subdomain such as m.seek.com.au fails.
bool is_job_board_host(const url::Host& host) {
  return host.kind == url::Host::Kind::domain &&
         std::find(kJobBoardHosts.begin(), kJobBoardHosts.end(), host.domain) != kJobBoardHosts.end();
}

// https on a job-board host, no port, no credentials: common ground of search and
// job URLs.
bool is_plain_board_url(const url::Url& url) {
  return url.scheme() == "https" && is_job_board_host(url.host_value()) && !url.port() && !url.has_credentials();
}

// A suffix longer than the text fails before substr is reached; an empty suffix always matches.
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// An absolute http or https URL. The parser refuses non-special schemes and every
// special URL but "file" has a host, so the scheme test is what remains.
std::optional<url::Url> parse_web_url(std::string_view text) {
  auto parsed = url::Url::parse(text);
  if (!parsed) return std::nullopt;
  if (parsed->scheme() != "http" && parsed->scheme() != "https") return std::nullopt;
  if (parsed->hostname().empty()) return std::nullopt;
  return std::move(*parsed);
}

// Gives the worktype query value for each work type; part-time and casual go as one comma-joined
// value. The empty fallback is reached only for a value outside both cases.
std::string_view work_type_code(SeekWorkType type) {
  switch (type) {
    case SeekWorkType::full_time:
      return "242";
    case SeekWorkType::part_time_casual:
      return "245,243";
  }
  return "";
}

// The card's problem, or none for a card that may be shown.
std::optional<std::string_view> card_problem(const HelperCard& card, CardMode mode) {
  // Checks run in order, so a card lacking both a title and a good URL reports the title. In
  // lenient mode, a web URL that is not a job URL also counts as an invalid URL.
  if (text::is_blank(card.title)) return kCardWithoutTitle;
  if (!parse_web_url(card.url)) return kCardWithInvalidUrl;
  if (mode == CardMode::lenient && !is_seek_job_url(card.url)) return kCardWithInvalidUrl;
  return std::nullopt;
}

// Called only for cards that card_problem accepted, which makes the URL parse succeed. The URL is
// kept in the parser's serialisation, and blank optional fields become absent.
SearchCard to_search_card(const HelperCard& card) {
  SearchCard out;
  out.external_id = trim_optional(card.external_id);
  out.url = parse_web_url(card.url)->href();  // checked by card_problem
  out.title = std::string(text::trim(card.title));
  out.company = trim_optional(card.company);
  out.location = trim_optional(card.location);
  out.short_description = trim_optional(card.short_description);
  return out;
}

}  // namespace

// --- Search URLs ---

const std::string& search_url_message() {
  static const std::string message = "url: Enter an HTTPS SEEK Australia search URL from " + std::string(kSearchHost) +
                                     ", " + std::string(kBareHost) + " or " + std::string(kWwwHost) + ".";
  return message;
}

Result<SeekSearchUrl> build_seek_search_url(std::string_view keyword, std::string_view location, std::int64_t limit,
                                            std::optional<SeekWorkType> work_type) {
  // The keyword is trimmed before the empty test, so one made of spaces fails with
  // kKeywordRequired. The limit is checked afterwards, so a missing keyword is reported first.
  const std::string_view trimmed_keyword = text::trim(keyword);
  if (trimmed_keyword.empty()) return fail(std::string(kKeywordRequired));
  if (!in_range(limit)) return fail(std::string(kLimitOutOfRange));

  auto base = url::Url::parse("https://" + std::string(kSearchHost) + "/jobs");
  if (!base) return fail(base.error());  // a constant that always parses
  // Pairs go in this order: keywords, then where if a trimmed location remains, then worktype.
  // Example: keyword " rust ", an empty location and full time give the pairs keywords=rust and
  // worktype=242, with no where pair.
  std::vector<std::pair<std::string, std::string>> pairs{{"keywords", std::string(trimmed_keyword)}};
  if (const std::string_view where = text::trim(location); !where.empty()) pairs.emplace_back("where", where);
  if (work_type) pairs.emplace_back("worktype", work_type_code(*work_type));
  base->set_search_params(pairs);
  // The limit is passed along unchanged; the URL itself carries no limit.
  return SeekSearchUrl{base->href(), limit};
}

Result<SeekSearchUrl> validate_seek_search_url(std::string_view text, std::int64_t limit) {
  if (!in_range(limit)) return fail(std::string(kLimitOutOfRange));
  // The text is trimmed before parsing. A parse failure and a URL that is not a plain board URL
  // both get the same user message.
  auto parsed = url::Url::parse(text::trim(text));
  if (!parsed || !is_plain_board_url(*parsed)) return fail(search_url_message());
  // Later segments are free: "/jobs/in-All-Melbourne-VIC", "/developer-jobs/in-Perth".
  const auto& segments = parsed->path_segments();
  // An empty path gives an empty first segment, which fails both tests. Example: /jobs passes
  // exactly, /developer-jobs passes by its suffix, and /job/123 fails.
  const std::string_view first = segments.empty() ? std::string_view() : std::string_view(segments.front());
  if (first != "jobs" && !ends_with(first, "-jobs")) return fail(search_url_message());
  // The fragment is dropped and the query is kept.
  return SeekSearchUrl{parsed->href(/*exclude_fragment=*/true), limit};
}

// --- Job URLs and text clean-up ---

bool is_seek_job_url(std::string_view text) {
  // Unlike the search check this does not trim, so the text must parse as given. Exactly two
  // segments are needed: /job/12345 passes, while /job/12345/apply and /job/abc fail.
  auto parsed = url::Url::parse(text);
  if (!parsed || !is_plain_board_url(*parsed)) return false;
  const auto& segments = parsed->path_segments();
  return segments.size() == 2 && segments[0] == "job" && text::is_ascii_digits(segments[1]);
}

// Absent and blank values both come back absent, so a field of spaces is treated as missing rather
// than empty.
std::optional<std::string> trim_optional(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string_view trimmed = text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// --- Helper operations ---

const HelperOperationRunner& default_helper_runner() {
  // One runner serves the whole process and is created on first use. It calls the three-argument
  // form without a run's clock, unlike the collection walk's runner.
  static const HelperOperationRunner runner = [](std::string_view operation, std::string_view argument,
                                                 std::size_t output_limit) {
    return run_helper_operation(operation, argument, output_limit);
  };
  return runner;
}

// --- Search operation ---

Result<SearchReply> run_fixture_search(std::string scenario, const HelperOperationRunner& run) {
  // The scenario is sent as given. Fixture cards are strict, so one bad card fails the whole
  // search.
  auto output = run("fixture-search", scenario, kSearchOutputLimit);
  if (!output) return output.failure();
  return decode_search_output(*output, kFixtureSearchOperation, CardMode::strict);
}

Result<SearchReply> run_live_search(std::string url, const HelperOperationRunner& run) {
  // Live cards are lenient: bad cards are dropped and counted instead of failing the search.
  auto output = run("live-search", url, kSearchOutputLimit);
  if (!output) return output.failure();
  return decode_search_output(*output, kLiveSearchOperation, CardMode::lenient);
}

Result<SearchReply> decode_search_output(std::string_view output, std::string_view expected_operation, CardMode mode) {
  // An envelope that cannot be parsed gets the general helper message. A parsed one with the wrong
  // version or operation gets the search-specific incompatibility text.
  auto envelope = parse_helper_envelope(output, kSearchForm);
  if (!envelope) return fail(std::string(kHelperInvalidResponse));
  if (envelope->protocol_version != 1 || envelope->operation != expected_operation) {
    return fail(std::string(kSearchProtocolIncompatible));
  }
  // Diagnostics are moved out first so that every reply or failure below can carry them.
  std::optional<BrowserDiagnostics> diagnostics = std::move(envelope->diagnostics);

  namespace hr = helper_result;
  namespace so = search_outcome;
  auto& result = envelope->result;
  // Non-card results map one to one onto search outcomes. An Error becomes a failure whose text is
  // combined with the diagnostics by attach_diagnostics.
  if (std::holds_alternative<hr::EmptyResults>(result)) return SearchReply{so::EmptyResults{}, std::move(diagnostics)};
  if (std::holds_alternative<hr::SelectorMismatch>(result)) {
    return SearchReply{so::SelectorMismatch{}, std::move(diagnostics)};
  }
  if (std::holds_alternative<hr::AccessChallenge>(result)) {
    return SearchReply{so::AccessChallenge{}, std::move(diagnostics)};
  }
  if (std::holds_alternative<hr::AuthenticationRequired>(result)) {
    return SearchReply{so::AuthenticationRequired{}, std::move(diagnostics)};
  }
  if (auto* error = std::get_if<hr::Error>(&result)) {
    return fail(attach_diagnostics(helper_failure_message(error->code), std::move(diagnostics)));
  }

  // Every other alternative has already returned, so the one left is SearchCards.
  auto& helper_cards = std::get<hr::SearchCards>(result).cards;
  so::SearchCards accepted;
  accepted.cards.reserve(helper_cards.size());
  std::uint32_t ignored = 0;
  std::optional<std::string_view> first_problem;
  // Example in lenient mode: three cards, the first without a title and the second with a non-job
  // URL, keep one card. They leave the note "Ignored 2 invalid job links." followed by the title
  // problem, because it came first.
  for (const HelperCard& card : helper_cards) {
    if (auto problem = card_problem(card, mode)) {
      if (mode == CardMode::strict) return fail(attach_diagnostics(std::string(*problem), std::move(diagnostics)));
      ++ignored;
      if (!first_problem) first_problem = problem;
      continue;
    }
    accepted.cards.push_back(to_search_card(card));
  }
  // Without diagnostics there is nowhere to say it, and the page gets the good cards alone.
  if (ignored > 0 && diagnostics) {
    // This replaces any error message the helper's own diagnostics already held.
    diagnostics->error_message =
        "Ignored " + std::to_string(ignored) + " invalid job links. " + std::string(*first_problem);
  }
  // A lenient search whose cards were all dropped reads as a selector mismatch, not as empty
  // results. A strict search with zero cards returns an empty card list.
  if (mode == CardMode::lenient && accepted.cards.empty()) {
    return SearchReply{so::SelectorMismatch{}, std::move(diagnostics)};
  }
  return SearchReply{std::move(accepted), std::move(diagnostics)};
}

json::Ordered to_json(const SearchReply& reply) {
  json::Ordered out = json::Ordered::object();
  out["outcome"] = to_json(reply.outcome);
  out["diagnostics"] = serialize_browser_diagnostics(reply.diagnostics);
  return out;
}

// --- Job-detail operation ---

Result<DetailReply> fetch_live_detail(std::string_view job_url, const HelperOperationRunner& run) {
  // Checked before any helper run, so a URL that is not a job URL never starts the helper.
  if (!is_seek_job_url(job_url)) return fail(std::string(kInvalidJobUrl));
  // The text as received, not the parser's serialisation: the helper reports what it
  // was asked to open.
  auto output = run("live-detail", job_url, kDetailOutputLimit);
  if (!output) return output.failure();
  return decode_detail_output(*output, kLiveDetailOperation);
}

Result<DetailReply> fetch_fixture_detail(std::string_view name, const HelperOperationRunner& run) {
  auto output = run("fixture-detail", name, kDetailOutputLimit);
  if (!output) return output.failure();
  return decode_detail_output(*output, kFixtureDetailOperation);
}

Result<DetailReply> decode_detail_output(std::string_view output, std::string_view expected_operation) {
  auto envelope = parse_helper_envelope(output, kDetailForm);
  // Unlike search, a detail envelope that cannot be parsed gets its own detail-specific message.
  if (!envelope) return fail(std::string(kDetailProtocolInvalid));
  if (envelope->protocol_version != 1 || envelope->operation != expected_operation) {
    return fail(std::string(kDetailProtocolIncompatible));
  }
  std::optional<BrowserDiagnostics> diagnostics = std::move(envelope->diagnostics);

  namespace hr = helper_result;
  namespace dout = detail_outcome;
  auto& result = envelope->result;
  // A JobDetail is always returned as a reply, even when validation finds it incomplete; only a
  // helper error becomes a failure.
  if (auto* detail = std::get_if<hr::JobDetail>(&result)) {
    return DetailReply{validate_detail_job(std::move(detail->job)), std::move(diagnostics)};
  }
  if (std::holds_alternative<hr::AccessChallenge>(result)) {
    return DetailReply{dout::AccessChallenge{}, std::move(diagnostics)};
  }
  if (std::holds_alternative<hr::AuthenticationRequired>(result)) {
    return DetailReply{dout::AuthenticationRequired{}, std::move(diagnostics)};
  }
  // The remaining alternative is taken as Error. A selector_mismatch code gets the detail-specific
  // text, and any other code gets the shared helper message.
  const auto& code = std::get<hr::Error>(result).code;
  std::string message =
      code == "selector_mismatch" ? std::string(kDetailSelectorMismatch) : helper_failure_message(code);
  return fail(attach_diagnostics(std::move(message), std::move(diagnostics)));
}

DetailOutcome validate_detail_job(HelperJob job) {
  namespace dout = detail_outcome;
  // Checks run in the order title, canonical URL, description, so the first one missing names the
  // reason.
  auto title = trim_optional(job.title);
  if (!title) return dout::Incomplete{IncompleteReason::missing_title};
  auto canonical_text = trim_optional(job.canonical_url);
  if (!canonical_text) return dout::Incomplete{IncompleteReason::missing_canonical_url};
  // Any web URL will do here: the job page may name itself on another host.
  auto canonical = parse_web_url(*canonical_text);
  // A canonical URL that is present but not an absolute web URL is also reported as missing.
  if (!canonical) return dout::Incomplete{IncompleteReason::missing_canonical_url};
  const std::string_view description = text::trim(job.description);
  if (description.empty()) return dout::Incomplete{IncompleteReason::missing_description};
  // Size is measured in bytes after trimming, so surrounding white space does not count toward
  // kMaxDescriptionBytes.
  if (description.size() > kMaxDescriptionBytes) return dout::Incomplete{IncompleteReason::description_too_large};

  // Every job is stored with source "seek", which find_stored_job_match compares. The canonical
  // URL is kept in the parser's serialisation.
  store::CollectedJob out;
  out.source = "seek";
  out.external_id = trim_optional(job.external_id);
  out.canonical_url = canonical->href();
  out.title = std::move(*title);
  out.company = trim_optional(job.company);
  out.location = trim_optional(job.location);
  out.employment_type = trim_optional(job.employment_type);
  out.salary = trim_optional(job.salary);
  out.posted_date = trim_optional(job.posted_date);
  out.short_description = trim_optional(job.short_description);
  out.description = std::string(description);
  return dout::Complete{std::move(out)};
}

json::Ordered to_json(const DetailReply& reply) {
  json::Ordered out = json::Ordered::object();
  out["outcome"] = to_json(reply.outcome);
  out["diagnostics"] = serialize_browser_diagnostics(reply.diagnostics);
  return out;
}

}  // namespace qob::collection
