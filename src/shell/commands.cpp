/*
 * Runs the page's commands: a static table maps each exact name to a body wrapped by command(),
 * and dispatch runs it on the calling thread or hands it to TaskRunner. Both paths go through run,
 * which turns the body's result or exception into one resolve or reject on the call's shared
 * Answer. Answer's atomic flag drops any later delivery, and its destructor sends a fallback.
 * TaskRunner keeps each task thread by id under one mutex; a finishing task lists its own id, and
 * those threads are joined outside the lock at the next spawn or wait.
 */
#include "shell/commands.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <thread>

#include "collection/collection_commands.hpp"
#include "letters/letter_commands.hpp"
#include "pipelines/pipeline_commands.hpp"
#include "platform/assert.hpp"
#include "platform/diagnostics.hpp"
#include "scan/scan_commands.hpp"
#include "shell/sync_commands.hpp"

namespace qob::shell {

// Because deliver checks answered_, this fallback reaches the sink only when neither resolve nor
// reject was called before the last owner let the channel go.
Answer::~Answer() {
  // Every path answers before this; a body that somehow did not must not leave the page waiting.
  deliver(false, "QOB ended this command without an answer. Try again.");
}

void Answer::deliver(bool ok, std::string text) {
  // exchange returns the old value, so of concurrent callers exactly one sees false and reaches
  // the sink; the flag stays set even if the sink then throws.
  if (answered_.exchange(true)) return;
  try {
    sink_(ok, std::move(text));
  } catch (...) {
    // The caller is gone; nobody is left to tell.
  }
}

TaskRunner::~TaskRunner() { wait_idle(); }

void TaskRunner::spawn(std::function<void()> task) {
  // Joining finished threads first keeps threads_ from growing with every task across a long
  // session.
  join_finished();
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_id_++;
  // The thread captures this, so the runner must outlive every task; the destructor's wait_idle
  // keeps that rule.
  std::thread thread([this, id, task = std::move(task)]() mutable {
    try {
      task();
    } catch (...) {
      // Task bodies answer their own failures; nothing may escape the thread.
      diagnostics::report_caught("command task", std::current_exception());
    }
    task = nullptr;  // what the body captured goes before the task counts as done
    // The id is listed and running_ drops under one lock, so a waiter woken by idle_ finds this
    // task already in finished_ for join_finished.
    std::lock_guard done(mutex_);
    finished_.push_back(id);
    --running_;
    idle_.notify_all();
  });
  // Counted only once the thread exists; it cannot finish before this, as it needs the lock.
  ++running_;
  // Example: the first spawn takes id 0; if it has finished when a second spawn comes, that
  // spawn's join_finished joins it and erases key 0 before id 1 is stored.
  threads_.emplace(id, std::move(thread));
}

void TaskRunner::join_finished() {
  std::vector<std::thread> joinable;
  {
    std::lock_guard lock(mutex_);
    for (std::uint64_t id : finished_) {
      auto found = threads_.find(id);
      QOB_ASSERT(found != threads_.end());  // only a task's own thread marks it finished, once
      joinable.push_back(std::move(found->second));
      threads_.erase(found);
    }
    finished_.clear();
  }
  for (std::thread& thread : joinable) thread.join();  // each has only its return left
}

void TaskRunner::wait_idle() {
  {
    std::unique_lock lock(mutex_);
    // The predicate guards against spurious wakeups; each task drops running_ only after listing
    // its id, so the join below covers every task counted here.
    idle_.wait(lock, [this] { return running_ == 0; });
  }
  join_finished();
}

bool TaskRunner::wait_idle_for(std::chrono::milliseconds longest) {
  bool idle = false;
  {
    std::unique_lock lock(mutex_);
    // wait_for with a predicate returns the predicate's final value, so idle is false only when a
    // task still runs when the time is up.
    idle = idle_.wait_for(lock, longest, [this] { return running_ == 0; });
  }
  join_finished();
  return idle;
}

json::Ordered app_info() {
  json::Ordered info = json::Ordered::object();
  info["name"] = "QOB Didaviz";
  info["version"] = "0.1.0";
  return info;
}

using namespace arg;
namespace col = collection;

const CommandTable& command_table() {
  // Built once on first use; the names are views of string literals, which live for the whole
  // program. Each kind's position must match the body's parameters, and AppHandle and Slot come
  // from Injected rather than the JSON.
  static const CommandTable table({
      command("app_info", Runs::sync, [] { return CommandResult(app_info()); }),
      command("saved_jobs", Runs::sync, saved_jobs, AppHandle{}),
      command("job_review_history", Runs::sync, job_review_history, AppHandle{}, Integer{"jobId"},
              Integer{"evidenceId"}),
      command("saved_cover_letters", Runs::sync, saved_cover_letters, AppHandle{}, Integer{"jobId"}),
      command("select_job_scan_profile", Runs::sync, select_job_scan_profile, AppHandle{}, Integer{"id"}),
      command("give_ai_transfer_consent", Runs::sync, give_ai_transfer_consent, AppHandle{}),
      command("job_scan_profiles", Runs::sync, job_scan_profiles, AppHandle{}),
      command("pending_job_scans", Runs::sync, pending_job_scans, AppHandle{}),
      command("ai_transfer_consent", Runs::sync, ai_transfer_consent, AppHandle{}),
      command("local_storage_usage", Runs::sync, local_storage_usage, AppHandle{}),
      command("protect_job_reviews", Runs::sync, protect_job_reviews, AppHandle{}, Integer{"jobId"},
              Boolean{"protected"}),
      command("cleanup_local_reviews", Runs::sync, cleanup_local_reviews, AppHandle{}, Slot{},
              Optional<Integer>{{"reviewId"}}),
      command("save_job_scan_profile", Runs::sync, save_job_scan_profile, AppHandle{}, Optional<Integer>{{"id"}},
              Profile{"input"}),
      command("archive_job_scan_profile", Runs::sync, archive_job_scan_profile, AppHandle{}, Integer{"id"},
              Boolean{"archived"}),
      command("browser_readiness", Runs::sync, col::browser_readiness),
      command("cancel_collection", Runs::sync, col::cancel_collection, Slot{}),
      command("fixture_search", Runs::sync, fixture_search, Text{"scenario"}),
      command("fixture_detail", Runs::sync, col::fixture_detail, Text{"scenario"}),
      command("save_fixture_job", Runs::sync, save_fixture_job, AppHandle{}, Text{"scenario"}),
      command("live_seek_query", Runs::task, col::live_seek_query, Slot{}, Text{"keyword"}, Text{"location"},
              Integer{"limit"}, Optional<WorkType>{{"workType"}}),
      command("live_seek_search", Runs::task, col::live_seek_search, Slot{}, Text{"url"}, Integer{"limit"}),
      command("collect_seek_jobs", Runs::task, col::collect_seek_jobs, AppHandle{}, Slot{}, TextList{"urls"}),
      command("collect_fixture_run", Runs::task, col::collect_fixture_run, AppHandle{}, Slot{},
              Text{"scenario"}, Integer{"limit"}),
      command("scan_saved_job", Runs::task, scan::scan_saved_job, AppHandle{}, Slot{}, Text{"credential"},
              Integer{"jobId"}, Boolean{"scanAgain"}, Integer{"evidenceId"}, Language{"language"}),
      command("job_scan_usage", Runs::task, scan::job_scan_usage, AppHandle{}, Text{"credential"},
              Optional<Text>{{"cursor"}}),
      command("job_scan_quota", Runs::task, scan::job_scan_quota, AppHandle{}, Text{"credential"}),
      command("saved_job_reviews", Runs::task, scan::saved_job_reviews, AppHandle{}, Integer{"evidenceId"},
              Optional<Text>{{"credential"}}),
      command("recover_pending_job_scans", Runs::task, scan::recover_pending_job_scans, AppHandle{}, Slot{},
              Text{"credential"}, Integer{"evidenceId"}),
      command("api_server_health", Runs::task, scan::api_server_health, AppHandle{}),
      command("collect_and_scan", Runs::task, pipelines::collect_and_scan, AppHandle{}, Slot{},
              Text{"credential"}, Unsigned{"maxCredits"}, TextList{"urls"}, Integer{"evidenceId"}, Language{"language"}),
      command("start_job_scan", Runs::task, pipelines::start_job_scan, AppHandle{}, Slot{}, Text{"credential"},
              Text{"keyword"}, Text{"location"}, Boolean{"continuous"}, Expected{"expected"}),
      command("cover_letter_policy", Runs::task, letters::cover_letter_policy, AppHandle{}, Text{"credential"}),
      command("generate_cover_letter", Runs::task, letters::generate_cover_letter, AppHandle{}, Slot{},
              Text{"credential"}, Integer{"jobId"}, Integer{"evidenceId"}, Language{"language"}),
      command("recover_cover_letter", Runs::task, letters::recover_cover_letter, AppHandle{}, Slot{},
              Text{"credential"}, Integer{"jobId"}),
  });
  return table;
}

const CommandEntry* CommandTable::find(std::string_view name) const {
  // A linear scan by exact, case-sensitive name; if a name appeared twice, the first entry would
  // win.
  auto found = std::find_if(entries_.begin(), entries_.end(), [&](const CommandEntry& e) { return e.name == name; });
  return found == entries_.end() ? nullptr : &*found;
}

namespace {

// The call is taken by reference: on the task path the lambda owns the call, so its Answer stays
// alive until run has answered.
void run(const CommandEntry& entry, const CommandCall& call, const Injected& injected) {
  CommandResult result = fail("QOB could not finish " + std::string(entry.name) + ". Restart QOB and try again.");
  try {
    result = entry.run(call.arguments, injected);
  } catch (...) {
    // A body that throws still answers, once, with the fixed sentence above.
    diagnostics::report_caught(entry.name, std::current_exception());
  }
  if (result) {
    call.answer->resolve(std::move(*result).to_text());
  } else {
    call.answer->reject(result.error());
  }
}

}  // namespace

std::optional<CommandCall> CommandTable::dispatch(CommandCall call, const Injected& injected,
                                                  TaskRunner& tasks) const {
  const CommandEntry* entry = find(call.name);
  // An unknown name gives the call back intact, Answer included, so the caller must answer it, for
  // example with answer_not_found.
  if (!entry) return call;
  if (entry->runs == Runs::sync) {
    run(*entry, call, injected);
  } else {
    // The call is moved into the task and injected is copied, but its members are references, so
    // the App and the CollectionSlot must outlive the task; entry points into the static table.
    tasks.spawn([entry, call = std::move(call), injected] { run(*entry, call, injected); });
  }
  return std::nullopt;
}

std::optional<CommandCall> dispatch_command(CommandCall call, const Injected& injected, TaskRunner& tasks) {
  return command_table().dispatch(std::move(call), injected, tasks);
}

// The text names the command as sent: a call named foo is rejected with command foo not found.
void answer_not_found(const CommandCall& call) { call.answer->reject("command " + call.name + " not found"); }

}  // namespace qob::shell
