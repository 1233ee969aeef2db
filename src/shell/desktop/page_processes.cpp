#include "shell/desktop/page_processes.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "platform/process.hpp"

namespace qob::desktop {

namespace fs = std::filesystem;

namespace {

// WebKit's network process ("WebKitNetworkProcess", which the system shortens to 15
// bytes), its web process when it runs without the sandbox, bubblewrap around the
// web process and around the D-Bus proxy, and the proxy itself.
bool is_webkit_name(std::string_view name) {
  return name.starts_with("WebKit") || name == "bwrap" || name == "xdg-dbus-proxy";
}

// The sockets of the proxies in `tree` that lie in `folder`: WebKit's, never
// another's, for the proxy was given them by WebKit.
void note_proxy_sockets(const process::ProcessTree& tree, const fs::path& folder, std::vector<fs::path>& sockets) {
  for (const auto& held : tree.processes()) {
    const auto stat = process::read_stat(held);
    if (!stat || stat->name != "xdg-dbus-proxy") continue;
    for (const auto& path : process::listening_socket_paths(held)) {
      const fs::path socket = fs::path(path).lexically_normal();
      if (socket.parent_path() == folder) sockets.push_back(socket);
    }
  }
}

void remove_sockets(const std::vector<fs::path>& sockets) {
  for (const auto& socket : sockets) {
    struct stat about {};
    if (::lstat(socket.c_str(), &about) == 0 && S_ISSOCK(about.st_mode)) ::unlink(socket.c_str());
  }
}

}  // namespace

PageProcesses::PageProcesses(fs::path proxy_socket_folder)
    : proxy_socket_folder_(std::move(proxy_socket_folder).lexically_normal()) {
  for (pid_t child : process::process_children(::getpid())) {
    auto held = process::HeldProcess::hold(child);
    auto stat = held ? process::read_stat(*held) : std::nullopt;
    if (stat) before_.push_back({child, stat->start_ticks});
  }
}

void PageProcesses::end(std::chrono::milliseconds limit) const noexcept {
  try {
    end(process::process_children(::getpid()), limit);
  } catch (...) {
    // Out of memory while listing: nothing is left stopped, and WebKit's processes
    // end with the program's connections.
  }
}

void PageProcesses::end(const std::vector<pid_t>& listed, std::chrono::milliseconds limit) const noexcept {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const pid_t self = ::getpid();
  std::vector<process::ProcessTree> trees;
  std::vector<fs::path> sockets;
  try {
    for (pid_t child : listed) {
      auto held = process::HeldProcess::hold(child);
      if (!held) continue;
      // Read while held: the program's child now, not one it had before its page.
      const auto stat = process::read_stat(*held);
      if (!stat || stat->parent != self || !is_webkit_name(stat->name)) continue;
      const bool noted = std::any_of(before_.begin(), before_.end(), [&](const Noted& before) {
        return before.pid == child && before.start_ticks == stat->start_ticks;
      });
      if (noted) continue;
      auto tree = process::stop_process_tree(std::move(*held));
      note_proxy_sockets(tree, proxy_socket_folder_, sockets);
      tree.kill();
      trees.push_back(std::move(tree));
    }
    // Killed, the proxy serves its sockets no more.
    remove_sockets(sockets);
    for (const auto& tree : trees) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (!tree.wait_until_ended(std::max(left, std::chrono::milliseconds(0)))) break;
    }
  } catch (...) {
    // Out of memory: what is held is killed as its tree goes.
  }
}

}  // namespace qob::desktop
