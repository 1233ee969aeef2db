/*
 * Walks a list of job URLs for a collection run and turns each distinct URL into one outcome. A
 * job already stored under that URL is reused; any other URL is fetched live through the helper
 * runner and then stored by persist_detail_outcome. The stored jobs are read once at the start on
 * a short-lived connection, and each later write opens its own, so no connection is open during a
 * helper call. After each URL the walk logs its timing, emits a progress event, passes the outcome
 * to the optional handler and keeps it. An access challenge or an authentication demand ends the
 * walk.
 */
#include "collection/seek_collection.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "collection/source_throttle.hpp"
#include "platform/diagnostics.hpp"

namespace qob::collection {

namespace {

using StoredByUrl = std::unordered_map<std::string, store::SavedJob>;

// True only for a NotSaved outcome whose page met an access challenge or asked for authentication.
// An error, a saved job or an incomplete page lets the walk go on to the next URL.
bool ends_collection(const CollectionItemOutcome& item) {
  if (!item.outcome) return false;
  const auto* not_saved = std::get_if<job_save::NotSaved>(&*item.outcome);
  return not_saved && (std::holds_alternative<detail_outcome::AccessChallenge>(not_saved->outcome) ||
                       std::holds_alternative<detail_outcome::AuthenticationRequired>(not_saved->outcome));
}

// Sets exactly one of outcome and error. A URL found in the stored map is answered from it without
// a helper run, so it has no diagnostics. Otherwise the live reply's diagnostics are kept even
// when storing the job then fails.
CollectionItemOutcome collect_one(const std::filesystem::path& folder, const std::string& url,
                                  const StoredByUrl& stored, const HelperOperationRunner& helper) {
  CollectionItemOutcome item;
  item.url = url;
  if (auto reused = stored.find(url); reused != stored.end()) {
    item.outcome = job_save::Saved{reused->second};
    return item;
  }
  // A helper failure, such as one that cannot start, times out or gives a bad response, becomes
  // this URL's error and not the run's.
  auto reply = fetch_live_detail(url, helper);
  if (!reply) {
    item.error = reply.error();
    return item;
  }
  item.diagnostics = std::move(reply->diagnostics);
  auto persisted = persist_detail_outcome(folder, std::move(reply->outcome));
  if (persisted) {
    item.outcome = std::move(*persisted);
  } else {
    item.error = persisted.error();
  }
  return item;
}

}  // namespace

json::Ordered to_json(const JobSaveResult& result) {
  json::Ordered out = json::Ordered::object();
  if (const auto* saved = std::get_if<job_save::Saved>(&result)) {
    out["kind"] = "saved";
    out["job"] = store::to_json(saved->job);
  } else {
    out["kind"] = "notSaved";
    out["outcome"] = to_json(std::get<job_save::NotSaved>(result).outcome);
  }
  return out;
}

json::Ordered to_json(const CollectionItemOutcome& item) {
  json::Ordered out = json::Ordered::object();
  out["url"] = item.url;
  // A missing outcome is written as null, so every item carries all four keys whichever of outcome
  // and error it has.
  out["outcome"] = item.outcome ? to_json(*item.outcome) : json::Ordered(nullptr);
  out["error"] = json::or_null(item.error);
  out["diagnostics"] = serialize_browser_diagnostics(item.diagnostics);
  return out;
}

std::string dump_collection_outcomes(const std::vector<CollectionItemOutcome>& items) {
  // Each item is dumped and appended on its own, so only one item's JSON tree exists at a time; an
  // empty list gives "[]".
  std::string text = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += ',';
    text += json::dump(to_json(items[i]));
  }
  text += ']';
  return text;
}

