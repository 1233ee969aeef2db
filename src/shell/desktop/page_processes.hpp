#pragma once
// WebKit's processes for this program's page, and the files they leave in the user's
// runtime folder.
//
// WebKit starts them straight below the program: the network process, and bubblewrap
// around the web process and around the D-Bus proxy. Each ends by itself only while it
// runs (the web process once WebKit ends it, the others with the program's
// connections); one that is stopped or spins never does, and would outlive the
// program. So the program's end kills them, with everything below them.
//
// Only WebKit's own: a launcher may have started children of the program before it
// ran the program (a sandboxed tool in the background is one), and those are not the
// page's, whatever they are named. The children the program had before its web
// context existed are noted then, by id and start time, and never taken for WebKit's.
// Each process is held (a pidfd) from the moment it is found and checked to be the
// program's child after that, so an id freed and handed to another process meanwhile
// (WebKit reaps its children on a thread of its own) is never signalled; nothing is
// taken below one that has ended, and nothing is stopped, so a program killed at any
// moment of its end leaves nothing stopped. Where the system has no pidfds, nothing is
// signalled: WebKit's processes are reaped on WebKit's own thread, so none of their
// ids could be known to be theirs, and they end by themselves (the web process as
// WebKit ends it, the sandboxes with the program, the network process with the
// program's connections) unless one is stopped or spins.
//
// Killed, they leave files that their own end would have removed: the D-Bus proxy's
// sockets (in WebKit's folder "webkitgtk"; read off the proxy before it is killed, so
// only its own go) and WebKit's note of each sandbox (".flatpak/webkit-<the program's
// id>-<n>", which only this program's WebKit names with its id). A program killed
// outright removes none of the notes: a note of the program's own, a locked folder in
// the runtime folder, names its id, and the next start removes what that id left.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/process.hpp"
#include "platform/temp_space.hpp"

namespace qob::desktop {

class PageProcesses {
 public:
  // `runtime_folder`: the user's runtime folder. Made before the web context exists:
  // notes the children the program has now, and removes what the pages of programs
  // killed outright left.
  explicit PageProcesses(std::filesystem::path runtime_folder);

  // Kills every tree of WebKit's processes below the program started since and
  // removes the files they leave. Never fails.
  void kill() noexcept;
  // The same over a listing of the program's children taken earlier: an id in it may
  // have been freed and handed to another process since.
  void kill(const std::vector<pid_t>& listed) noexcept;
  // Waits until every process killed has ended, at most until `limit` after the kill;
  // answers whether they all have.
  bool wait_until_ended(std::chrono::milliseconds limit) const noexcept;

 private:
  struct Noted {
    pid_t pid;
    std::uint64_t start_ticks;
  };
  std::filesystem::path runtime_folder_;
  std::vector<Noted> before_;
  std::optional<TempSpace> note_;
  std::vector<process::ProcessTree> killed_;
  std::chrono::steady_clock::time_point killed_at_;
};

}  // namespace qob::desktop
