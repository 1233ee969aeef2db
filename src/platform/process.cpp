#include "platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <limits>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "platform/text.hpp"

extern char** environ;

namespace qob::process {

namespace {

std::string system_reason(int error) { return std::strerror(error); }

// When a wait of `limit` from now ends. A limit of years is no limit; beyond that the
// deadline would overflow the clock.
std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds limit) {
  constexpr auto kLongest = std::chrono::hours(24 * 365);
  return std::chrono::steady_clock::now() + std::min<std::chrono::milliseconds>(limit, kLongest);
}

// posix_spawn's C objects, destroyed on every path.
struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};
struct SpawnAttributes {
  posix_spawnattr_t attributes;
  SpawnAttributes() { posix_spawnattr_init(&attributes); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
};

// The inherited environment with the command's own entries put over it.
std::vector<std::string> child_environment(const Command& command) {
  std::vector<std::string> out;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    std::string_view name = text.substr(0, text.find('='));
    bool replaced =
        std::any_of(command.env.begin(), command.env.end(), [&](const auto& pair) { return pair.first == name; });
    if (!replaced) out.emplace_back(text);
  }
  for (const auto& [name, value] : command.env) out.push_back(name + "=" + value);
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

namespace {

// `qob-helper-guard` in the folder of the running executable.
Result<std::string> helper_guard_path() {
  std::error_code error;
  auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail(error.message());
  if (!executable.is_absolute()) return fail("the running executable has no absolute path");
  return (executable.parent_path() / kHelperGuardName).string();
}

// What became of a guard's start.
enum class GuardStart { started, failed, unheard };

// Waits for the guard's report on descriptor 3, an int: 0 once the command has
// started, or the errno of its failed start (in `error`). A guard that ends without a
// report has failed to start. One that neither reports nor ends (someone stopped it
// before it could) is unheard once `wait.limit` has passed or `wait.stopped` answers
// true, asked every few milliseconds.
GuardStart await_guard_report(int fd, const StartWait& wait, int& error) {
  constexpr auto kSlice = std::chrono::milliseconds(10);
  const auto deadline = deadline_after(wait.limit);
  std::size_t have = 0;
  auto* bytes = reinterpret_cast<char*>(&error);
  while (have < sizeof error) {
    if (wait.stopped && wait.stopped()) return GuardStart::unheard;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return GuardStart::unheard;
    pollfd one{fd, POLLIN, 0};
    const int ready = ::poll(&one, 1, static_cast<int>(std::min(left, kSlice).count()));
    if (ready < 0 && errno != EINTR) return GuardStart::failed;
    if (ready <= 0) continue;
    ssize_t n = ::read(fd, bytes + have, sizeof error - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return GuardStart::failed;
    have += static_cast<std::size_t>(n);
  }
  return error == 0 ? GuardStart::started : GuardStart::failed;
}

constexpr int kGuardReportFd = 3;

// Every child starts in a process group of its own, with no signal blocked and SIGPIPE
// at its default, whatever the calling thread has set.
int set_child_attributes(posix_spawnattr_t& attributes) {
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  int rc = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&attributes, 0);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attributes, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attributes, &defaults);
  return rc;
}

}  // namespace

