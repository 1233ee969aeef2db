#include "collection/helper_runtime.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/broken_lock.hpp"
#include "platform/diagnostics.hpp"
#include "platform/text.hpp"

namespace qob::collection {

namespace {

struct HelperRegistry {
  std::vector<std::uint32_t> ids;
  bool closed = false;  // the application is ending: no helper may start
};

BrokenLock<HelperRegistry>& helper_pid_registry() {
  static BrokenLock<HelperRegistry> registry;
  return registry;
}

bool registry_closed() {
  auto registry = helper_pid_registry().lock();
  return registry.broken() || registry->closed;
}

// Owns one started helper from its start to its end. Destroying it ends the tree,
// takes the id off the registry and only then reaps the child, so the exit hook can
// never signal an id that has been handed to another process.
class HelperChildGuard {
 public:
  // A helper that the registry does not take (it is closed) is ended at once.
  explicit HelperChildGuard(process::Child child) : child_(std::move(child)) {
    auto registry = helper_pid_registry().lock();
    if (registry.broken() || registry->closed) return;
    registry->ids.push_back(static_cast<std::uint32_t>(child_.pid()));
    registered_ = true;
  }
  HelperChildGuard(const HelperChildGuard&) = delete;
  HelperChildGuard& operator=(const HelperChildGuard&) = delete;
  ~HelperChildGuard() { terminate_helper(); }

  bool registered() const { return registered_; }
  process::Child& child() { return child_; }

 private:
  void terminate_helper() noexcept {
    child_.kill_tree();  // the tree, the group and the helper itself
    if (registered_) {
      auto registry = helper_pid_registry().lock();
      if (!registry.broken()) {
        auto& ids = registry->ids;
        const auto id = static_cast<std::uint32_t>(child_.pid());
        ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
      }
    }
    child_.reap();
  }

  process::Child child_;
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
  OutputReader(process::UniqueFd pipe, std::size_t limit) : cut_off_(::eventfd(0, EFD_CLOEXEC)) {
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

  process::UniqueFd cut_off_;
  std::promise<ReadOutcome> done_;
  std::future<ReadOutcome> result_;
  std::thread thread_;
};

}  // namespace

Result<std::string> run_helper(const process::Command& command, std::size_t output_limit,
                               std::chrono::nanoseconds time_limit, const Clock& clock) {
  // Checked again when the helper is registered, for a close in between.
  if (registry_closed()) return fail(std::string(kHelperStartFailed));
  auto spawned = process::Child::spawn(command, process::Output::pipe, process::Guard::helper);
  if (!spawned) return fail(std::string(kHelperStartFailed));  // the system's reason is not kept

  // Declared before the reader, so on an early return the reader is cut off and
  // joined first and the owner then ends the helper.
  std::optional<HelperChildGuard> helper;
  helper.emplace(std::move(*spawned));
  // A broken or closed registry or a reader that cannot start has no text of its own;
  // the helper must not run on, so it is ended like one that could not start.
  if (!helper->registered()) return fail(std::string(kHelperStartFailed));
  std::optional<OutputReader> reader;
  try {
    reader.emplace(helper->child().take_stdout(), output_limit);
  } catch (const std::exception&) {
    return fail(std::string(kHelperStartFailed));
  }

  const auto start = clock.now();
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

void terminate_all_helpers() noexcept {
  auto registry = helper_pid_registry().lock();
  if (registry.broken()) return;
  // Still holding the lock: a run can take its id off only after this, and reaps
  // only after that, so every id signalled here is still its helper's.
  for (std::uint32_t id : registry->ids) process::kill_process_tree(static_cast<pid_t>(id));
}

std::vector<std::uint32_t> registered_helper_ids() {
  auto registry = helper_pid_registry().lock();
  if (registry.broken()) return {};
  return registry->ids;
}

}  // namespace qob::collection
