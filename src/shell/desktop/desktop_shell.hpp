#pragma once
// The desktop shell: one GTK window with the embedded page, the bridge to the
// command dispatcher, the setup hook once the event loop runs, and the exit hook.
namespace qob::desktop {

// Builds and runs the shell; ends the process when the application exits and never
// returns. A failure to build ends it with status 101, a failed setup hook with 1.
[[noreturn]] void run_app();

}  // namespace qob::desktop
