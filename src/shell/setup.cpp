#include "shell/setup.hpp"

#include "collection/packaged_runtime.hpp"
#include "pipelines/scan_concurrency.hpp"
#include "platform/paths.hpp"

namespace qob::shell {

Result<void> setup_app(App& /*app*/) {
  auto workers = pipelines::scan_concurrency();
  if (!workers) return workers.failure();
  auto resources = resource_dir();
  if (!resources) return fail("could not determine the folder of the running executable");
  collection::register_runtime_dir(*resources);
  return {};
}

std::string setup_failure_report(std::string_view error) {
  return "Failed to setup app: error encountered during setup hook: " + std::string(error);
}

}  // namespace qob::shell
