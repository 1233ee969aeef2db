#include "collection/collection_commands.hpp"

#include <functional>
#include <system_error>
#include <thread>

#include "collection/browser_readiness.hpp"
#include "collection/fixture_collection.hpp"
#include "collection/seek_collection.hpp"
#include "collection/seek_source.hpp"
#include "platform/diagnostics.hpp"

namespace qob::collection {


CommandResult browser_readiness() { return to_json(check_browser_readiness()); }
CommandResult cancel_collection(app::CollectionSlot& slot) {
  auto cancelled = app::cancel_collection_run(slot);
  if (!cancelled) return cancelled.failure();
  return Reply(json::Ordered(nullptr));
}

namespace {

constexpr std::string_view kCollectionWorkerFailed = "QOB JD collection worker failed. Try again.";
constexpr std::string_view kSearchWorkerFailed = "QOB search worker failed. Try again.";
constexpr std::string_view kFixtureWorkerFailed = "QOB collection worker failed. Restart QOB and try again.";

// Runs `work` on a blocking worker thread that owns the run's guard and lets it go,
// freeing the slot, before the body replies. None when the worker could not run or
// ended abruptly; the guard is released on those paths too.
template <typename T>
std::optional<Result<T>> run_guarded_worker(app::CollectionRunGuard guard,
                                            std::function<Result<T>(const app::CollectionStopFlag&)> work) {
  std::optional<Result<T>> outcome;
  try {
    std::thread worker([&outcome, guard = std::move(guard), work = std::move(work)]() mutable {
      try {
        std::optional<Result<T>> result;
        {
          app::CollectionRunGuard held = std::move(guard);
          result.emplace(work(held.flag()));
        }
        outcome = std::move(result);
      } catch (...) {
        // Unwinding has already released the guard; the body reports the failed worker.
        diagnostics::report_caught("collection worker", std::current_exception());
      }
    });
    worker.join();
  } catch (const std::system_error&) {
    // No thread could be started; the guard went with the worker that never ran.
  }
  return outcome;
}

// Both searches: the URL is built or checked on the worker, then read live.
CommandResult run_search_command(app::CollectionSlot& slot, const std::function<Result<SeekSearchUrl>()>& search_url) {
  auto guard = app::begin_collection_run(slot);
  if (!guard) return guard.failure();
  auto reply =
      run_guarded_worker<SearchReply>(std::move(*guard), [&](const app::CollectionStopFlag&) -> Result<SearchReply> {
        auto search = search_url();
        if (!search) return search.failure();
        return run_live_search(std::move(search->url));
      });
  if (!reply) return fail(std::string(kSearchWorkerFailed));
  if (!*reply) return reply->failure();
  return Reply(to_json(**reply));
}

}  // namespace

CommandResult fixture_detail(const std::string& scenario) {
  auto reply = fetch_fixture_detail(scenario);
  if (!reply) return reply.failure();
  return Reply(to_json(*reply));
}
CommandResult live_seek_query(app::CollectionSlot& slot, const std::string& keyword, const std::string& location,
                              std::int64_t limit, std::optional<SeekWorkType> work_type) {
  return run_search_command(slot, [&] { return build_seek_search_url(keyword, location, limit, work_type); });
}
CommandResult live_seek_search(app::CollectionSlot& slot, const std::string& url, std::int64_t limit) {
  return run_search_command(slot, [&] { return validate_seek_search_url(url, limit); });
}
CommandResult collect_seek_jobs(app::App& app, app::CollectionSlot& slot, const std::vector<std::string>& urls) {
  auto guard = app::begin_collection_run(slot);
  if (!guard) return guard.failure();
  auto folder = app.resolve_local_data_dir();
  if (!folder) return folder.failure();  // the guard goes as the body returns
  auto outcomes = run_guarded_worker<std::vector<CollectionItemOutcome>>(
      std::move(*guard), [&](const app::CollectionStopFlag& stop) { return run_seek_collection(*folder, urls, stop, app.events(), app.clock()); });
  if (!outcomes) return fail(std::string(kCollectionWorkerFailed));
  if (!*outcomes) return outcomes->failure();
  // A cancelled run answers like any other, with what it gathered before the cancel.
  return Reply::from_json_text(dump_collection_outcomes(**outcomes));
}
CommandResult collect_fixture_run(app::App& app, app::CollectionSlot& slot, const std::string& scenario, std::int64_t limit) {
  auto guard = app::begin_collection_run(slot);
  if (!guard) return guard.failure();
  auto folder = app.local_data_dir();
  if (!folder) return fail(std::string(app::kNoLocalDataFolder));  // the guard goes as the body returns
  auto summary = run_guarded_worker<CollectionSummary>(std::move(*guard), [&](const app::CollectionStopFlag& stop) {
    return run_fixture_collection(*folder, scenario, limit, stop, app.events());
  });
  if (!summary) return fail(std::string(kFixtureWorkerFailed));
  if (!*summary) return summary->failure();
  return Reply(to_json(**summary));
}

}  // namespace qob::collection