Result<std::vector<CollectionItemOutcome>> walk_seek_collection(const std::filesystem::path& folder,
                                                                const std::vector<std::string>& urls,
                                                                const std::function<bool()>& stop_requested,
                                                                EventSink& events, const Clock& clock,
                                                                const CollectionItemHandler& on_item,
                                                                const SeekCollectionSeams& seams) {
  // This counts the list as given, before repeats are dropped and before the store is opened. So
  // 51 URLs fail the whole run with nothing emitted, even when many of them are repeats.
  if (urls.size() > kMaxListingsPerCollection) return fail(std::string(kTooManyListings));

  StoredByUrl stored;
  {
    // One query covers all URLs, and the enclosing block closes the connection before any helper
    // runs.
    auto connection = store::open_store(folder);
    if (!connection) return connection.failure();
    auto read = store::newest_jobs_by_url(*connection, urls);
    if (!read) return read.failure();
    stored = std::move(*read);
  }  // no connection is held while the list is walked

  // The default runner paces through run_helper_operation on this run's clock. It captures the
  // clock by reference, so it is only usable during this call.
  const HelperOperationRunner paced = [&clock](std::string_view operation, std::string_view argument,
                                               std::size_t output_limit) {
    return run_helper_operation(operation, argument, output_limit, clock);
  };
  // A seam's runner replaces the whole default, pacing included.
  const HelperOperationRunner& helper = seams.helper ? seams.helper : paced;
  std::vector<CollectionItemOutcome> outcomes;
  std::unordered_set<std::string> seen;
  for (const std::string& url : urls) {
    // The predicate is asked only between URLs, so a stop that arrives during a helper run takes
    // effect after that URL's outcome is emitted. The outcomes so far are returned as a success.
    if (stop_requested()) break;
    if (!seen.insert(url).second) continue;  // a repeat costs nothing and says nothing
    // Timing starts before collect_one, so it covers the pacing wait inside the runner and the
    // store write as well as the page.
    const auto started = clock.now();

    CollectionItemOutcome item = collect_one(folder, url, stored, helper);

    if (diagnostics::enabled()) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - started).count();
      diagnostics::write_line("qob_scan_timing source_collection_including_pacing_ms=" + std::to_string(elapsed));
    }
    // The order is event, then handler, then keep; the handler sees the item before it is moved
    // into outcomes.
    emit_event(events, kSeekCollectionProgressEvent, to_json(item));
    if (on_item) on_item(item);
    // Read before the move, because item is moved from on the next line.
    const bool last = ends_collection(item);
    outcomes.push_back(std::move(item));
    if (last) break;  // the job board wants a person; later URLs would meet the same wall
  }
  return outcomes;
}

Result<std::vector<CollectionItemOutcome>> run_seek_collection(const std::filesystem::path& folder,
                                                               const std::vector<std::string>& urls,
                                                               const app::CollectionStopFlag& stop, EventSink& events, const Clock& clock,
                                                               const SeekCollectionSeams& seams) {
  // The stop flag is wrapped as the predicate, and no per-item handler is passed.
  return walk_seek_collection(folder, urls, [&stop] { return stop.is_set(); }, events, clock, {}, seams);
}

// Null for an error, for NotSaved, or for an item with no outcome; the pointer is valid only as
// long as item is.
const store::SavedJob* saved_job(const CollectionItemOutcome& item) {
  if (!item.outcome) return nullptr;
  const auto* saved = std::get_if<job_save::Saved>(&*item.outcome);
  return saved ? &saved->job : nullptr;
}

// Only a Complete outcome reaches the store. Incomplete, challenge and authentication outcomes
// come back as NotSaved without opening a connection.
Result<JobSaveResult> persist_detail_outcome(const std::filesystem::path& folder, DetailOutcome outcome) {
  auto* complete = std::get_if<detail_outcome::Complete>(&outcome);
  if (!complete) return JobSaveResult{job_save::NotSaved{std::move(outcome)}};

  auto connection = store::open_store(folder);
  if (!connection) return connection.failure();
  auto inserted = store::insert_collected_job(*connection, complete->job);
  if (!inserted) return inserted.failure();
  // An empty answer from the insert means no row was added; a new row is returned directly as
  // Saved.
  if (*inserted) return JobSaveResult{job_save::Saved{std::move(**inserted)}};

  // The identity is already stored. Asked of the unique indexes directly, the answer
  // is the very row the insert ran into, and it stands for this job when it passes
  // the same-job rule (a row of another source sharing only the URL does not).
  auto conflicting = store::find_conflicting_job(*connection, complete->job);
  if (!conflicting) return conflicting.failure();
  // Neither a missing conflicting row nor one that fails the same-job test is written over; both
  // fail with kReopenSavedJdError.
  if (!*conflicting) return fail(std::string(store::kReopenSavedJdError));
  // Wrapped in a one-element vector so that find_stored_job_match's test can be reused.
  std::vector<store::SavedJob> holder{std::move(**conflicting)};
  if (!find_stored_job_match(holder, complete->job)) return fail(std::string(store::kReopenSavedJdError));
  return JobSaveResult{job_save::Saved{std::move(holder.front())}};
}

const store::SavedJob* find_stored_job_match(const std::vector<store::SavedJob>& stored,
                                             const store::CollectedJob& job) {
  // The source must match first, then either the canonical URLs are equal or both external ids are
  // present and equal. Example: a "seek" row with a different URL but the same external id
  // matches; a row of another source with the same URL does not.
  for (const auto& candidate : stored) {
    if (candidate.source != job.source) continue;
    if (candidate.canonical_url == job.canonical_url) return &candidate;
    if (job.external_id && candidate.source_external_id && *job.external_id == *candidate.source_external_id) {
      return &candidate;
    }
  }
  return nullptr;
}

}  // namespace qob::collection