Result<Child> Child::spawn(const Command& command, Output output, Guard guard, const StartWait& wait) {
  UniqueFd read_end, write_end;
  if (output == Output::pipe) {
    int fds[2];
    // Close-on-exec, so no other child started meanwhile inherits a write end and
    // keeps this pipe open after our child has ended.
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(system_reason(errno));
    read_end = UniqueFd(fds[0]);
    write_end = UniqueFd(fds[1]);
  }

  std::vector<std::string> argv_strings;
  argv_strings.reserve(command.args.size() + 3);
  UniqueFd report_read, report_write;
  if (guard == Guard::helper) {
    auto guard_program = helper_guard_path();
    if (!guard_program) return fail(guard_program.error());
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(system_reason(errno));
    report_read = UniqueFd(fds[0]);
    report_write = UniqueFd(fds[1]);
    argv_strings.push_back(std::move(*guard_program));
    argv_strings.push_back(std::to_string(::getpid()));
  }
  argv_strings.push_back(command.program);
  argv_strings.insert(argv_strings.end(), command.args.begin(), command.args.end());

  SpawnActions actions;
  int rc = posix_spawn_file_actions_addopen(&actions.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) {
    rc = output == Output::pipe
             ? posix_spawn_file_actions_adddup2(&actions.actions, write_end.get(), STDOUT_FILENO)
             : posix_spawn_file_actions_addopen(&actions.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  if (rc == 0 && report_write) {
    rc = posix_spawn_file_actions_adddup2(&actions.actions, report_write.get(), kGuardReportFd);
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Whatever else the program has open stays out of the child.
  const int first_closed = report_write ? kGuardReportFd + 1 : STDERR_FILENO + 1;
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions.actions, first_closed);
#endif
  if (rc != 0) return fail(system_reason(rc));

  SpawnAttributes attributes;
  rc = set_child_attributes(attributes.attributes);
  if (rc != 0) return fail(system_reason(rc));

  auto argv = pointers(argv_strings);
  auto env_strings = child_environment(command);
  auto envp = pointers(env_strings);

  pid_t pid = -1;
  // glibc reports a failed exec (missing program, no permission) here, not as an
  // exit status of the child. The guard is started by its path only.
  rc = guard == Guard::helper
           ? posix_spawn(&pid, argv[0], &actions.actions, &attributes.attributes, argv.data(), envp.data())
           : posix_spawnp(&pid, argv[0], &actions.actions, &attributes.attributes, argv.data(), envp.data());
  if (rc != 0) return fail(system_reason(rc));
  if (report_write) {
    report_write.reset();  // so a guard that dies unheard ends the wait
    int error = 0;
    const GuardStart start = await_guard_report(report_read.get(), wait, error);
    if (start != GuardStart::started) {
      // The guard is killed with its group (its own from the spawn on) before it is
      // reaped: one unheard may yet start something, and one that reported a failure
      // exits at once unless someone stopped it first, when the reap would wait for good.
      Child given_up(pid, UniqueFd(), guard);
      given_up.kill();
      given_up.reap();
      if (start == GuardStart::unheard) return fail("the helper guard did not report its start");
      return fail(error != 0 ? system_reason(error) : "the helper guard ended before starting the command");
    }
  }
  return Child(pid, std::move(read_end), guard);
}

Child::~Child() {
  if (pid_ < 0) return;
  end();
  reap();
}

Result<std::optional<ExitStatus>> Child::try_exit() const {
  if (pid_ < 0) return fail("the child has been reaped");
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(system_reason(errno));
  if (info.si_pid == 0) return std::optional<ExitStatus>{};
  ExitStatus status;
  status.exited = info.si_code == CLD_EXITED;
  status.code = info.si_status;
  return std::optional<ExitStatus>{status};
}

bool Child::wait_for_exit(std::chrono::milliseconds limit) const noexcept {
  // Polled: only a pidfd could be waited on, and the program must end its children
  // where there is none. A child that ends is seen within a couple of milliseconds.
  constexpr auto kPollInterval = std::chrono::milliseconds(2);
  const auto deadline = deadline_after(limit);
  while (true) {
    auto status = try_exit();
    if (!status || status->has_value()) return status.ok();
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

void Child::ask_to_end() const noexcept {
  if (pid_ < 0 || guard_ != Guard::helper) return;
  signal_own_child(pid_, SIGTERM);
  signal_own_child(pid_, SIGCONT);
}

void Child::kill() const noexcept {
  if (pid_ < 0) return;
  // Where pidfds exist, everything below the child goes as well, however far it has
  // left the group: a guard someone keeps stopped cannot end its tree itself.
  if (auto held = HeldProcess::hold(pid_)) ProcessTree::collect(std::move(*held)).kill();
  signal_own_group(pid_, SIGKILL);
  signal_own_child(pid_, SIGKILL);
}

void Child::end(std::chrono::milliseconds limit) const noexcept {
  if (pid_ < 0) return;
  if (guard_ == Guard::helper) {
    ask_to_end();
    wait_for_exit(limit);
  }
  kill();
}

void Child::reap() noexcept {
  if (pid_ < 0) return;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

bool signal_own_child(pid_t pid, int signal) noexcept {
  if (pid <= 0) return false;
  return ::kill(pid, signal) == 0;
}

bool signal_own_group(pid_t leader, int signal) noexcept {
  if (leader <= 1) return false;
  return ::kill(-leader, signal) == 0;
}

namespace {

// The whole file at `path`, however long (the kernel decides how long a /proc file
// is: a status lists every supplementary group before the namespaces), or none when it
// cannot be read (a process's file once the process is gone).
std::optional<std::string> read_whole_file(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  constexpr std::size_t kChunk = 4096;
  for (;;) {
    const std::size_t have = text.size();
    text.resize(have + kChunk);
    const ssize_t n = ::read(fd, text.data() + have, kChunk);
    text.resize(have + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    if (n < 0) text.clear();  // cut short: none rather than a part
    break;
  }
  ::close(fd);
  if (text.empty()) return std::nullopt;
  return text;
}

// /proc/<pid>/<name>, as read_whole_file.
std::optional<std::string> read_proc_file(pid_t pid, const char* name) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/%s", static_cast<int>(pid), name);
  return read_whole_file(path);
}

// Positions after the command name: state, parent, group, ..., start time (the 22nd
// field of the line).
constexpr std::size_t kParentField = 1;
constexpr std::size_t kGroupField = 2;
constexpr std::size_t kStartField = 19;

// What one /proc/<pid>/stat tells, or none once the process is gone. The command name
// in parentheses may itself hold ')' and spaces, so the fields are read after the
// last ')'.
std::optional<ProcessStat> parse_stat(pid_t pid) {
  const auto read = read_proc_file(pid, "stat");
  if (!read) return std::nullopt;
  std::string_view text(*read);
  const auto open_paren = text.find('(');
  const auto close_paren = text.rfind(')');
  if (open_paren == std::string_view::npos || close_paren == std::string_view::npos || close_paren < open_paren ||
      text.size() < close_paren + 3 || text[close_paren + 1] != ' ') {
    return std::nullopt;
  }
  std::array<std::optional<std::uint64_t>, kStartField + 1> numbers;
  std::string_view rest = text.substr(close_paren + 2);
  for (std::size_t index = 0; index < numbers.size() && !rest.empty(); ++index) {
    const auto space = rest.find_first_of(" \n");
    numbers[index] = text::parse_decimal(rest.substr(0, space), std::numeric_limits<std::uint64_t>::max());
    rest.remove_prefix(space == std::string_view::npos ? rest.size() : space + 1);
  }
  const auto& parent = numbers[kParentField];
  const auto& group = numbers[kGroupField];
  const auto& start = numbers[kStartField];
  if (!parent || !group || !start || *parent > (1U << 30) || *group > (1U << 30)) return std::nullopt;
  ProcessStat out;
  out.parent = static_cast<pid_t>(*parent);
  out.group = static_cast<pid_t>(*group);
  out.name = std::string(text.substr(open_paren + 1, close_paren - open_paren - 1));
  out.start_ticks = *start;
  return out;
}

// Every process now visible, mapped to its children; none where /proc is not this
// process's own.
std::unordered_map<pid_t, std::vector<pid_t>> process_children_table() {
  std::unordered_map<pid_t, std::vector<pid_t>> table;
  if (!proc_is_own()) return table;
  DIR* proc = ::opendir("/proc");
  if (!proc) return table;
  while (const dirent* entry = ::readdir(proc)) {
    auto pid = text::parse_decimal(entry->d_name, 1U << 30);
    if (!pid || *pid == 0) continue;
    if (auto stat = parse_stat(static_cast<pid_t>(*pid))) table[stat->parent].push_back(static_cast<pid_t>(*pid));
  }
  ::closedir(proc);
  return table;
}

// The inode numbers of the sockets among the open descriptors of `pid`.
std::vector<std::string> socket_inodes(pid_t pid) {
  std::vector<std::string> inodes;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = ::opendir(folder.c_str());
  if (!fds) return inodes;
  while (const dirent* entry = ::readdir(fds)) {
    if (entry->d_name[0] == '.') continue;
    char target[128];
    const std::string link = folder + "/" + entry->d_name;
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    std::string_view text(target, static_cast<std::size_t>(n));
    // "socket:[12345]"
    if (text.starts_with("socket:[") && text.ends_with("]")) inodes.emplace_back(text.substr(8, text.size() - 9));
  }
  ::closedir(fds);
  return inodes;
}

}  // namespace

// Whether /proc shows this process's own pid namespace: a /proc mounted for another
// (a sandbox's, the host's) names processes by ids that here belong to others. The
// "NSpid:" line of /proc/self/status lists this process's id in every pid namespace
// from /proc's own down to the process's, so it holds one id only when the two are
// the same. Comparing the id /proc gives "self" with our own is not enough: in an
// inner namespace the two ids can happen to be equal.
bool proc_is_own(const char* status_path) {
  const auto status = read_whole_file(status_path);
  if (!status) return false;
  constexpr std::string_view kField = "\nNSpid:";
  const auto at = status->find(kField);
  if (at == std::string::npos) return false;
  std::string_view ids(*status);
  ids.remove_prefix(at + kField.size());
  ids = ids.substr(0, ids.find('\n'));
  const auto first = ids.find_first_not_of(" \t");
  if (first == std::string_view::npos) return false;
  ids.remove_prefix(first);
  const auto last = ids.find_last_not_of(" \t");
  ids = ids.substr(0, last + 1);
  if (ids.find_first_of(" \t") != std::string_view::npos) return false;  // more than one namespace
  const auto id = text::parse_decimal(ids, 1U << 30);
  return id && static_cast<pid_t>(*id) == ::getpid();
}

std::optional<HeldProcess> HeldProcess::hold(pid_t pid) noexcept {
  if (pid <= 0) return std::nullopt;
  // Close-on-exec from the start, so no child started meanwhile inherits it.
  // Through syscall(): the C library's declarations of the pidfd calls lack C linkage
  // in some versions (Debian 12's among them).
  UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)));
  if (!fd) return std::nullopt;
  return HeldProcess(pid, std::move(fd));
}

bool pidfds_available() noexcept {
  // Asked once: the answer cannot change while the program runs.
  static const bool available = [] {
    UniqueFd self(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0U)));
    return self && ::syscall(SYS_pidfd_send_signal, self.get(), 0, nullptr, 0U) == 0;
  }();
  return available;
}

