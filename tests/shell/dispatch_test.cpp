/*
 * Tests the shell's command table: how each argument kind is read from a call's JSON text, that
 * the program's table holds its commands under exact names with the right run mode, and that every
 * call gets exactly one answer. The fixture builds an App with a fixed data folder and wraps it
 * with a CollectionSlot into the Injected passed to each dispatch. Task commands run on the
 * fixture's TaskRunner. Its call helper dispatches, waits for the first answer and then for the
 * runner to go idle, so each test reads a finished result. Separate tests check that
 * TaskRunner::wait_idle joins its threads and frees what tasks captured, and that an Answer
 * answers once even when dropped unanswered.
 */
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "shell/commands.hpp"
#include "support/thread_count.hpp"

namespace qob::shell {
namespace {

// Discards every event, so the App can be built without a listener.
struct NoEvents : EventSink {
  void emit(std::string_view, std::string) override {}
};

// One call's answers as they arrive.
struct Recorder {
  // Guards answers, since the answer of a task command arrives on a runner thread.
  std::mutex mutex;
  std::vector<std::pair<bool, std::string>> answers;
  // Set only when the first answer lands; a second set_value on the same promise would throw,
  // hence the size check below.
  std::promise<void> first;

  // Each Answer captures this Recorder by pointer, so the Recorder must outlive every answer it
  // hands out; call keeps it alive until the runner is idle.
  std::shared_ptr<Answer> answer() {
    return std::make_shared<Answer>([this](bool ok, std::string text) {
      std::lock_guard lock(mutex);
      answers.emplace_back(ok, std::move(text));
      if (answers.size() == 1) first.set_value();
    });
  }
};

class DispatchTest : public ::testing::Test {
 protected:
  NoEvents events;
  app::CollectionSlot slot;
  // The data folder function always yields the same folder, so commands that need one never depend
  // on the platform lookup.
  app::App app{events, [] { return std::optional<std::filesystem::path>("/tmp/qob-test-data"); }};
  // Injected refers to app and slot, which are declared above it and so are built first.
  Injected injected{app, slot};
  TaskRunner tasks;

