#pragma once
// A fixture collection run: the browser helper's built-in job pages of one scenario,
// read in turn and stored like collected jobs. Each step is reported as a
// "collection-progress" event and the run ends with a summary that counts what
// happened and lists the kinds of failure met. It exercises the whole collection path
// while the helper is being developed; the pages never reach the job board, so
// nothing is paced.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/collection_slot.hpp"
#include "collection/browser_diagnostics.hpp"
#include "collection/seek_source.hpp"
#include "platform/event_sink.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace qob::collection {

inline constexpr std::string_view kCollectionProgressEvent = "collection-progress";
inline constexpr std::string_view kUnknownFixtureScenario = "Choose a supported fixture collection scenario.";

enum class CollectionPhase {
  starting_browser,
  discovering,
  fetching_details,
  persisting,
  cancelling,
  completed,
  failed,
};
enum class CandidateState { pending, fetching, saved, duplicate, incomplete, failed };
enum class CollectionTermination { limit_reached, exhausted, cancelled, access_challenge, authentication_required };

struct CollectionCounters {
  std::uint64_t discovered = 0;  // pages of the scenario
  std::uint64_t inspected = 0;   // pages whose detail was requested
  std::uint64_t saved = 0;
  std::uint64_t duplicate = 0;   // already stored; does not count toward the limit
  std::uint64_t incomplete = 0;
  std::uint64_t failed = 0;      // request, decoding or storing failed

  friend bool operator==(const CollectionCounters&, const CollectionCounters&) = default;
};

// The payload of one "collection-progress" event. The candidate fields are absent
// when the event concerns no page; the title only once a complete job was read.
struct CollectionProgress {
  CollectionPhase phase = CollectionPhase::starting_browser;
  std::optional<CandidateState> candidate_state;
  std::optional<std::string> candidate_identity;
  std::optional<std::string> candidate_title;
  CollectionCounters counters;
};

struct CollectionSummary {
  std::uint64_t requested_limit = 0;
  CollectionCounters counters;
  CollectionTermination termination = CollectionTermination::exhausted;
  // Each kind met, once, in the order first met.
  std::vector<CollectionFailureKind> diagnostics;
};

// Keys in the order phase, candidateState, candidateIdentity, candidateTitle, then
// the six counters; absent values written as null.
json::Ordered to_json(const CollectionProgress& progress);
// Keys in the order requestedLimit, the six counters, termination, diagnostics.
json::Ordered to_json(const CollectionSummary& summary);

// Runs one scenario (its name compared as exact bytes) with a limit of 1 to 50 saved
// jobs, storing in the store of `folder` through one connection opened on the calling
// thread. Fails only before the first page: an invalid limit (checked first), an
// unknown scenario, or a store that cannot be opened, each after one "failed" event.
// A page's own failure is counted and the run goes on; a stop takes effect before the
// next page.
Result<CollectionSummary> run_fixture_collection(const std::filesystem::path& folder, std::string_view scenario,
                                                 std::int64_t limit, const app::CollectionStopFlag& stop,
                                                 EventSink& events,
                                                 const HelperOperationRunner& run = default_helper_runner());

}  // namespace qob::collection
