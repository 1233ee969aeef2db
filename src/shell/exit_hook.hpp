#pragma once
// The end of the application, whichever way it ends (the window closed, a signal, the
// end of the command driver's input), in one place and in this order:
// 1. the run that holds the collection slot is cancelled: its loops stop, its waits
//    end and it dispatches nothing more;
// 2. no browser helper may start any more, and then every helper still running is
//    ended with its process tree (in this order, so that a run whose helper dies
//    cannot start another one that nobody would end); once they have ended (a bounded
//    wait), the helpers' temporary files are removed;
// 3. the requests to the scan service in flight are given up, and no new one is sent;
// 4. the command tasks are awaited, for a bounded time.
// What this cuts short loses nothing: every store write is one transaction, and a paid
// request already sent stays pending for the next Job Scan or the recovery.
#include <chrono>

#include "app/app.hpp"
#include "app/collection_slot.hpp"
#include "shell/commands.hpp"

namespace qob::shell {

// Long enough for tasks to see the stop, the killed helpers and the given-up requests
// (each within 100 ms); short enough that the process is gone within a second.
inline constexpr std::chrono::milliseconds kExitTaskWait{500};

// Runs once, on the event-loop thread, after the last command was served. Returns
// whether every task ended within `longest`; the caller ends the process either way.
bool run_exit_hook(app::App& app, app::CollectionSlot& slot, TaskRunner& tasks,
                   std::chrono::milliseconds longest = kExitTaskWait);

}  // namespace qob::shell
