#include "collection/helper_runtime.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <future>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/broken_lock.hpp"
#include "platform/diagnostics.hpp"
#include "platform/temp_space.hpp"
#include "platform/text.hpp"

namespace qob::collection {

namespace {

struct HelperRegistry {
  // Each run's guard, from its registration until its run has ended it, which is
  // before the run reaps it: while listed here, a guard is unreaped and its id its own.
  std::vector<const process::Child*> helpers;
  bool closed = false;  // the application is ending: no helper may start
  // The program's own folder for the helpers' temporary files, made when the first
  // helper starts; gone with the registry, or at the end through remove_helper_temp.
  std::optional<TempSpace> temp;
};

BrokenLock<HelperRegistry>& helper_pid_registry() {
  static BrokenLock<HelperRegistry> registry;
  return registry;
}

constexpr std::string_view kHelperFolderPrefix = "helper-";

bool registry_closed() {
  auto registry = helper_pid_registry().lock();
  return registry.broken() || registry->closed;
}

}  // namespace

std::filesystem::path helper_temp_parent() {
  constexpr std::size_t kSocketPathMax = sizeof(sockaddr_un::sun_path) - 1;
  constexpr std::size_t kBrowserSocketTail = std::string_view("/org.chromium.Chromium.XXXXXX/SingletonSocket").size();
  constexpr std::size_t kOurFolders = 2 * std::string_view("/XXXXXX").size() + kHelperTempPrefix.size() +
                                      kHelperFolderPrefix.size();
  std::filesystem::path parent = system_temp_dir();
  if (parent.native().size() + kOurFolders + kBrowserSocketTail > kSocketPathMax) return "/tmp";
  return parent;
}

namespace {

// One helper's own temporary folder: the helper and all it starts see it as TMPDIR,
// so a browser's profile and its driver's files are removed with it, however the
// helper ended. Made under the registry's lock, so none is made once the registry is
// closed and the program's folder may be removed.
class HelperFolder {
 public:
  static std::optional<HelperFolder> make() {
    auto registry = helper_pid_registry().lock();
    if (registry.broken() || registry->closed) return std::nullopt;
    if (!registry->temp) {
      auto made = TempSpace::create(helper_temp_parent(), kHelperTempPrefix);
      if (!made) return std::nullopt;
      registry->temp.emplace(std::move(*made));
    }
    auto folder = registry->temp->make_folder(kHelperFolderPrefix);
    if (!folder) return std::nullopt;
    return HelperFolder(std::move(*folder));
  }
  HelperFolder(HelperFolder&& other) noexcept : path_(std::exchange(other.path_, std::filesystem::path())) {}
  HelperFolder& operator=(HelperFolder&&) = delete;
  ~HelperFolder() { remove(); }

  const std::filesystem::path& path() const { return path_; }
  void remove() noexcept {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    path_.clear();
  }

 private:
  explicit HelperFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Owns one started helper from its start to its end. Destroying it ends the tree
// (the guard asked to end it, then what is left of the guard's group killed), takes
// the guard off the registry and only then reaps it, so the exit hook can never signal
// an id that has been handed to another process.
class HelperChildGuard {
 public:
  // A helper that the registry does not take (it is closed) is ended at once.
  HelperChildGuard(process::Child child, HelperFolder folder) : child_(std::move(child)), folder_(std::move(folder)) {
    auto registry = helper_pid_registry().lock();
    if (registry.broken() || registry->closed) return;
    registry->helpers.push_back(&child_);
    registered_ = true;
  }
  HelperChildGuard(const HelperChildGuard&) = delete;
  HelperChildGuard& operator=(const HelperChildGuard&) = delete;
  ~HelperChildGuard() { terminate_helper(); }

  bool registered() const { return registered_; }
  process::Child& child() { return child_; }

 private:
  void terminate_helper() noexcept {
    // Once the guard has ended, everything below it has ended and been reaped, so
    // nothing of the helper still writes in its folder. A guard that does not end in
    // time is killed with its group (process::kGuardEndLimit).
    child_.end();
    if (registered_) {
      auto registry = helper_pid_registry().lock();
      if (!registry.broken()) std::erase(registry->helpers, &child_);
    }
    child_.reap();
    folder_.remove();
  }

