#include "shell/setup.hpp"

#include <cstdio>

#include "collection/helper_runtime.hpp"
#include "collection/packaged_runtime.hpp"
#include "pipelines/scan_concurrency.hpp"
#include "platform/diagnostics.hpp"
#include "platform/paths.hpp"
#include "store/local_migrations.hpp"

namespace qob::shell {

Result<void> setup_app(app::App& app) {
  auto workers = pipelines::scan_concurrency();
  if (!workers) return workers.failure();
  auto resources = resource_dir();
  if (!resources) return fail("could not determine the folder of the running executable");
  collection::register_runtime_dir(*resources);
  // What the helpers of a program killed outright left in the temporary folder.
  collection::remove_ended_helper_temp();

  // Without a data folder there is nothing to maintain, and nothing to say.
  auto folder = app.local_data_dir();
  if (!folder) return {};
  // Why a run deferred is shown only to whoever switched diagnostics on.
  auto report = store::run_startup_maintenance(*folder);
  const std::string text = store::maintenance_report_text(report, diagnostics::enabled());
  if (!text.empty()) std::fputs(text.c_str(), stderr);
  return {};
}

std::string setup_failure_report(std::string_view error) {
  return "Failed to setup app: error encountered during setup hook: " + std::string(error);
}

}  // namespace qob::shell