  // Dispatches and waits for the answer: "ok:<json>" or "err:<message>". A call the
  // table hands back is answered as the shell answers it, behind "unhandled:".
  std::string call(const CommandTable& table, const std::string& name, const std::string& args) {
    Recorder recorder;
    std::string handed_back;
    // dispatch returns the call only when no command has that name; answer_not_found answers it as
    // the shell would, and the "unhandled:" prefix lets a test tell that path apart.
    if (auto unhandled = table.dispatch(CommandCall{name, CallArguments::from_text(args), recorder.answer()},
                                        injected, tasks)) {
      answer_not_found(*unhandled);
      handed_back = "unhandled:";
    }
    // A task's answer comes from another thread, so the helper waits for it first; wait_idle then
    // lets the task finish, and any second answer land, before the count below is checked.
    recorder.first.get_future().wait();
    tasks.wait_idle();
    EXPECT_EQ(recorder.answers.size(), 1u);
    auto& [ok, text] = recorder.answers.front();
    return handed_back + (ok ? "ok:" : "err:") + text;
  }
};

// Echo commands, one per argument kind, so a table can show what each kind accepts.
template <typename T>
CommandResult echo(const T& value) {
  // Enum and struct kinds go back through their to_text, so the answer shows the parsed value; a
  // ProfileInput becomes [name, cv, supplemental, language] and an ExpectedContext [evidenceId,
  // language], the same order their array forms are read in.
  if constexpr (std::is_same_v<T, scan::ReviewLanguage>) {
    return json::Ordered(std::string(scan::to_text(value)));
  } else if constexpr (std::is_same_v<T, collection::SeekWorkType>) {
    return json::Ordered(std::string(collection::to_text(value)));
  } else if constexpr (std::is_same_v<T, scan::ProfileInput>) {
    return json::Ordered::array({value.name, value.cv, value.supplemental, std::string(scan::to_text(value.language))});
  } else if constexpr (std::is_same_v<T, scan::ExpectedContext>) {
    return json::Ordered::array({value.evidence_id, std::string(scan::to_text(value.language))});
  } else {
    return json::Ordered(value);
  }
}

// One sync command per argument kind, all reading key "v", plus "two", which reads a and then b to
// show the order of arguments.
CommandTable kinds_table() {
  using namespace arg;
  return CommandTable({
      command("text", Runs::sync, echo<std::string>, Text{"v"}),
      command("integer", Runs::sync, echo<std::int64_t>, Integer{"v"}),
      command("unsigned", Runs::sync, echo<std::uint64_t>, Unsigned{"v"}),
      command("boolean", Runs::sync, echo<bool>, Boolean{"v"}),
      command("list", Runs::sync, echo<std::vector<std::string>>, TextList{"v"}),
      command("optional", Runs::sync,
              [](const std::optional<std::int64_t>& v) { return v ? CommandResult(json::Ordered(*v)) : CommandResult(json::Ordered("absent")); },
              Optional<Integer>{{"v"}}),
      command("language", Runs::sync, echo<scan::ReviewLanguage>, Language{"v"}),
      command("worktype", Runs::sync, echo<collection::SeekWorkType>, WorkType{"v"}),
      command("profile", Runs::sync, echo<scan::ProfileInput>, Profile{"v"}),
      command("expected", Runs::sync, echo<scan::ExpectedContext>, Expected{"v"}),
      command("two", Runs::sync, [](std::int64_t a, bool b) { return CommandResult(json::Ordered::array({a, b})); },
              Integer{"a"}, Boolean{"b"}),
  });
}

TEST_F(DispatchTest, ArgumentKinds) {
  const auto table = kinds_table();
  struct Case {
    const char* command;
    const char* args;
    std::string expected;
  };
  // Every rejection is this prefix, then the command name, then the reader's own message.
  const std::string bad = "err:invalid args `v` for command `";
  // For example, 9223372036854775808 is one above the largest i64, so Integer rejects it while
  // Unsigned takes 18446744073709551615, the largest u64; 3.0 and 1e2 stay floats even though they
  // are whole numbers.
  const Case cases[] = {
      {"text", R"({"v":""})", "ok:\"\""},
      {"text", R"({"v":null})", bad + "text`: invalid type: null, expected a string"},
      {"text", R"({})", bad + "text`: command text missing required key v"},
      {"integer", R"({"v":-1})", "ok:-1"},
      {"integer", R"({"v":3.0})", bad + "integer`: invalid type: floating point `3.0`, expected i64"},
      {"integer", R"({"v":"3"})", bad + "integer`: invalid type: string \"3\", expected i64"},
      {"integer", R"({"v":1e2})", bad + "integer`: invalid type: floating point `100.0`, expected i64"},
      {"integer", R"({"v":9223372036854775808})",
       bad + "integer`: invalid value: integer `9223372036854775808`, expected i64"},
      {"unsigned", R"({"v":18446744073709551615})", "ok:18446744073709551615"},
      {"unsigned", R"({"v":-1})", bad + "unsigned`: invalid value: integer `-1`, expected u64"},
      {"unsigned", R"({"v":1.5})", bad + "unsigned`: invalid type: floating point `1.5`, expected u64"},
      {"boolean", R"({"v":1})", bad + "boolean`: invalid type: integer `1`, expected a boolean"},
      {"list", R"({"v":[]})", "ok:[]"},
      {"list", R"({"v":["a","b"]})", "ok:[\"a\",\"b\"]"},
      {"list", R"({"v":["a",2]})", bad + "list`: invalid type: integer `2`, expected a string"},
      {"list", R"({"v":null})", bad + "list`: invalid type: null, expected a sequence"},
      {"optional", R"({})", "ok:\"absent\""},
      {"optional", R"({"v":null})", "ok:\"absent\""},
      {"optional", R"({"v":7})", "ok:7"},
      {"optional", R"({"v":"7"})", bad + "optional`: invalid type: string \"7\", expected i64"},
      {"language", R"({"v":"zh-TW"})", "ok:\"zh-TW\""},
      {"language", R"({"v":"EN"})", bad + "language`: unknown variant `EN`, expected `en` or `zh-TW`"},
      {"worktype", R"({"v":"partTimeCasual"})", "ok:\"partTimeCasual\""},
      {"worktype", R"({"v":"full_time"})",
       bad + "worktype`: unknown variant `full_time`, expected `fullTime` or `partTimeCasual`"},
      {"profile", R"({"v":["n","c","s","en"]})", "ok:[\"n\",\"c\",\"s\",\"en\"]"},
      {"profile", R"({"v":{"language":"en","name":"n","cv":"c","supplemental":"s"}})", "ok:[\"n\",\"c\",\"s\",\"en\"]"},
      {"profile", R"({"v":["n","c","s"]})", bad + "profile`: invalid length 3, expected struct ProfileInput with 4 elements"},
      {"profile", R"({"v":["n","c","s","en","x"]})",
       bad + "profile`: invalid length 5, expected struct ProfileInput with 4 elements"},
      {"profile", R"({"v":{"name":"n","cv":"c","supplemental":"s","language":"en","archived":false}})",
       bad + "profile`: unknown field `archived`, expected one of `name`, `cv`, `supplemental`, `language`"},
      {"profile", R"({"v":{"name":"n","name":"m","cv":"c","supplemental":"s","language":"en"}})",
       bad + "profile`: duplicate field `name`"},
      {"profile", R"({"v":{"name":null,"cv":"c","supplemental":"s","language":"en"}})",
       bad + "profile`: invalid type: null, expected a string"},
      {"profile", R"({"v":"n"})", bad + "profile`: invalid type: string \"n\", expected struct ProfileInput"},
      {"expected", R"({"v":[2,"zh-TW"]})", "ok:[2,\"zh-TW\"]"},
      {"expected", R"({"v":{"evidenceId":2,"language":"zh-TW"}})", "ok:[2,\"zh-TW\"]"},
      {"expected", R"({"v":{"evidenceId":2}})", bad + "expected`: missing field `language`"},
      {"expected", R"({"v":[2]})", bad + "expected`: invalid length 1, expected struct ExpectedContext with 2 elements"},
      {"expected", R"({"v":[2.5,"en"]})", bad + "expected`: invalid type: floating point `2.5`, expected i64"},
      {"expected", R"({"v":7})", bad + "expected`: invalid type: integer `7`, expected struct ExpectedContext"},
      // A payload that is not an object holds no keys; raw bytes hold no readable argument.
      {"text", R"([1])", bad + "text`: command text missing required key v"},
      {"optional", R"("x")", "ok:\"absent\""},
      {"text", "not json", bad + "text`: expected a value for key `v` but the call carried a bytes payload"},
      {"optional", "not json",
       bad + "optional`: expected a value for key `v` but the call carried a bytes payload"},
      // Only the first failing argument is reported.
      {"two", R"({"a":"x","b":"y"})", "err:invalid args `a` for command `two`: invalid type: string \"x\", expected i64"},
      {"two", R"({"a":1,"b":1,"c":"ignored"})", "err:invalid args `b` for command `two`: invalid type: integer `1`, expected a boolean"},
  };
  // The command and arguments are printed with a failure, since many cases share one command.
  for (const auto& c : cases) EXPECT_EQ(call(table, c.command, c.args), c.expected) << c.command << " " << c.args;
}

TEST_F(DispatchTest, ProgramTableHasEveryCommandUnderItsExactName) {
  const auto& table = command_table();
  // The 19 sync names plus the 15 task names below make the 34 entries.
  EXPECT_EQ(table.size(), 34u);
  const std::set<std::string> sync = {
      "app_info", "saved_jobs", "job_review_history", "saved_cover_letters", "select_job_scan_profile",
      "give_ai_transfer_consent", "job_scan_profiles", "pending_job_scans", "ai_transfer_consent",
      "local_storage_usage", "protect_job_reviews", "cleanup_local_reviews", "save_job_scan_profile",
      "archive_job_scan_profile", "browser_readiness", "cancel_collection", "fixture_search", "fixture_detail",
      "save_fixture_job"};
  const std::set<std::string> task = {
      "live_seek_query", "live_seek_search", "collect_seek_jobs", "collect_fixture_run", "scan_saved_job",
      "job_scan_usage", "job_scan_quota", "saved_job_reviews", "recover_pending_job_scans", "api_server_health",
      "collect_and_scan", "start_job_scan", "cover_letter_policy", "generate_cover_letter", "recover_cover_letter"};
  for (const auto& name : sync) {
    ASSERT_NE(table.find(name), nullptr) << name;
    EXPECT_EQ(table.find(name)->runs, Runs::sync) << name;
  }
  for (const auto& name : task) {
    ASSERT_NE(table.find(name), nullptr) << name;
    EXPECT_EQ(table.find(name)->runs, Runs::task) << name;
  }
  // Handed back whole: the shell's answer names the command and reaches the caller.
  for (const char* near_miss : {"App_info", "app_info ", "app-info", "app_inf", "", "APP_INFO"}) {
    EXPECT_EQ(call(table, near_miss, "{}"), "unhandled:err:command " + std::string(near_miss) + " not found")
        << near_miss;
  }
}

TEST_F(DispatchTest, AppInfoIgnoresArguments) {
  // app_info declares no arguments, so unknown keys and even a payload that is not JSON are never
  // read.
  EXPECT_EQ(call(command_table(), "app_info", R"({"app":1,"slot":2,"x":[]})"),
            R"(ok:{"name":"QOB Didaviz","version":"0.1.0"})");
  EXPECT_EQ(call(command_table(), "app_info", "raw bytes"), R"(ok:{"name":"QOB Didaviz","version":"0.1.0"})");
}

TEST_F(DispatchTest, ArgumentKeysOfProgramCommands) {
  struct Case {
    const char* command;
    const char* args;
    const char* key;
  };
  // Each call fails on the argument named, the first one the command reads.
  const Case cases[] = {
      {"select_job_scan_profile", R"({"id":"3"})", "id"},
      {"select_job_scan_profile", R"({"id":3.0})", "id"},
      {"archive_job_scan_profile", R"({})", "id"},
      {"collect_and_scan", R"({"credential":"","maxCredits":1.5})", "maxCredits"},
      {"job_scan_quota", R"({})", "credential"},
      {"start_job_scan", R"({"credential":"","keyword":"","location":"","continuous":false,"expected":{"evidenceId":2}})",
       "expected"},
      {"live_seek_query", R"({"keyword":"k","location":"","limit":5,"workType":"any"})", "workType"},
  };
  for (const auto& c : cases) {
    std::string answer = call(command_table(), c.command, c.args);
    // rfind with position 0 finds the prefix only at the start, so the answer must begin with it,
    // while the reader's text after it may vary.
    EXPECT_EQ(answer.rfind("err:invalid args `" + std::string(c.key) + "` for command `" + c.command + "`", 0), 0u)
        << answer;
  }
}

// The main thread holds gate throughout dispatch, so the answer callback can only finish once
// dispatch has returned and returned is true; true in the result shows a task command reads its
// arguments on the runner, not inside dispatch.
TEST_F(DispatchTest, TaskArgumentFailureArrivesAfterDispatchReturned) {
  using namespace arg;
  const CommandTable table({command("slow", Runs::task, [](std::int64_t) { return CommandResult(json::Ordered()); },
                                    Integer{"n"})});
  std::mutex gate;
  bool returned = false;
  std::promise<std::pair<bool, std::string>> seen;
  auto answer = std::make_shared<Answer>([&](bool ok, std::string text) {
    std::lock_guard lock(gate);  // cannot answer while dispatch is still inside the call
    seen.set_value({returned, ok ? "" : text});
  });
  {
    std::lock_guard lock(gate);
    CommandCall call{"slow", CallArguments::from_text(R"({"n":"x"})"), std::move(answer)};
    // The command exists, so dispatch hands nothing back even though its arguments are bad.
    ASSERT_EQ(table.dispatch(std::move(call), injected, tasks), std::nullopt);
    returned = true;
  }
  auto [after_return, message] = seen.get_future().get();
  EXPECT_TRUE(after_return);
  EXPECT_EQ(message, "invalid args `n` for command `slow`: invalid type: string \"x\", expected i64");
  // The answer captures gate, seen and returned by reference, so the task must be done before they
  // go out of scope.
  tasks.wait_idle();
}

TEST_F(DispatchTest, ThrowingBodyStillAnswersExactlyOnce) {
  using namespace arg;
  // The same throwing body serves both run modes, so each mode's exception handling is checked;
  // the helper's size check proves exactly one answer, and the text shows that "boom" never
  // reaches the caller.
  auto throws = []() -> CommandResult { throw std::runtime_error("boom"); };
  const CommandTable table({command("sync_throw", Runs::sync, throws), command("task_throw", Runs::task, throws)});
  for (const char* name : {"sync_throw", "task_throw"}) {
    std::string answer = call(table, name, "{}");
    EXPECT_EQ(answer, "err:QOB could not finish " + std::string(name) + ". Restart QOB and try again.");
  }
}

TEST_F(DispatchTest, ReplyTextReachesTheAnswerWithoutACopy) {
  using namespace arg;
  // A reply of many megabytes must not be held twice: the text the body wrote is the
  // very buffer the answer channel hands on, whichever way the command runs.
  std::atomic<const char*> written{nullptr};
  auto body = [&]() -> CommandResult {
    // 1 << 20 copies of x between [" and "] make 1048576 + 4 bytes.
    std::string text = "[\"" + std::string(1 << 20, 'x') + "\"]";
    written = text.data();
    return Reply::from_json_text(std::move(text));
  };
  const CommandTable table({command("sync_big", Runs::sync, body), command("task_big", Runs::task, body)});
  for (const char* name : {"sync_big", "task_big"}) {
    std::promise<std::pair<std::size_t, const char*>> answered;
    auto answer = std::make_shared<Answer>([&](bool ok, std::string text) {
      // A failed answer records size 0, so it fails the size check instead of passing by chance.
      answered.set_value({ok ? text.size() : 0, text.data()});
    });
    ASSERT_EQ(table.dispatch(CommandCall{name, CallArguments::from_text("{}"), std::move(answer)}, injected, tasks),
              std::nullopt);
    auto [size, data] = answered.get_future().get();
    // The next round reuses written and the answered promise's storage, so this task must be
    // finished first.
    tasks.wait_idle();
    EXPECT_EQ(size, (1u << 20) + 4) << name;
    // Equal addresses show that the body's buffer was moved through to the answer, not copied.
    EXPECT_EQ(data, written.load()) << name;
  }
}

// What a task captured goes with it: its destructor may still be releasing a
// connection or an answer when the body has returned.
struct SlowToRelease {
  std::atomic<int>* released;
  ~SlowToRelease() {
    if (released == nullptr) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    released->fetch_add(1);
  }
  SlowToRelease(std::atomic<int>* counter) : released(counter) {}
  SlowToRelease(SlowToRelease&& other) noexcept : released(std::exchange(other.released, nullptr)) {}
};

TEST(TaskRunnerTest, WaitIdleReturnsOnceEveryTaskAndWhatItCapturedAreGoneAndItsThreadJoined) {
  std::thread([] {}).join();  // a sanitizer's own helper thread starts with the first thread
  const std::size_t before = qob::testing::thread_count();
  std::atomic<int> released{0};
  TaskRunner tasks;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 4; ++i) {
      auto held = std::make_shared<SlowToRelease>(&released);
      // The task lambda holds a copy of the shared pointer, so the object is released only when
      // the task's captures are destroyed, after its empty body.
      tasks.spawn([held] {});
    }
    tasks.wait_idle();
    // Four releases a round: 4 after the first round, 8 after the second.
    EXPECT_EQ(released.load(), 4 * (round + 1));
    // The thread count must come back to the one taken before any task ran.
    EXPECT_EQ(qob::testing::thread_count_once_settled(before), before) << "every task thread is joined";
  }
}

TEST(AnswerChannel, FirstAnswerWinsAndADroppedChannelStillAnswers) {
  std::vector<std::string> seen;
  {
    Answer answer([&](bool ok, std::string text) { seen.push_back((ok ? "ok:" : "err:") + text); });
    // The late reject is ignored; only the first answer reaches the callback.
    answer.resolve("1");
    answer.reject("late");
  }
  {
    // Destroyed without an answer, it still answers once, with a fixed error, so seen ends with
    // two entries.
    Answer forgotten([&](bool ok, std::string text) { seen.push_back((ok ? "ok:" : "err:") + text); });
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "ok:1");
  EXPECT_EQ(seen[1], "err:QOB ended this command without an answer. Try again.");
}

}  // namespace
}  // namespace qob::shell
