#include "pipelines/pipeline_commands.hpp"

#include "pipelines/automatic_scans.hpp"

// Bodies not built yet answer with a message that names the command.
namespace qob::pipelines {


CommandResult collect_and_scan(App&, const std::string&, std::uint64_t, const std::vector<std::string>&,
                               std::int64_t, scan::ReviewLanguage) {
  return not_built("collect_and_scan");
}
CommandResult start_job_scan(App& app, collection::CollectionSlot& slot, const std::string& credential,
                             const std::string& keyword, const std::string& location, bool continuous,
                             const scan::ExpectedContext& expected) {
  auto summary = run_automatic_scan(app, slot, credential, keyword, location, continuous, expected);
  if (!summary) return summary.failure();
  return Reply(to_json(*summary));
}

}  // namespace qob::pipelines
