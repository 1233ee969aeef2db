#include "shell/sync_commands.hpp"

#include "collection/seek_collection.hpp"
#include "collection/seek_source.hpp"
#include "store/didaviz_store.hpp"

namespace qob::shell {

CommandResult saved_jobs(App& app) {
  auto folder = app.local_data_dir();
  if (!folder) return fail("QOB could not find its local data folder. Restart QOB and try again.");
  auto reply = store::saved_job_list_json(*folder);
  if (!reply) return reply.failure();
  return Reply::from_json_text(std::move(*reply));
}

// Bodies not built yet answer with a message that names the command.

CommandResult job_review_history(App&, std::int64_t, std::int64_t) { return not_built("job_review_history"); }
CommandResult saved_cover_letters(App&, std::int64_t) { return not_built("saved_cover_letters"); }
CommandResult select_job_scan_profile(App&, std::int64_t) { return not_built("select_job_scan_profile"); }
CommandResult give_ai_transfer_consent(App&) { return not_built("give_ai_transfer_consent"); }
CommandResult job_scan_profiles(App&) { return not_built("job_scan_profiles"); }
CommandResult pending_job_scans(App&) { return not_built("pending_job_scans"); }
CommandResult ai_transfer_consent(App&) { return not_built("ai_transfer_consent"); }
CommandResult local_storage_usage(App&) { return not_built("local_storage_usage"); }
CommandResult protect_job_reviews(App&, std::int64_t, bool) { return not_built("protect_job_reviews"); }
CommandResult cleanup_local_reviews(App&, collection::CollectionSlot&, std::optional<std::int64_t>) {
  return not_built("cleanup_local_reviews");
}
CommandResult save_job_scan_profile(App&, std::optional<std::int64_t>, const scan::ProfileInput&) {
  return not_built("save_job_scan_profile");
}
CommandResult archive_job_scan_profile(App&, std::int64_t, bool) { return not_built("archive_job_scan_profile"); }

// Needs neither the data folder nor the store.
CommandResult fixture_search(const std::string& scenario) {
  auto reply = collection::run_fixture_search(scenario);
  if (!reply) return reply.failure();
  return Reply(collection::to_json(*reply));
}

// Unlike collect_seek_jobs, which answers with the row that already holds the job, a
// job that is stored already is a failure here.
CommandResult save_fixture_job(App& app, const std::string& scenario) {
  namespace col = collection;
  auto folder = app.local_data_dir();
  if (!folder) return fail(std::string(kNoLocalDataFolder));
  auto reply = col::fetch_fixture_detail(scenario);
  if (!reply) return reply.failure();
  auto* complete = std::get_if<col::detail_outcome::Complete>(&reply->outcome);
  // Nothing to store, so the store is not even opened.
  if (!complete) return Reply(col::to_json(col::JobSaveResult{col::job_save::NotSaved{std::move(reply->outcome)}}));

  auto connection = store::open_store(*folder);
  if (!connection) return connection.failure();
  auto inserted = store::insert_collected_job(*connection, complete->job);
  if (!inserted) return inserted.failure();
  if (!*inserted) return fail(std::string(store::kSaveJobError));
  return Reply(col::to_json(col::JobSaveResult{col::job_save::Saved{std::move(**inserted)}}));
}

}  // namespace qob::shell