bool HeldProcess::signal(int signal) const noexcept {
  return ::syscall(SYS_pidfd_send_signal, fd_.get(), signal, nullptr, 0U) == 0;
}

bool HeldProcess::ended() const noexcept {
  pollfd one{fd_.get(), POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&one, 1, 0);
  } while (rc < 0 && errno == EINTR);
  return rc != 0;  // readable once it has ended; an error tells nothing more
}

std::optional<ProcessStat> read_stat(const HeldProcess& process) {
  auto stat = parse_stat(process.pid());
  // Still running after the read: the id was this process's all along, so what was
  // read is its own.
  if (!stat || process.ended()) return std::nullopt;
  return stat;
}

std::vector<std::string> listening_socket_paths(const HeldProcess& process) {
  const auto inodes = socket_inodes(process.pid());
  if (inodes.empty()) return {};
  auto table = read_proc_file(process.pid(), "net/unix");
  if (!table) return {};
  auto paths = listening_socket_paths_in(*table, inodes);
  if (process.ended()) return {};
  return paths;
}

std::vector<std::string> listening_socket_paths_in(std::string_view net_unix, std::span<const std::string> inodes) {
  // One socket a line, after a heading: "Num: RefCount Protocol Flags Type St Inode
  // Path". The kernel pads the inode to five places ("%5lu"), so fields are parted by
  // runs of spaces; the path, when the socket has one, follows the inode after a single
  // space and runs to the end of the line, spaces and all.
  constexpr std::string_view kListening = "00010000";
  constexpr std::size_t kFlagsField = 3;
  constexpr std::size_t kInodeField = 6;
  std::vector<std::string> paths;
  std::string_view rest = net_unix;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    std::array<std::string_view, kInodeField + 1> field;
    std::size_t count = 0;
    while (count < field.size()) {
      const auto start = line.find_first_not_of(' ');
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      const auto space = line.find(' ');
      field[count++] = line.substr(0, space);
      line.remove_prefix(space == std::string_view::npos ? line.size() : space);
    }
    if (count < field.size() || field[kFlagsField] != kListening || !line.starts_with(' ')) continue;
    // An abstract name begins with '@'; a socket bound to a path has it last.
    const std::string_view path = line.substr(1);
    if (!path.starts_with('/')) continue;
    if (std::find(inodes.begin(), inodes.end(), field[kInodeField]) != inodes.end()) paths.emplace_back(path);
  }
  return paths;
}

