#pragma once
// WebKit's processes for this program's page, and the sockets its D-Bus proxy leaves.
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
// (WebKit reaps its children on a thread of its own) is never signalled.
//
// The D-Bus proxy removes its sockets when it ends by itself; killed, it cannot. Its
// sockets in WebKit's folder of the user's runtime folder are read off the proxy
// before it is killed, and removed once it has ended: only those, never another
// program's.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace qob::desktop {

class PageProcesses {
 public:
  // `proxy_socket_folder`: where WebKit has its D-Bus proxy make its sockets. Made
  // before the web context exists: notes the children the program has now.
  explicit PageProcesses(std::filesystem::path proxy_socket_folder);

  // Kills every tree of WebKit's processes below the program started since, waits at
  // most `limit` until they have ended, then removes their D-Bus proxy's sockets.
  // Never fails.
  void end(std::chrono::milliseconds limit) const noexcept;
  // The same over a listing of the program's children taken earlier: an id in it may
  // have been freed and handed to another process since.
  void end(const std::vector<pid_t>& listed, std::chrono::milliseconds limit) const noexcept;

 private:
  struct Noted {
    pid_t pid;
    std::uint64_t start_ticks;
  };
  std::filesystem::path proxy_socket_folder_;
  std::vector<Noted> before_;
};

}  // namespace qob::desktop
