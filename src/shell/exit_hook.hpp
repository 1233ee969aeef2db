#pragma once
// What the program does as it ends, whichever way it ends (window closed, a signal,
// end of input for the command driver): runs once, on the event-loop thread, after
// the last command was served.
namespace qob::shell {

void run_exit_hook();

}  // namespace qob::shell
