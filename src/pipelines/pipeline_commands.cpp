#include "pipelines/pipeline_commands.hpp"

// Bodies not built yet answer with a message that names the command.
namespace qob::pipelines {


CommandResult collect_and_scan(App&, const std::string&, std::uint64_t, const std::vector<std::string>&,
                               std::int64_t, scan::ReviewLanguage) {
  return not_built("collect_and_scan");
}
CommandResult start_job_scan(App&, collection::CollectionSlot&, const std::string&, const std::string&,
                             const std::string&, bool, const scan::ExpectedContext&) {
  return not_built("start_job_scan");
}

}  // namespace qob::pipelines
