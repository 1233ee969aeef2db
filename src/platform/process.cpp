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
#include <unordered_map>

#include "platform/text.hpp"

extern char** environ;

namespace qob::process {

namespace {

std::string system_reason(int error) { return std::strerror(error); }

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

// The guard's report on descriptor 3: 0 once the command has started, or the errno of
// its failed start. A guard that ends without a report is a failed start too.
std::optional<int> read_guard_report(int fd) {
  int error = 0;
  std::size_t have = 0;
  auto* bytes = reinterpret_cast<char*>(&error);
  while (have < sizeof error) {
    ssize_t n = ::read(fd, bytes + have, sizeof error - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    have += static_cast<std::size_t>(n);
  }
  return error;
}

constexpr int kGuardReportFd = 3;

}  // namespace

Result<Child> Child::spawn(const Command& command, Output output, Guard guard) {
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
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  rc = posix_spawnattr_setflags(&attributes.attributes,
                                POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&attributes.attributes, 0);  // a group of its own
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attributes.attributes, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attributes.attributes, &defaults);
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
    report_write.reset();  // so a guard that dies unheard ends the read
    auto report = read_guard_report(report_read.get());
    if (!report || *report != 0) {
      // The guard exits at once after a failed start and has started nothing.
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      return fail(report ? system_reason(*report) : "the helper guard ended before starting the command");
    }
  }
  return Child(pid, std::move(read_end));
}

Child::~Child() {
  if (pid_ < 0) return;
  kill_tree();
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

ProcessTree Child::kill_tree() const noexcept {
  if (pid_ < 0) return {};
  // Unreaped, the child still has its id: holding it by that id is holding the child.
  auto held = HeldProcess::hold(pid_);
  return held ? kill_process_tree(std::move(*held)) : ProcessTree{};
}

void Child::reap() noexcept {
  if (pid_ < 0) return;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

namespace {

// At most `limit` bytes from the start of /proc/<pid>/<name>, or none once the
// process is gone.
std::optional<std::string> read_proc_file(pid_t pid, const char* name, std::size_t limit) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/%s", static_cast<int>(pid), name);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  constexpr std::size_t kChunk = 64 * 1024;
  while (text.size() < limit) {
    const std::size_t have = text.size();
    text.resize(std::min(limit, have + kChunk));
    ssize_t n = ::read(fd, text.data() + have, text.size() - have);
    if (n < 0 && errno == EINTR) n = 0;
    if (n <= 0) {
      text.resize(have);
      break;
    }
    text.resize(have + static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (text.empty()) return std::nullopt;
  return text;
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
  const auto read = read_proc_file(pid, "stat", 1023);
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

// Every process now visible, mapped to its children.
std::unordered_map<pid_t, std::vector<pid_t>> children_table() {
  std::unordered_map<pid_t, std::vector<pid_t>> table;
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

std::optional<HeldProcess> HeldProcess::hold(pid_t pid) noexcept {
  if (pid <= 0) return std::nullopt;
  // Close-on-exec from the start, so no child started meanwhile inherits it.
  // Through syscall(): the C library's declarations of the pidfd calls lack C linkage
  // in some versions (Debian 12's among them).
  UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)));
  if (!fd) return std::nullopt;
  return HeldProcess(pid, std::move(fd));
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
  // The sockets of the process's own network namespace, one a line:
  // "Num: RefCount Protocol Flags Type St Inode Path".
  auto table = read_proc_file(process.pid(), "net/unix", std::size_t{64} << 20);
  if (!table) return {};
  constexpr std::string_view kListening = "00010000";
  std::vector<std::string> paths;
  std::string_view rest(*table);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    std::array<std::string_view, 7> field;
    std::size_t count = 0;
    while (count < field.size() && !line.empty()) {
      const auto space = line.find(' ');
      field[count++] = line.substr(0, space);
      line.remove_prefix(space == std::string_view::npos ? line.size() : space + 1);
    }
    // An abstract name begins with '@'; a socket bound to a path has it last.
    if (count < field.size() || field[3] != kListening || !line.starts_with('/')) continue;
    if (std::find(inodes.begin(), inodes.end(), field[6]) != inodes.end()) paths.emplace_back(line);
  }
  if (process.ended()) return {};
  return paths;
}

bool ProcessTree::holds(pid_t pid) const {
  return std::any_of(processes_.begin(), processes_.end(), [pid](const HeldProcess& p) { return p.pid() == pid; });
}

void ProcessTree::stop_below(pid_t root) noexcept {
  try {
    // Look again until no new process turns up: one may have been started just
    // before its parent was stopped.
    constexpr int kRounds = 8;
    for (int round = 0; round < kRounds; ++round) {
      bool grew = false;
      auto table = children_table();
      std::deque<pid_t> parents{root};
      while (!parents.empty()) {
        const pid_t parent = parents.front();
        parents.pop_front();
        auto found = table.find(parent);
        if (found == table.end()) continue;
        for (pid_t child : found->second) {
          if (holds(child)) {
            parents.push_back(child);
            continue;
          }
          auto held = HeldProcess::hold(child);
          if (!held) continue;
          // Its parent now, read while it is held: a process that took a freed id
          // after the snapshot has another parent and is left alone.
          auto stat = read_stat(*held);
          if (!stat || stat->parent != parent) continue;
          held->signal(SIGSTOP);
          processes_.push_back(std::move(*held));
          parents.push_back(child);
          grew = true;
        }
      }
      if (!grew) break;
    }
  } catch (...) {
    // Out of memory while collecting: what is held is still killed.
  }
}

void ProcessTree::kill() noexcept {
  if (killed_) return;
  killed_ = true;
  for (std::size_t i = holds_root_ ? 1 : 0; i < processes_.size(); ++i) processes_[i].signal(SIGKILL);
  if (!holds_root_) return;
  const HeldProcess& root = processes_.front();
  // The group catches anything that left the tree but not the group. The root, held
  // and stopped, has not ended when its stat is read, so a group of its id is its own.
  std::optional<ProcessStat> stat;
  try {
    stat = read_stat(root);
  } catch (...) {
  }
  if (stat && stat->group == root.pid()) ::kill(-root.pid(), SIGKILL);
  root.signal(SIGKILL);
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
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!waiting.empty()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int rc = ::poll(waiting.data(), waiting.size(), static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (rc < 0 && errno != EINTR) return false;
    std::erase_if(waiting, [](const pollfd& one) { return one.revents != 0; });
    if (!waiting.empty() && std::chrono::steady_clock::now() >= deadline) return false;
  }
  return true;
}

ProcessTree stop_process_tree(HeldProcess root) noexcept {
  ProcessTree tree;
  // First, so that while the rest is collected it reaps nothing and re-parents
  // nothing away.
  root.signal(SIGSTOP);
  const pid_t id = root.pid();
  try {
    tree.processes_.push_back(std::move(root));
    tree.holds_root_ = true;
  } catch (...) {
    root.signal(SIGKILL);
    return tree;
  }
  tree.stop_below(id);
  return tree;
}

ProcessTree stop_descendants(const HeldProcess& root) noexcept {
  ProcessTree tree;
  tree.stop_below(root.pid());
  return tree;
}

ProcessTree kill_process_tree(HeldProcess root) noexcept {
  auto tree = stop_process_tree(std::move(root));
  tree.kill();
  return tree;
}

std::vector<pid_t> process_descendants(pid_t root) {
  auto table = children_table();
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
  auto table = children_table();
  auto found = table.find(parent);
  return found == table.end() ? std::vector<pid_t>{} : std::move(found->second);
}

}  // namespace qob::process
