#include "scan/scan_commands.hpp"

#include "scan/api_health.hpp"

// Bodies not built yet answer with a message that names the command.
namespace qob::scan {


CommandResult scan_saved_job(App&, collection::CollectionSlot&, const std::string&, std::int64_t, bool,
                             std::int64_t, ReviewLanguage) {
  return not_built("scan_saved_job");
}
CommandResult job_scan_usage(const std::string& credential, const std::optional<std::string>& cursor) {
  auto reply = usage_reply(open_api_connection(), credential, cursor);
  if (!reply) return reply.failure();
  return Reply(std::move(*reply));
}
CommandResult job_scan_quota(const std::string& credential) {
  auto reply = quota_reply(open_api_connection(), credential);
  if (!reply) return reply.failure();
  return Reply(std::move(*reply));
}
CommandResult saved_job_reviews(App&, std::int64_t, const std::optional<std::string>&) {
  return not_built("saved_job_reviews");
}
CommandResult recover_pending_job_scans(App&, collection::CollectionSlot&, const std::string&, std::int64_t) {
  return not_built("recover_pending_job_scans");
}
CommandResult api_server_health() { return Reply(to_json(check_api_health(open_api_connection()))); }

}  // namespace qob::scan
