#include "shell/sync_commands.hpp"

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
CommandResult fixture_search(const std::string&) { return not_built("fixture_search"); }
CommandResult save_fixture_job(App&, const std::string&) { return not_built("save_fixture_job"); }

}  // namespace qob::shell
