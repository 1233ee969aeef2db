#include "platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "platform/text.hpp"

extern char** environ;

namespace qob::process {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void UniqueFd::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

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

void Child::kill_tree() const {
  if (pid_ >= 0) kill_process_tree(pid_);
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
  std::string text(limit, '\0');
  ssize_t n = ::read(fd, text.data(), limit);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  text.resize(static_cast<std::size_t>(n));
  return text;
}

// The fields of one /proc/<pid>/stat after the command name ("S 1234 ..."), or none
// once the process is gone. The command name in parentheses may itself hold ')' and
// spaces, so the fields are read after the last ')'.
std::optional<std::string> stat_fields(pid_t pid) {
  const auto read = read_proc_file(pid, "stat", 1023);
  if (!read) return std::nullopt;
  std::string_view text(*read);
  auto close_paren = text.rfind(')');
  if (close_paren == std::string_view::npos || text.size() < close_paren + 3 || text[close_paren + 1] != ' ') {
    return std::nullopt;
  }
  return std::string(text.substr(close_paren + 2));
}

// The parent id in one /proc/<pid>/stat, or none.
std::optional<pid_t> parent_of(pid_t pid) {
  auto fields = stat_fields(pid);
  // "S 1234 ..."
  if (!fields || fields->size() < 3 || (*fields)[1] != ' ') return std::nullopt;
  std::string_view rest(*fields);
  rest.remove_prefix(2);
  auto parent = text::parse_decimal(rest.substr(0, rest.find(' ')), 1U << 30);
  if (!parent) return std::nullopt;
  return static_cast<pid_t>(*parent);
}

// Gone, or a zombie (Z) or dead (X) waiting for its parent to reap it.
bool has_ended(pid_t pid) {
  auto fields = stat_fields(pid);
  return !fields || fields->empty() || (*fields)[0] == 'Z' || (*fields)[0] == 'X';
}

// Every process now visible, mapped to its children.
std::unordered_map<pid_t, std::vector<pid_t>> children_table() {
  std::unordered_map<pid_t, std::vector<pid_t>> table;
  DIR* proc = ::opendir("/proc");
  if (!proc) return table;
  while (const dirent* entry = ::readdir(proc)) {
    auto pid = text::parse_decimal(entry->d_name, 1U << 30);
    if (!pid || *pid == 0) continue;
    if (auto parent = parent_of(static_cast<pid_t>(*pid))) table[*parent].push_back(static_cast<pid_t>(*pid));
  }
  ::closedir(proc);
  return table;
}

}  // namespace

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

std::optional<std::string> process_name(pid_t pid) {
  auto name = read_proc_file(pid, "comm", 64);
  if (name && name->back() == '\n') name->pop_back();
  return name;
}

bool wait_until_ended(const std::vector<pid_t>& pids, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (std::all_of(pids.begin(), pids.end(), has_ended)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void kill_descendants(pid_t root) noexcept {
  if (root <= 1) return;
  std::vector<pid_t> stopped;
  try {
    // Stop first, so nothing in the tree can start another process while it is
    // being collected; look again until no new process turns up.
    constexpr int kRounds = 8;
    for (int round = 0; round < kRounds; ++round) {
      bool grew = false;
      for (pid_t pid : process_descendants(root)) {
        if (std::find(stopped.begin(), stopped.end(), pid) != stopped.end()) continue;
        stopped.push_back(pid);  // first, so nothing is left stopped unkilled if this throws
        ::kill(pid, SIGSTOP);
        grew = true;
      }
      if (!grew) break;
    }
  } catch (...) {
    // Out of memory while collecting: what is stopped is still killed, and the
    // caller's group kill still applies.
  }
  for (pid_t pid : stopped) ::kill(pid, SIGKILL);
}

void kill_process_tree(pid_t root) noexcept {
  if (root <= 1) return;  // never "every process" (-1) or init
  ::kill(root, SIGSTOP);
  kill_descendants(root);
  ::kill(-root, SIGKILL);  // the group catches anything that left the tree but not the group
  ::kill(root, SIGKILL);
}

}  // namespace qob::process
