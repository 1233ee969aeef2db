#include "shell/sync_commands.hpp"

#include "store/didaviz_store.hpp"
#include "store/local_storage.hpp"

namespace qob::shell {

CommandResult saved_jobs(App& app) {
  auto folder = app.local_data_dir();
  if (!folder) return fail("QOB could not find its local data folder. Restart QOB and try again.");
  auto list = store::load_saved_job_list(*folder);
  if (!list) return list.failure();
  // Thousands of descriptions: write them straight to text instead of building a tree.
  return Reply::from_json_text(store::dump_saved_job_list(*list));
}

// Bodies not built yet answer with a message that names the command.

CommandResult job_review_history(App&, std::int64_t, std::int64_t) { return not_built("job_review_history"); }
CommandResult saved_cover_letters(App&, std::int64_t) { return not_built("saved_cover_letters"); }
CommandResult select_job_scan_profile(App&, std::int64_t) { return not_built("select_job_scan_profile"); }
CommandResult give_ai_transfer_consent(App&) { return not_built("give_ai_transfer_consent"); }
CommandResult job_scan_profiles(App&) { return not_built("job_scan_profiles"); }
CommandResult pending_job_scans(App&) { return not_built("pending_job_scans"); }
CommandResult ai_transfer_consent(App&) { return not_built("ai_transfer_consent"); }
CommandResult local_storage_usage(App& app) {
  auto folder = app.resolve_local_data_dir();
  if (!folder) return folder.failure();
  auto usage = store::measure_local_storage(*folder);
  if (!usage) return usage.failure();
  return store::to_json(*usage);
}

CommandResult protect_job_reviews(App& app, std::int64_t job_id, bool is_protected) {
  auto folder = app.resolve_local_data_dir();
  if (!folder) return folder.failure();
  auto done = store::set_job_protection(*folder, job_id, is_protected);
  if (!done) return done.failure();
  return json::Ordered(nullptr);
}

CommandResult cleanup_local_reviews(App& app, collection::CollectionSlot& slot, std::optional<std::int64_t> review_id) {
  // The slot first: no scan, pipeline or letter may add Reviews while they are removed.
  // The guard frees it on every path out of this body.
  auto run = collection::begin_collection_run(slot);
  if (!run) return run.failure();
  auto folder = app.resolve_local_data_dir();
  if (!folder) return folder.failure();
  auto cleaned = store::cleanup_reviews(*folder, review_id);
  if (!cleaned) return cleaned.failure();
  return store::to_json(*cleaned);
}
CommandResult save_job_scan_profile(App&, std::optional<std::int64_t>, const scan::ProfileInput&) {
  return not_built("save_job_scan_profile");
}
CommandResult archive_job_scan_profile(App&, std::int64_t, bool) { return not_built("archive_job_scan_profile"); }
CommandResult fixture_search(const std::string&) { return not_built("fixture_search"); }
CommandResult save_fixture_job(App&, const std::string&) { return not_built("save_fixture_job"); }

}  // namespace qob::shell
