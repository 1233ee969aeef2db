/*
 * Runs a fixture scenario found by exact name in a fixed table, using the pages listed for it. For
 * each page in turn, the loop checks the stop flag and then the limit, fetches the page's detail
 * through the helper runner and classifies the reply. Complete jobs are stored through one
 * connection, and every step emits a progress event. Counters, termination and the deduplicated
 * failure kinds all gather in one CollectionSummary that the run returns. The enum-to-text helpers
 * index arrays by enum value, so each array's order must match its enum's declaration order.
 */
#include "collection/fixture_collection.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "store/didaviz_store.hpp"

namespace qob::collection {

namespace {

// `pages` views one of the static arrays below, so it outlives any run.
struct FixtureScenario {
  std::string_view name;
  std::span<const std::string_view> pages;  // fixture job pages, in the order they are read
};

// Each entry names a built-in helper page; its position sets the candidate identity, so the second
// entry is read as "fixture-2".
constexpr std::string_view kLimitPages[] = {"complete", "optional", "missingDescription"};
constexpr std::string_view kExhaustedPages[] = {"complete", "missingDescription", "optional"};
constexpr std::string_view kDuplicatePages[] = {"complete", "complete", "optional"};
constexpr std::string_view kPartialFailurePages[] = {"complete", "unsupported", "missingDescription", "optional"};
constexpr std::string_view kAccessChallengePages[] = {"complete", "accessChallenge", "optional"};
constexpr std::string_view kAuthenticationPages[] = {"complete", "authenticationRequired", "optional"};

// Searched linearly by find_scenario; names are compared byte for byte.
constexpr FixtureScenario kScenarios[] = {
    {"limit", kLimitPages},
    {"exhausted", kExhaustedPages},
    {"duplicate", kDuplicatePages},
    {"partialFailure", kPartialFailurePages},
    {"accessChallenge", kAccessChallengePages},
    {"authenticationRequired", kAuthenticationPages},
};

// Points into the static table, or is null for an unknown name.
const FixtureScenario* find_scenario(std::string_view name) {
  const auto* found = std::find_if(std::begin(kScenarios), std::end(kScenarios),
                                   [name](const FixtureScenario& scenario) { return scenario.name == name; });
  return found == std::end(kScenarios) ? nullptr : found;
}

// Indexed by the enum's value, so fetching_details, the third enumerator, gives "fetchingDetails".
std::string_view to_text(CollectionPhase phase) {
  static constexpr std::array<std::string_view, 7> kNames{
      "startingBrowser", "discovering", "fetchingDetails", "persisting", "cancelling", "completed", "failed"};
  return kNames[static_cast<std::size_t>(phase)];
}

std::string_view to_text(CandidateState state) {
  static constexpr std::array<std::string_view, 6> kNames{"pending",   "fetching",   "saved",
                                                          "duplicate", "incomplete", "failed"};
  return kNames[static_cast<std::size_t>(state)];
}

std::string_view to_text(CollectionTermination termination) {
  static constexpr std::array<std::string_view, 5> kNames{"limitReached", "exhausted", "cancelled",
                                                          "accessChallenge", "authenticationRequired"};
  return kNames[static_cast<std::size_t>(termination)];
}

// Shared by both to_json overloads, so the six counter keys appear in the same order in progress
// events and in the summary.
void write_counters(json::Ordered& out, const CollectionCounters& counters) {
  out["discovered"] = counters.discovered;
  out["inspected"] = counters.inspected;
  out["saved"] = counters.saved;
  out["duplicate"] = counters.duplicate;
  out["incomplete"] = counters.incomplete;
  out["failed"] = counters.failed;
}

// Identity and title default to absent and are then written as null. The counters are copied into
// each event as they stand at that moment.
void report(EventSink& events, CollectionPhase phase, const CollectionCounters& counters,
            std::optional<CandidateState> state = std::nullopt, std::optional<std::string> identity = std::nullopt,
            std::optional<std::string> title = std::nullopt) {
  emit_event(events, kCollectionProgressEvent,
             to_json(CollectionProgress{phase, state, std::move(identity), std::move(title), counters}));
}

// Keeps the first-met order and ignores repeats: noting incomplete, sqlite_failure, incomplete
// leaves [incomplete, sqlite_failure].
void note(std::vector<CollectionFailureKind>& kinds, CollectionFailureKind kind) {
  if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) kinds.push_back(kind);
}

// One page of a fixture run: fetched, counted and, when complete, stored. False when
// the job board wants a person, which ends the run (its termination is set then).
bool take_fixture_page(std::string_view page, const std::string& identity, sqlite::Connection& connection,
                       CollectionSummary& summary, EventSink& events, const HelperOperationRunner& run) {
  CollectionCounters& counters = summary.counters;
  // The visit's diagnostics are of no use to a count; a failure text is searched
  // whole, diagnostics included, for its kind.
  auto reply = fetch_fixture_detail(page, run);
  // A failed fetch is classified, noted and counted, and the run goes on to the next page.
  if (!reply) {
    note(summary.diagnostics, classify_helper_failure(reply.error()));
    ++counters.failed;
    report(events, CollectionPhase::fetching_details, counters, CandidateState::failed, identity);
    return true;
  }

  namespace dout = detail_outcome;
  // A pending event carries the title before the insert, and a second event reports the result. An
  // insert error counts as failed, true counts as saved, and false counts as duplicate.
  if (const auto* complete = std::get_if<dout::Complete>(&reply->outcome)) {
    const std::string& title = complete->job.title;
    report(events, CollectionPhase::persisting, counters, CandidateState::pending, identity, title);
    auto inserted = store::insert_collected_job(connection, complete->job);
    CandidateState state = CandidateState::saved;
    if (!inserted) {
      note(summary.diagnostics, CollectionFailureKind::sqlite_failure);
      ++counters.failed;
      state = CandidateState::failed;
    } else if (*inserted) {
      ++counters.saved;
    } else {
      ++counters.duplicate;
      state = CandidateState::duplicate;
    }
    report(events, CollectionPhase::persisting, counters, state, identity, title);
    return true;
  }
  // Too large a description gets its own kind; any other reason is noted as incomplete. Both count
  // toward `incomplete`.
  if (const auto* incomplete = std::get_if<dout::Incomplete>(&reply->outcome)) {
    note(summary.diagnostics, incomplete->reason == IncompleteReason::description_too_large
                                  ? CollectionFailureKind::oversized_description
                                  : CollectionFailureKind::incomplete);
    ++counters.incomplete;
    report(events, CollectionPhase::fetching_details, counters, CandidateState::incomplete, identity);
    return true;
  }
  // The job board wants a person: the run ends here, whatever the stop flag says.
  const bool challenged = std::holds_alternative<dout::AccessChallenge>(reply->outcome);
  note(summary.diagnostics,
       challenged ? CollectionFailureKind::access_challenge : CollectionFailureKind::authentication_required);
  // Whatever is left here is a challenge or a sign-in demand. The caller returns at once, so
  // neither the cancel check nor the limit check after the loop can overwrite this termination.
  summary.termination =
      challenged ? CollectionTermination::access_challenge : CollectionTermination::authentication_required;
  return false;
}

}  // namespace

