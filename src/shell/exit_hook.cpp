#include "shell/exit_hook.hpp"

#include <string>

#include "collection/helper_runtime.hpp"
#include "platform/diagnostics.hpp"

namespace qob::shell {

bool run_exit_hook(app::App& app, app::CollectionSlot& slot, TaskRunner& tasks, std::chrono::milliseconds longest) {
  (void)app::cancel_collection_run(slot);  // no run at all is fine
  collection::close_helper_registry();
  collection::terminate_all_helpers();
  collection::remove_helper_temp();
  app.begin_ending();
  if (tasks.wait_idle_for(longest)) return true;
  // Whatever still runs is inside a store transaction or a wait nobody can cut short
  // (another process's lock): ending without it is as safe as a crash.
  if (diagnostics::enabled()) {
    diagnostics::write_line("qob_diagnostics exit: command tasks still ran " + std::to_string(longest.count()) +
                            " ms after the exit began; the process ended without them");
  }
  return false;
}

}  // namespace qob::shell
