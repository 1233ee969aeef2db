#include "scan/scan_commands.hpp"

// Bodies not built yet answer with a message that names the command.
namespace qob::scan {

using shell::not_built;

CommandResult scan_saved_job(App&, collection::CollectionSlot&, const std::string&, std::int64_t, bool,
                             std::int64_t, ReviewLanguage) {
  return not_built("scan_saved_job");
}
CommandResult job_scan_usage(const std::string&, const std::optional<std::string>&) {
  return not_built("job_scan_usage");
}
CommandResult job_scan_quota(const std::string&) { return not_built("job_scan_quota"); }
CommandResult saved_job_reviews(App&, std::int64_t, const std::optional<std::string>&) {
  return not_built("saved_job_reviews");
}
CommandResult recover_pending_job_scans(App&, collection::CollectionSlot&, const std::string&, std::int64_t) {
  return not_built("recover_pending_job_scans");
}
CommandResult api_server_health() { return not_built("api_server_health"); }

}  // namespace qob::scan
