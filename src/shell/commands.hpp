#pragma once
// The one entry through which the page reaches native code: find the command by its
// exact name, read its arguments, run its body on this thread or as a task, and
// answer the call exactly once.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "app/app.hpp"
#include "platform/command_result.hpp"
#include "shell/arguments.hpp"

namespace qob::shell {

// The answer channel of one call. The first answer wins; a channel dropped without
// an answer reports that the command ended without one, so no call is left hanging.
class Answer {
 public:
  using Sink = std::function<void(bool ok, std::string text)>;
  explicit Answer(Sink sink) : sink_(std::move(sink)) {}
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;
  ~Answer();

  void resolve(std::string reply_json) { deliver(true, std::move(reply_json)); }
  void reject(std::string message) { deliver(false, std::move(message)); }
  bool answered() const { return answered_.load(); }

 private:
  void deliver(bool ok, std::string text);
  Sink sink_;
  std::atomic<bool> answered_{false};
};

struct CommandCall {
  std::string name;
  CallArguments arguments;
  std::shared_ptr<Answer> answer;
};

// Starts task bodies on threads of their own and joins every one of them: a finished
// thread at the next start, all of them in wait_idle and on destruction, so nothing a
// task owns outlives the runner. A task counts as finished only once its body and
// everything it captured are destroyed.
class TaskRunner {
 public:
  TaskRunner() = default;
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;
  ~TaskRunner();  // waits for running tasks and joins their threads

  void spawn(std::function<void()> task);
  // Returns once every task has finished and its thread is joined.
  void wait_idle();
  // The same, but gives up after `longest`: false when a task still runs then. The
  // finished ones are joined either way.
  bool wait_idle_for(std::chrono::milliseconds longest);

 private:
  // Joins the threads of tasks that have finished; called without the lock held.
  void join_finished();

  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, std::thread> threads_;
  std::vector<std::uint64_t> finished_;
};

enum class Runs { sync, task };

// One command: its exact name, how it runs, and its body behind the reading of its
// arguments.
struct CommandEntry {
  std::string_view name;
  Runs runs;
  std::function<CommandResult(const CallArguments&, const Injected&)> run;
};

// Builds an entry whose arguments are read in the order given, stopping at the first
// that cannot be read; the body then gets the values read.
template <typename Body, typename... Kinds>
CommandEntry command(std::string_view name, Runs runs, Body body, Kinds... kinds);

class CommandTable {
 public:
  explicit CommandTable(std::vector<CommandEntry> entries) : entries_(std::move(entries)) {}
  const CommandEntry* find(std::string_view name) const;
  // Takes the call over and answers it when its name is in the table; otherwise
  // hands the call back as it came, for the caller to answer.
  std::optional<CommandCall> dispatch(CommandCall call, const Injected& injected, TaskRunner& tasks) const;
  std::size_t size() const { return entries_.size(); }

 private:
  std::vector<CommandEntry> entries_;
};

// The program's commands.
const CommandTable& command_table();

// The shell's command handler: the program's table. A call whose name is not a
// command comes back.
std::optional<CommandCall> dispatch_command(CommandCall call, const Injected& injected, TaskRunner& tasks);

// The shell's answer to a name that is not a command.
void answer_not_found(const CommandCall& call);

// The reply of `app_info`.
json::Ordered app_info();

namespace detail {
template <typename T>
T& deref(T& value) {
  return value;
}
template <typename T>
T& deref(T* pointer) {
  return *pointer;
}
}  // namespace detail

template <typename Body, typename... Kinds>
CommandEntry command(std::string_view name, Runs runs, Body body, Kinds... kinds) {
  return CommandEntry{name, runs, [=](const CallArguments& args, const Injected& injected) -> CommandResult {
                        std::tuple<std::optional<typename Kinds::type>...> values;
                        std::optional<std::string> rejection;
                        auto read_one = [&](auto& slot, const auto& kind) {
                          if (rejection) return;
                          auto read = kind.read(args, injected, name);
                          if (!read) {
                            rejection = read.error();
                            return;
                          }
                          slot.emplace(std::move(*read));
                        };
                        std::apply([&](auto&... slots) { (read_one(slots, kinds), ...); }, values);
                        if (rejection) return fail(*rejection);
                        return std::apply([&](auto&... slots) { return body(detail::deref(*slots)...); }, values);
                      }};
}

}  // namespace qob::shell
