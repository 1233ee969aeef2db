#include "shell/desktop/page_processes.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>

#include "platform/process.hpp"
#include "platform/text.hpp"

namespace qob::desktop {

namespace fs = std::filesystem;

namespace {

// WebKit's folder for its D-Bus proxy's sockets, and its notes of the sandboxes.
constexpr const char* kProxySocketFolder = "webkitgtk";
constexpr const char* kSandboxNoteFolder = ".flatpak";
// The program's own note of its id, for a later start.
constexpr std::string_view kNotePrefix = "qob-didaviz-page-";
constexpr const char* kNotedId = "pid";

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

// WebKit's notes of the sandboxes of the program with id `pid`: "webkit-<pid>-<n>".
void remove_sandbox_notes(const fs::path& runtime_folder, pid_t pid) {
  const std::string prefix = "webkit-" + std::to_string(pid) + "-";
  std::error_code error;
  for (fs::directory_iterator it(runtime_folder / kSandboxNoteFolder, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || !text::parse_decimal(std::string_view(name).substr(prefix.size()), 1U << 30)) {
      continue;
    }
    struct stat about {};
    if (::lstat(it->path().c_str(), &about) != 0 || !S_ISDIR(about.st_mode) || about.st_uid != ::geteuid()) continue;
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

// What a program killed outright left: its note names its id, and the notes of its
// sandboxes carry it. While a process has that id it may be another program's page.
void remove_what_an_ended_page_left(const fs::path& runtime_folder, const fs::path& note) {
  std::string text;
  std::getline(std::ifstream(note / kNotedId), text);
  const auto pid = text::parse_decimal(text, 1U << 30);
  if (!pid || *pid == 0) return;
  if (::kill(static_cast<pid_t>(*pid), 0) == 0 || errno != ESRCH) return;
  remove_sandbox_notes(runtime_folder, static_cast<pid_t>(*pid));
}

}  // namespace

PageProcesses::PageProcesses(fs::path runtime_folder) : runtime_folder_(std::move(runtime_folder).lexically_normal()) {
  for (pid_t child : process::process_children(::getpid())) {
    auto held = process::HeldProcess::hold(child);
    auto stat = held ? process::read_stat(*held) : std::nullopt;
    if (stat) before_.push_back({child, stat->start_ticks});
  }
  remove_ended_temp_spaces(runtime_folder_, kNotePrefix,
                           [this](const fs::path& note) { remove_what_an_ended_page_left(runtime_folder_, note); });
  if (auto note = TempSpace::create(runtime_folder_, kNotePrefix)) {
    std::ofstream(note->path() / kNotedId) << ::getpid() << '\n';
    note_.emplace(std::move(*note));
  }
}

void PageProcesses::kill() noexcept {
  try {
    kill(process::process_children(::getpid()));
  } catch (...) {
    // Out of memory while listing: WebKit's processes end with the program's
    // connections.
  }
}

void PageProcesses::kill(const std::vector<pid_t>& listed) noexcept {
  const pid_t self = ::getpid();
  killed_at_ = std::chrono::steady_clock::now();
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
      auto tree = process::ProcessTree::collect(std::move(*held));
      note_proxy_sockets(tree, runtime_folder_ / kProxySocketFolder, sockets);
      tree.kill();
      killed_.push_back(std::move(tree));
    }
    // Killed, none of them serves or writes these any more.
    remove_sockets(sockets);
    remove_sandbox_notes(runtime_folder_, self);
    note_.reset();
  } catch (...) {
    // Out of memory: what is held is killed as its tree goes.
  }
}

bool PageProcesses::wait_until_ended(std::chrono::milliseconds limit) const noexcept {
  const auto since_kill =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed_at_);
  return process::wait_until_ended(killed_, std::max(limit - since_kill, std::chrono::milliseconds(0)));
}

}  // namespace qob::desktop