  process::Child child_;
  HelperFolder folder_;
  bool registered_ = false;
};

struct ReadOutcome {
  enum class End { eof, read_error, cut_off, abnormal } end = End::abnormal;
  std::string bytes;
};

// Reads until end of file, but never more than limit + 1 bytes, then closes the
// pipe. It can be cut off at any time, which wakes it even when nothing is written.
ReadOutcome read_output(int pipe, int cut_off, std::size_t limit) {
  ReadOutcome outcome;
  const std::size_t cap = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
  constexpr std::size_t kChunk = 64 * 1024;
  if (cap <= 4 * 1024 * 1024) outcome.bytes.reserve(cap);
  while (outcome.bytes.size() < cap) {
    pollfd fds[2] = {{pipe, POLLIN, 0}, {cut_off, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      outcome.end = ReadOutcome::End::read_error;
      return outcome;
    }
    if (fds[1].revents != 0) {
      outcome.end = ReadOutcome::End::cut_off;
      return outcome;
    }
    if ((fds[0].revents & POLLNVAL) != 0) {
      outcome.end = ReadOutcome::End::read_error;
      return outcome;
    }
    const std::size_t have = outcome.bytes.size();
    const std::size_t want = std::min(kChunk, cap - have);
    outcome.bytes.resize(have + want);
    ssize_t n = ::read(pipe, outcome.bytes.data() + have, want);
    outcome.bytes.resize(have + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      outcome.end = ReadOutcome::End::read_error;
      return outcome;
    }
    if (n == 0) break;  // every writer has closed its end (a writer's exit included)
  }
  outcome.end = ReadOutcome::End::eof;
  return outcome;
}

// The one reader thread of a run. Its destructor cuts the read off and joins, so
// no path out of a run leaves the thread behind.
class OutputReader {
 public:
  OutputReader(UniqueFd pipe, std::size_t limit) : cut_off_(::eventfd(0, EFD_CLOEXEC)) {
    if (!cut_off_) throw std::system_error(errno, std::generic_category(), "eventfd");
    result_ = done_.get_future();
    thread_ = std::thread([this, pipe = std::move(pipe), limit]() mutable {
      ReadOutcome outcome;
      try {
        outcome = read_output(pipe.get(), cut_off_.get(), limit);
      } catch (...) {
        diagnostics::report_caught("helper output reader", std::current_exception());
        outcome = ReadOutcome{};  // ended abnormally
      }
      pipe.reset();
      done_.set_value(std::move(outcome));
    });
  }
  OutputReader(const OutputReader&) = delete;
  OutputReader& operator=(const OutputReader&) = delete;
  ~OutputReader() {
    if (thread_.joinable()) {
      cut_off();
      thread_.join();
    }
  }

  // Waits up to `grace` for the reader to finish; past it the read is cut off.
  ReadOutcome finish(std::chrono::nanoseconds grace) {
    if (result_.wait_for(grace) != std::future_status::ready) cut_off();
    ReadOutcome outcome = result_.get();
    thread_.join();
    return outcome;
  }

 private:
  void cut_off() {
    const std::uint64_t one = 1;
    ssize_t written = ::write(cut_off_.get(), &one, sizeof one);
    (void)written;  // an eventfd only refuses at its maximum count, which is still readable
  }

  UniqueFd cut_off_;
  std::promise<ReadOutcome> done_;
  std::future<ReadOutcome> result_;
  std::thread thread_;
};

// Starts `command` under the guard. The guard's report of its start counts against the
// run's limit, and the wait for it ends with the program's end (the registry closed: a
// guard not yet registered is out of the exit hook's reach) and, after a grace, with the
// run's stop. A stop just after the start still lets a guard that reports in time run
// its helper, as a helper run already begun always is.
Result<process::Child> start_guarded(const process::Command& command, std::chrono::nanoseconds time_limit,
                                     const Clock& clock, const std::function<bool()>& stopped) {
  std::optional<Clock::Instant> stop_seen;
  process::StartWait start_wait;
  start_wait.limit = std::chrono::ceil<std::chrono::milliseconds>(time_limit);
  start_wait.stopped = [&] {
    if (registry_closed()) return true;
    if (!stopped || !stopped()) return false;
    if (!stop_seen) stop_seen = clock.now();
    return clock.now() - *stop_seen >= kHelperStartGraceAfterStop;
  };
  return process::Child::spawn(command, process::Output::pipe, process::Guard::helper, start_wait);
}

}  // namespace

Result<std::string> run_helper(const process::Command& command, std::size_t output_limit,
                               std::chrono::nanoseconds time_limit, const Clock& clock,
                               const std::function<bool()>& stopped) {
  // None once the registry is closed; checked again when the helper is registered,
  // for a close in between.
  auto folder = HelperFolder::make();
  if (!folder) return fail(std::string(kHelperStartFailed));
  process::Command in_folder = command;
  in_folder.env.emplace_back("TMPDIR", folder->path().string());
  const auto start = clock.now();
  auto spawned = start_guarded(in_folder, time_limit, clock, stopped);
  if (!spawned) {
    // The system's reason is not kept.
    if (stopped && stopped()) return fail(std::string(kStoppedBeforeSourceWork));
    if (clock.now() - start >= time_limit) return fail(std::string(kHelperTimedOut));
    return fail(std::string(kHelperStartFailed));
  }

  // Declared before the reader, so on an early return the reader is cut off and
  // joined first and the owner then ends the helper.
  std::optional<HelperChildGuard> helper;
  helper.emplace(std::move(*spawned), std::move(*folder));
  // A broken or closed registry or a reader that cannot start has no text of its own;
  // the helper must not run on, so it is ended like one that could not start.
  if (!helper->registered()) return fail(std::string(kHelperStartFailed));
  std::optional<OutputReader> reader;
  try {
    reader.emplace(helper->child().take_stdout(), output_limit);
  } catch (const std::exception&) {
    return fail(std::string(kHelperStartFailed));
  }

  std::optional<std::string_view> failure;
  while (true) {
    auto exited = helper->child().try_exit();
    if (!exited) {
      failure = kHelperStopped;
      break;
    }
    if (exited->has_value()) {
      if (!(*exited)->success()) failure = kHelperStopped;  // whatever it printed
      break;
    }
    if (clock.now() - start >= time_limit) {
      failure = kHelperTimedOut;
      break;
    }
    clock.sleep_for(kHelperPollInterval);
  }

  // Ends the guard process, the helper and everything it started, which closes their
  // ends of the pipe. After a clean exit the guard process has ended all of it already.
  helper.reset();
  ReadOutcome output = reader->finish(kHelperReaderGrace);
  reader.reset();

  switch (output.end) {
    case ReadOutcome::End::abnormal:
    case ReadOutcome::End::read_error:
      return fail(std::string(kHelperInvalidResponse));
    case ReadOutcome::End::cut_off:
      // Something outside the tree still held the pipe: the output may be cut short.
      return fail(std::string(failure.value_or(kHelperInvalidResponse)));
    case ReadOutcome::End::eof:
      break;
  }
  if (failure) return fail(std::string(*failure));
  if (output.bytes.size() > output_limit) return fail(std::string(kHelperOversizedResponse));
  if (!text::is_valid_utf8(output.bytes)) return fail(std::string(kHelperInvalidResponse));
  return std::move(output.bytes);
}

void close_helper_registry() noexcept {
  auto registry = helper_pid_registry().lock();
  if (!registry.broken()) registry->closed = true;
}

void terminate_all_helpers(std::chrono::milliseconds limit) noexcept {
  // Every listed guard is unreaped while the lock is held (a run takes its guard off
  // before it reaps it), so its id is its own whenever it is signalled here.
  {
    auto registry = helper_pid_registry().lock();
    if (registry.broken()) return;
    for (const auto* helper : registry->helpers) helper->ask_to_end();
  }
  constexpr auto kPollInterval = std::chrono::milliseconds(2);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const bool late = std::chrono::steady_clock::now() >= deadline;
    {
      auto registry = helper_pid_registry().lock();
      if (registry.broken()) return;
      bool running = false;
      for (const auto* helper : registry->helpers) {
        auto exited = helper->try_exit();
        if (exited && exited->has_value()) continue;
        running = true;
        // A guard that has not ended its tree in time (someone stopped it) is killed
        // with its process group, which holds the helper and what it started, unless
        // that left the group.
        if (late) helper->kill();
      }
      if (!running || late) return;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

void remove_helper_temp() noexcept {
  auto registry = helper_pid_registry().lock();
  if (!registry.broken()) registry->temp.reset();
}

void remove_ended_helper_temp() noexcept { remove_ended_temp_spaces(helper_temp_parent(), kHelperTempPrefix); }

std::vector<std::uint32_t> registered_helper_ids() {
  auto registry = helper_pid_registry().lock();
  if (registry.broken()) return {};
  std::vector<std::uint32_t> ids;
  for (const auto* helper : registry->helpers) ids.push_back(static_cast<std::uint32_t>(helper->pid()));
  return ids;
}

}  // namespace qob::collection
