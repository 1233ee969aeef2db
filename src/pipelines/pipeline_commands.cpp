/*
 * Turns the two scan commands into replies. Each runs its pipeline and writes the resulting counts
 * as JSON, or passes the failure text on unchanged. collect_and_scan checks the spending cap,
 * holds the collection slot, and confirms the selected Profile from the local store. It then opens
 * the service connection and reads the concurrency setting before the pipeline starts.
 * start_job_scan leaves all of this to run_automatic_scan.
 */
#include "pipelines/pipeline_commands.hpp"

#include "pipelines/automatic_scans.hpp"
#include "pipelines/scan_concurrency.hpp"
#include "pipelines/scan_pipeline.hpp"
#include "scan/api_client.hpp"
#include "scan/job_scan_profiles.hpp"
#include "scan/saved_reviews.hpp"

namespace qob::pipelines {

CommandResult collect_and_scan(app::App& app, app::CollectionSlot& slot, const std::string& credential,
                               std::uint64_t max_credits, const std::vector<std::string>& urls,
                               std::int64_t evidence_id, scan::ReviewLanguage language) {
  // An over-cap request fails before the slot is taken or any store or service is touched.
  if (max_credits > kMaxSpendingConfirmation) return fail(std::string(kInvalidSpendingConfirmation));
  // Held until the reply is ready, on every way out.
  auto run = app::begin_collection_run(slot);
  if (!run) return run.failure();
  auto folder = app.resolve_local_data_dir();
  if (!folder) return folder.failure();
  auto evidence = [&]() -> Result<scan::SelectedProfile> {
    auto store = store::open_store(*folder);
    if (!store) return store.failure();
    return scan::check_selected_profile(*store, evidence_id, language);
  }();  // the store is closed before the service is asked
  if (!evidence) return evidence.failure();
  auto connection = scan::open_api_connection(app);
  if (!connection) return connection.failure();
  // Read once per run, so an invalid QOB_SCAN_CONCURRENCY fails the command before any Job Scan
  // starts.
  auto concurrency = scan_concurrency();
  if (!concurrency) return concurrency.failure();
  auto progress = run_scan_pipeline(max_credits, app, *folder, credential, urls, *evidence, run->flag(), *connection,
                                    *concurrency);
  if (!progress) return progress.failure();
  return Reply(to_json(*progress));
}
CommandResult start_job_scan(app::App& app, app::CollectionSlot& slot, const std::string& credential,
                             const std::string& keyword, const std::string& location, bool continuous,
                             const scan::ExpectedContext& expected) {
  // The slot is taken inside, only after the search is made.
  auto summary = run_automatic_scan(app, slot, credential, keyword, location, continuous, expected);
  if (!summary) return summary.failure();
  return Reply(to_json(*summary));
}

}  // namespace qob::pipelines