bool ProcessTree::holds(pid_t pid) const {
  return std::any_of(processes_.begin(), processes_.end(), [pid](const HeldProcess& p) { return p.pid() == pid; });
}

ProcessTree ProcessTree::collect(HeldProcess root) noexcept {
  ProcessTree tree;
  try {
    tree.processes_.push_back(std::move(root));
    // Look again until no new process turns up: one may have been started just as
    // its parent was looked at.
    constexpr int kLooks = 8;
    for (int look = 0; look < kLooks; ++look) {
      bool grew = false;
      auto table = process_children_table();
      // By index: the list grows while it is walked, and what it gains is walked too.
      for (std::size_t i = 0; i < tree.processes_.size(); ++i) {
        const pid_t parent = tree.processes_[i].pid();
        auto found = table.find(parent);
        if (found == table.end()) continue;
        for (pid_t child : found->second) {
          if (tree.holds(child)) continue;
          auto held = HeldProcess::hold(child);
          if (!held) continue;
          // Its parent, read while it is held, and the parent still running after the
          // read: only then was that parent id the held parent's own. Once the parent
          // has ended, its children have gone to another and its id may be a
          // stranger's, so nothing more is taken below it.
          auto stat = read_stat(*held);
          if (tree.processes_[i].ended()) break;
          if (!stat || stat->parent != parent) continue;
          tree.processes_.push_back(std::move(*held));
          grew = true;
        }
      }
      if (!grew) break;
    }
  } catch (...) {
    // Out of memory while collecting: what is held is still there to kill.
  }
  return tree;
}