json::Ordered to_json(const CollectionProgress& progress) {
  json::Ordered out = json::Ordered::object();
  out["phase"] = to_text(progress.phase);
  out["candidateState"] =
      progress.candidate_state ? json::Ordered(to_text(*progress.candidate_state)) : json::Ordered(nullptr);
  out["candidateIdentity"] = json::or_null(progress.candidate_identity);
  out["candidateTitle"] = json::or_null(progress.candidate_title);
  write_counters(out, progress.counters);
  return out;
}

json::Ordered to_json(const CollectionSummary& summary) {
  json::Ordered out = json::Ordered::object();
  // Only the saved count is measured against this limit.
  out["requestedLimit"] = summary.requested_limit;
  write_counters(out, summary.counters);
  out["termination"] = to_text(summary.termination);
  json::Ordered kinds = json::Ordered::array();
  for (CollectionFailureKind kind : summary.diagnostics) kinds.push_back(to_json(kind));
  out["diagnostics"] = std::move(kinds);
  return out;
}

Result<CollectionSummary> run_fixture_collection(const std::filesystem::path& folder, std::string_view scenario,
                                                 std::int64_t limit, const app::CollectionStopFlag& stop,
                                                 EventSink& events, const HelperOperationRunner& run) {
  // Before a run has started its pages every counter is 0, discovered included.
  if (limit < 1 || limit > kMaxListingLimit) {
    report(events, CollectionPhase::failed, {});
    return fail(std::string(kLimitOutOfRange));
  }
  const FixtureScenario* fixture = find_scenario(scenario);
  if (!fixture) {
    report(events, CollectionPhase::failed, {});
    return fail(std::string(kUnknownFixtureScenario));
  }

  CollectionSummary summary;
  // The range check above makes limit positive, so the cast keeps its value.
  summary.requested_limit = static_cast<std::uint64_t>(limit);
  CollectionCounters& counters = summary.counters;
  // Set before any page is read: partialFailure gives 4.
  counters.discovered = fixture->pages.size();
  report(events, CollectionPhase::starting_browser, counters);

  // One connection for the whole run, on this thread: connections refuse any other.
  auto connection = store::open_store(folder);
  // Both checks above have passed, yet the run still fails here and no page is read.
  if (!connection) {
    report(events, CollectionPhase::failed, {});
    return connection.failure();
  }
  report(events, CollectionPhase::discovering, counters);

  // Only saved jobs count. With scenario "limit" and limit 1, page 1 saves, so the next pass stops
  // with limit_reached and inspected stays at 1.
  const auto limit_reached = [&] { return counters.saved == summary.requested_limit; };
  for (std::size_t index = 0; index < fixture->pages.size(); ++index) {
    // Stop is checked before the limit, so when both hold the run is reported as cancelled.
    if (stop.is_set()) {
      summary.termination = CollectionTermination::cancelled;
      report(events, CollectionPhase::cancelling, counters);
      break;
    }
    if (limit_reached()) {
      summary.termination = CollectionTermination::limit_reached;
      break;
    }
    ++counters.inspected;
    // One-based, so the first page is "fixture-1".
    const std::string identity = "fixture-" + std::to_string(index + 1);
    report(events, CollectionPhase::fetching_details, counters, CandidateState::fetching, identity);

    // A page that ends the run still gets a completed event, and the summary is returned with its
    // page-set termination.
    if (!take_fixture_page(fixture->pages[index], identity, *connection, summary, events, run)) {
      report(events, CollectionPhase::completed, counters);
      return summary;
    }
  }

  // Asked again whatever the loop saw: a stop during the last page is seen only here.
  if (stop.is_set()) {
    summary.termination = CollectionTermination::cancelled;
    report(events, CollectionPhase::cancelling, counters);
  } else if (limit_reached()) {
    summary.termination = CollectionTermination::limit_reached;
  }
  // Sent after a cancel too, so every run that gets past the checks ends with a completed event.
  report(events, CollectionPhase::completed, counters);
  return summary;
}

}  // namespace qob::collection