ProcessTree ProcessTree::collect_below(const HeldProcess& root) noexcept {
  // The root held once more for the walk (running after the hold, it is the same
  // process), and left out of the tree afterwards.
  auto again = HeldProcess::hold(root.pid());
  if (!again || root.ended()) return {};
  ProcessTree tree = collect(std::move(*again));
  if (!tree.processes_.empty()) tree.processes_.erase(tree.processes_.begin());
  return tree;
}

void ProcessTree::kill() const noexcept {
  for (const auto& process : processes_) process.signal(SIGKILL);
}

bool ProcessTree::wait_until_ended(std::chrono::milliseconds limit) const noexcept {
  return process::wait_until_ended(std::span<const ProcessTree>(this, 1), limit);
}

bool wait_until_ended(std::span<const ProcessTree> trees, std::chrono::milliseconds limit) noexcept {
  std::vector<pollfd> waiting;
  try {
    for (const auto& tree : trees) {
      for (const auto& process : tree.processes()) waiting.push_back({process.fd(), POLLIN, 0});
    }
  } catch (...) {
    return false;
  }
  const auto deadline = deadline_after(limit);
  while (!waiting.empty()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int rc = ::poll(waiting.data(), waiting.size(), static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (rc < 0 && errno != EINTR) return false;
    std::erase_if(waiting, [](const pollfd& one) { return one.revents != 0; });
    if (!waiting.empty() && std::chrono::steady_clock::now() >= deadline) return false;
  }
  return true;
}

std::vector<pid_t> process_descendants(pid_t root) {
  auto table = process_children_table();
  std::vector<pid_t> out;
  std::deque<pid_t> queue{root};
  while (!queue.empty()) {
    pid_t next = queue.front();
    queue.pop_front();
    auto found = table.find(next);
    if (found == table.end()) continue;
    for (pid_t child : found->second) {
      if (child == root || std::find(out.begin(), out.end(), child) != out.end()) continue;
      out.push_back(child);
      queue.push_back(child);
    }
  }
  return out;
}

std::vector<pid_t> process_children(pid_t parent) {
  auto table = process_children_table();
  auto found = table.find(parent);
  return found == table.end() ? std::vector<pid_t>{} : std::move(found->second);
}

}  // namespace qob::process
