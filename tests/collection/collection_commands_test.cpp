// The collection commands end to end through the dispatcher: real helper processes
// (a stand-in for Node.js that answers by URL, found on PATH as the development
// command line finds `node`), the real pacing of live requests, a real store in a
// temporary folder and the events as the page would receive them.
//
// Every live request after the first waits 2 s for the job board's pacing, so the
// cases here keep their live requests few.
#include "collection/collection_commands.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "collection/job_board_hosts.hpp"
#include "collection/packaged_runtime.hpp"
#include "collection/source_throttle.hpp"
#include "shell/commands.hpp"
#include "store/didaviz_store.hpp"
#include "support/captured_events.hpp"

namespace qob::collection {
namespace {

using qob::testing::CapturedEvents;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// URL bases on the two host names. A listing requested on the bare host comes back with a
// canonical URL on the www host.
const std::string kWww = "https://" + std::string(kWwwHost);
const std::string kBare = "https://" + std::string(kBareHost);
// Exact refusal texts the commands must reply with.
const std::string kBusy = "QOB is already collecting jobs. Wait for the current run to finish.";
const std::string kNothingToCancel = "QOB has no active collection to cancel.";

// A command's reply as its shell::Answer delivers it: whether it succeeded and the raw text.
// value() parses that text; on success the text is JSON.
struct Answered {
  bool ok = false;
  std::string text;
  json::Value value() const { return json::Value::parse(text, nullptr, false); }
};

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  // Keeps the old value only when the variable was set, so the destructor can unset a variable
  // that did not exist before instead of leaving it set to an empty string.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Keeps the pointer it was given; every caller here passes a string literal, which outlives the
  // object.
  const char* name_;
  std::optional<std::string> old_;
};

// The system's clocks until stopped. From then on it stands still at an instant past
// any pacing an earlier run of this process may have left, while its sleeps still take
// real time: a pacing wait timed on it ends only through a cancel.
class StoppableClock final : public Clock {
 public:
  // Once stopped, now() keeps returning this instant. A second call would move it forward again.
  void stop() { stopped_at_ = system_clock().now() + kSourceSpacing; }
  Instant now() const override { return stopped_at_ ? *stopped_at_ : system_clock().now(); }
  WallTime wall_now() const override { return system_clock().wall_now(); }
  // Counts the call before the real sleep, so slept_within sees a pacing wait as soon as it
  // begins, while it is still sleeping.
  void sleep_for(std::chrono::milliseconds duration) const override {
    sleeps_.fetch_add(1);
    system_clock().sleep_for(duration);
  }
  // Whether somebody has slept on it (within `longest`).
  bool slept_within(std::chrono::milliseconds longest) const {
    // Timed on system_clock rather than on this clock, because this clock's now() may stand still
    // and would never reach the limit.
    return wait_unless_stopped(system_clock(), longest, [this] { return sleeps_.load() > 0; });
  }

 private:
  std::optional<Instant> stopped_at_;
  // Mutable because the const sleep_for updates it. Atomic because the sleep runs on a task thread
  // while the test thread reads the count.
  mutable std::atomic<int> sleeps_{0};
};

class CollectionCommandsTest : public ::testing::Test {
 protected:
  // Members are built in declaration order. temp_ must exist before the log variable points into
  // it. PATH, log and host must be set before any helper runs. events_, slot_, no_data_folder_ and
  // clock_ must exist before app_ takes them. Putting the fake helper directory first on PATH
  // makes it the `node` that gets found.
  CollectionCommandsTest()
      : temp_(make_temp()),
        path_("PATH", std::string(QOB_SOURCE_DIR) + "/tests/collection/fakes/seek-node:" + getenv_or("PATH")),
        log_env_("QOB_FAKE_SEEK_LOG", (temp_ / "helper.log").string()),
        host_env_("QOB_FAKE_SEEK_HOST", std::string(kWwwHost)),
        app_(
            events_,
            [this]() -> std::optional<fs::path> {
              // Read at every lookup, so a test can flip it between calls.
              if (no_data_folder_) return std::nullopt;
              return temp_ / "data";
            },
            clock_) {}
  // Waits for all tasks first, so no running command still writes to the data folder or the helper
  // log when it is removed. The error code keeps a failed removal from throwing in a destructor.
  // The environment variables are restored afterwards, when the members are destroyed.
  ~CollectionCommandsTest() override {
    tasks_.wait_idle();
    std::error_code ignored;
    fs::remove_all(temp_, ignored);
  }

  void SetUp() override {
    // The stand-in is found as the development command line finds Node.js; a
    // packaged runtime registered earlier in this process would bypass it.
    if (helper_command().program != "node") GTEST_SKIP() << "the helper runtime of this process is packaged";
  }

  // mkdtemp fills in the XXXXXX inside the string's own buffer and returns a pointer to it, or
  // null on failure.
  static fs::path make_temp() {
    std::string pattern = (fs::temp_directory_path() / "qob-commands-XXXXXX").string();
    return ::mkdtemp(pattern.data());
  }
  // Gives an empty string for an unset variable, so the PATH built from it stays well formed.
  static std::string getenv_or(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
  }

  // The promise is shared with the Answer callback, so it stays alive when the reply arrives on a
  // task thread after start has returned. Each command sent here is expected to make dispatch
  // return nullopt, so every reply arrives through the future.
  std::future<Answered> start(const std::string& name, const std::string& args) {
    auto promise = std::make_shared<std::promise<Answered>>();
    auto answer = std::make_shared<shell::Answer>([promise](bool ok, std::string text) {
      promise->set_value(Answered{ok, std::move(text)});
    });
    shell::CommandCall call{name, shell::CallArguments::from_text(args), answer};
    shell::Injected injected{app_, slot_};
    EXPECT_EQ(shell::command_table().dispatch(std::move(call), injected, tasks_), std::nullopt) << name;
    return promise->get_future();
  }
  // On a 30 s timeout it records a failure and returns a default Answered (not ok, empty text), so
  // the test goes on and reports its other failures.
  Answered call(const std::string& name, const std::string& args) {
    auto answered = start(name, args);
    if (answered.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << name << " did not answer";
      return {};
    }
    return answered.get();
  }

  // One logged line per helper run, in run order. A missing log gives an empty list, which the
  // tests use to show that no helper ran.
  std::vector<std::string> helper_runs() const {
    std::ifstream log(temp_ / "helper.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    return lines;
  }

  // Inserts straight into the store under temp_/data. The inner optional must hold the saved row,
  // whose id the tests compare with the replies.
  store::SavedJob store_job(const std::string& canonical, const std::string& external_id) {
    auto connection = store::open_store(temp_ / "data");
    EXPECT_TRUE(connection.ok());
    store::CollectedJob job;
    job.source = "seek";
    job.external_id = external_id;
    job.canonical_url = canonical;
    job.title = "Stored";
    job.description = "Stored duties.";
    auto inserted = store::insert_collected_job(*connection, job);
    EXPECT_TRUE(inserted.ok() && inserted->has_value());
    return **inserted;
  }

  // Builds {"urls":[...]} from the given list.
  static std::string urls_args(const std::vector<std::string>& urls) {
    json::Ordered args = json::Ordered::object();
    args["urls"] = urls;
    return json::dump(args);
  }

  // A cancel refused with the nothing-to-cancel text shows that no run still holds the slot. It is
  // a real cancel, so it would stop a run that was still active.
  void expect_slot_free() {
    auto cancel = call("cancel_collection", "{}");
    EXPECT_FALSE(cancel.ok);
    EXPECT_EQ(cancel.text, kNothingToCancel);
  }

  fs::path temp_;
  ScopedEnv path_;
  ScopedEnv log_env_;
  ScopedEnv host_env_;
  CapturedEvents events_;
  app::CollectionSlot slot_;
  bool no_data_folder_ = false;
  StoppableClock clock_;
  // app_ is declared after everything it uses, and tasks_ after app_, so the task runner is
  // destroyed before the app its tasks reach.
  app::App app_;
  shell::TaskRunner tasks_;
};

TEST_F(CollectionCommandsTest, CollectReusesStoredJobsAndSkipsRepeats) {
  const store::SavedJob known = store_job(kWww + "/job/1100", "1100");
  const std::string fresh = kBare + "/job/1101";
  // Four URLs, three items. The www 1100 listing is already stored, so no helper runs for it. The
  // second copy of the fresh URL is skipped as a repeat. The bare-host 1100 URL is different text,
  // so it is fetched live.
  auto reply = call("collect_seek_jobs", urls_args({kWww + "/job/1100", fresh, fresh, kBare + "/job/1100"}));
  ASSERT_TRUE(reply.ok) << reply.text;
  const json::Value items = reply.value();
  ASSERT_TRUE(items.is_array()) << reply.text;
  ASSERT_EQ(items.size(), 3u);

  EXPECT_EQ(items[0]["outcome"]["kind"], "saved");
  EXPECT_EQ(items[0]["outcome"]["job"]["id"], known.id);
  // The stored listing came from the store without a helper run, so it has no diagnostics.
  EXPECT_TRUE(items[0]["diagnostics"].is_null());
  // The item keeps the URL as requested, while the saved job's canonical URL is on the www host.
  EXPECT_EQ(items[1]["url"], fresh);
  EXPECT_EQ(items[1]["outcome"]["job"]["canonicalUrl"], kWww + "/job/1101");
  EXPECT_EQ(items[1]["diagnostics"]["requestedUrl"], fresh);
  // The stored job under another host name is read, refused by the store and found again.
  EXPECT_EQ(items[2]["outcome"]["job"]["id"], known.id);
  EXPECT_FALSE(items[2]["diagnostics"].is_null());

  // Only two helper runs: the stored www URL and the repeated fresh URL never reach the helper.
  EXPECT_EQ(helper_runs(), (std::vector<std::string>{"live-detail " + fresh, "live-detail " + kBare + "/job/1100"}));
  const auto events = events_.all();
  // One progress event per item, in reply order, carrying the same JSON as the reply item.
  ASSERT_EQ(events.size(), 3u);
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].first, "seek-collection-progress");
    EXPECT_EQ(json::Value::parse(events[i].second), items[i]);
  }
  expect_slot_free();
}

TEST_F(CollectionCommandsTest, AnAccessChallengeOnTheThirdOfFiveEndsTheCollection) {
  store_job(kWww + "/job/1201", "1201");
  store_job(kWww + "/job/1202", "1202");
  // The first two URLs are stored and need no helper. 2203 is fetched, and the fake answers it
  // with status 403. The collection stops there, so 1204 and 1205 are neither fetched nor
  // reported.
  auto reply = call("collect_seek_jobs", urls_args({kWww + "/job/1201", kWww + "/job/1202", kWww + "/job/2203",
                                                    kWww + "/job/1204", kWww + "/job/1205"}));
  ASSERT_TRUE(reply.ok) << reply.text;
  const json::Value items = reply.value();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[2]["outcome"], json::Value::parse(R"({"kind":"notSaved","outcome":{"kind":"accessChallenge"}})"));
  EXPECT_EQ(items[2]["diagnostics"]["status"], 403);
  EXPECT_EQ(helper_runs(), std::vector<std::string>{"live-detail " + kWww + "/job/2203"});
  EXPECT_EQ(events_.all().size(), 3u);
  expect_slot_free();
}

TEST_F(CollectionCommandsTest, ACancelDuringThePacingWaitRepliesWithTheOutcomesSoFar) {
  const std::vector<std::string> urls{kWww + "/job/1301", kWww + "/job/1302", kWww + "/job/1303"};
  // The second request waits behind the first for as long as the clock stands still,
  // however long the first took.
  clock_.stop();
  auto reply = start("collect_seek_jobs", urls_args(urls));
  // The first event means the first item is done. Once the clock has seen a sleep, the second
  // request is in its pacing wait, and that wait can only end through the cancel.
  ASSERT_TRUE(events_.wait_for_count(1, 10s));
  ASSERT_TRUE(clock_.slept_within(10s)) << "the second request never waited";
  // A successful cancel replies with the text "null".
  auto cancel = call("cancel_collection", "{}");
  EXPECT_TRUE(cancel.ok) << cancel.text;
  EXPECT_EQ(cancel.text, "null");

  ASSERT_EQ(reply.wait_for(5s), std::future_status::ready);
  auto answered = reply.get();
  ASSERT_TRUE(answered.ok) << answered.text;
  const json::Value items = answered.value();
  // The reply holds the finished item plus the one stopped during its wait. The third URL never
  // appears, and only the first URL ever reached the helper.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["outcome"]["kind"], "saved");
  EXPECT_EQ(items[1]["url"], urls[1]);
  EXPECT_EQ(items[1]["error"], "Collection stopped during source wait.");
  EXPECT_TRUE(items[1]["outcome"].is_null());
  EXPECT_EQ(helper_runs(), std::vector<std::string>{"live-detail " + urls[0]});
  EXPECT_EQ(events_.all().size(), 2u);
  expect_slot_free();
}

TEST_F(CollectionCommandsTest, CollectRefusals) {
  // Fifty-one copies of one URL are refused even though removing repeats would leave a single URL,
  // which shows the count is checked on the list as sent.
  auto too_many = call("collect_seek_jobs", urls_args(std::vector<std::string>(51, kWww + "/job/1")));
  EXPECT_FALSE(too_many.ok);
  EXPECT_EQ(too_many.text, "Choose at most 50 listings per collection.");
  expect_slot_free();

  // An empty list succeeds with an empty array and sends no events.
  auto empty = call("collect_seek_jobs", urls_args({}));
  EXPECT_TRUE(empty.ok);
  EXPECT_EQ(empty.text, "[]");

  // A string where the list belongs fails while the arguments are read, and the message names the
  // field.
  auto not_a_list = call("collect_seek_jobs", R"({"urls":"https://www.seek.com.au/job/1"})");
  EXPECT_FALSE(not_a_list.ok);
  EXPECT_NE(not_a_list.text.find("urls"), std::string::npos) << not_a_list.text;

  no_data_folder_ = true;
  // This message differs from the fixture commands' wording for the same missing folder.
  auto no_folder = call("collect_seek_jobs", urls_args({kWww + "/job/1"}));
  EXPECT_FALSE(no_folder.ok);
  EXPECT_EQ(no_folder.text, "QOB could not find its local data folder.");
  expect_slot_free();

  // None of these refusals ran the helper or sent an event.
  EXPECT_TRUE(helper_runs().empty());
  EXPECT_TRUE(events_.all().empty());
}

TEST_F(CollectionCommandsTest, TwoSearchesAtOnceOneIsRefused) {
  const std::string args = R"({"keyword":"slow","location":"","limit":1,"workType":null})";
  // Both calls are started before either is awaited, so they compete for the one collection slot.
  auto first = start("live_seek_query", args);
  auto second = start("live_seek_query", args);
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
  std::vector<Answered> answers{first.get(), second.get()};
  const auto ran = std::find_if(answers.begin(), answers.end(), [](const Answered& a) { return a.ok; });
  const auto refused = std::find_if(answers.begin(), answers.end(), [](const Answered& a) { return !a.ok; });
  ASSERT_NE(ran, answers.end());
  ASSERT_NE(refused, answers.end());
  EXPECT_EQ(refused->text, kBusy);
  // The limit is the page's business: every card the helper read comes back.
  const json::Value reply = ran->value();
  EXPECT_EQ(reply["outcome"]["kind"], "searchCards");
  // The limit was 1, yet all 20 cards the fake read come back.
  EXPECT_EQ(reply["outcome"]["cards"].size(), 20u);
  EXPECT_EQ(reply["diagnostics"]["status"], 200);
  // An empty location and a null work type add nothing to the search URL; only the keyword does.
  EXPECT_EQ(helper_runs(),
            std::vector<std::string>{"live-search https://" + std::string(kSearchHost) + "/jobs?keywords=slow"});
  expect_slot_free();
}

TEST_F(CollectionCommandsTest, SearchArgumentsAreCheckedBeforeAnyHelperRuns) {
  struct Case {
    const char* command;
    std::string args;
    std::string expected;
  };
  const std::string url_message = "url: Enter an HTTPS SEEK Australia search URL from " + std::string(kSearchHost) +
                                  ", " + std::string(kBareHost) + " or " + std::string(kWwwHost) + ".";
  // The order of checks shows in the cases. A blank keyword is reported before a zero limit, while
  // for a pasted URL a zero limit is reported before the invalid URL. An http URL is refused with
  // the HTTPS message.
  const Case cases[] = {
      {"live_seek_query", R"({"keyword":"nurse","location":"","limit":0})",
       "limit: Enter a whole number from 1 to 50."},
      {"live_seek_query", R"({"keyword":"nurse","location":"","limit":51,"workType":"fullTime"})",
       "limit: Enter a whole number from 1 to 50."},
      {"live_seek_query", R"({"keyword":"  ","location":"","limit":0})", "keyword: Enter a keyword."},
      {"live_seek_search", R"({"url":"http://www.seek.com.au/jobs","limit":5})", url_message},
      {"live_seek_search", R"({"url":"not a url","limit":0})", "limit: Enter a whole number from 1 to 50."},
  };
  for (const auto& c : cases) {
    auto answered = call(c.command, c.args);
    EXPECT_FALSE(answered.ok) << c.args;
    EXPECT_EQ(answered.text, c.expected) << c.args;
  }
  // An unknown work type fails the argument reading.
  auto bad_type = call("live_seek_query", R"({"keyword":"nurse","location":"","limit":5,"workType":"weekly"})");
  EXPECT_FALSE(bad_type.ok);
  EXPECT_NE(bad_type.text.find("workType"), std::string::npos) << bad_type.text;

  EXPECT_TRUE(helper_runs().empty());
  expect_slot_free();
}

TEST_F(CollectionCommandsTest, PastedSearchUrlIsNormalisedBeforeTheHelperSeesIt) {
  // Surrounding spaces, the upper-case scheme and the fragment are all removed before the helper
  // sees the URL; the host and query stay as they are.
  auto answered = call("live_seek_search", R"({"url":"  HTTPS://)" + std::string(kWwwHost) +
                                               R"(/jobs?keywords=nothing#results ","limit":50})");
  ASSERT_TRUE(answered.ok) << answered.text;
  EXPECT_EQ(answered.value()["outcome"], json::Value::parse(R"({"kind":"emptyResults"})"));
  EXPECT_EQ(helper_runs(), std::vector<std::string>{"live-search " + kWww + "/jobs?keywords=nothing"});
  expect_slot_free();
}

TEST_F(CollectionCommandsTest, FixtureDetailRunsAtOnceWithoutTheSlot) {
  // Runs straight away, without waiting on the collection slot.
  auto complete = call("fixture_detail", R"({"scenario":"complete"})");
  ASSERT_TRUE(complete.ok) << complete.text;
  const json::Value reply = complete.value();
  EXPECT_EQ(reply["outcome"]["kind"], "complete");
  EXPECT_EQ(reply["outcome"]["job"]["canonicalUrl"], kWww + "/job/81234567");
  EXPECT_EQ(reply["diagnostics"]["engine"], "fake");

  auto unknown = call("fixture_detail", R"({"scenario":"nope"})");
  EXPECT_FALSE(unknown.ok);
  // A helper failure replies with JSON holding a message and diagnostics; requestedUrl holds the
  // scenario name.
  const json::Value failure = json::Value::parse(unknown.text, nullptr, false);
  EXPECT_EQ(failure["message"], "The local browser helper failed. Check browser readiness and try again.")
      << unknown.text;
  EXPECT_EQ(failure["diagnostics"]["requestedUrl"], "nope");
  EXPECT_EQ(helper_runs(), (std::vector<std::string>{"fixture-detail complete", "fixture-detail nope"}));
}

// Turns each event into "name phase", with "/candidateState" added when the state is not null, so
// event order can be compared as plain strings.
std::vector<std::string> event_names(const std::vector<std::pair<std::string, std::string>>& events) {
  std::vector<std::string> names;
  for (const auto& [name, payload] : events) {
    const json::Value event = json::Value::parse(payload);
    std::string text = name + " " + event["phase"].get<std::string>();
    if (!event["candidateState"].is_null()) text += "/" + event["candidateState"].get<std::string>();
    names.push_back(text);
  }
  return names;
}

TEST_F(CollectionCommandsTest, FixtureRunRefusalsTouchNothing) {
  {
    // Holding a run inside this block makes the command see a busy slot. Leaving the block
    // releases it.
    auto held = app::begin_collection_run(slot_);
    ASSERT_TRUE(held.ok());
    auto busy = call("collect_fixture_run", R"({"scenario":"limit","limit":1})");
    EXPECT_FALSE(busy.ok);
    EXPECT_EQ(busy.text, kBusy);
  }
  no_data_folder_ = true;
  auto no_folder = call("collect_fixture_run", R"({"scenario":"limit","limit":1})");
  EXPECT_FALSE(no_folder.ok);
  // The fixture commands add a restart hint to the missing-folder message.
  EXPECT_EQ(no_folder.text, "QOB could not find its local data folder. Restart QOB and try again.");
  expect_slot_free();
  EXPECT_TRUE(events_.all().empty());
  EXPECT_TRUE(helper_runs().empty());
  // Neither refusal created the data folder.
  EXPECT_FALSE(fs::exists(temp_ / "data"));
}

TEST_F(CollectionCommandsTest, FixtureRunRepliesItsSummaryWithTheSlotFree) {
  auto reply = call("collect_fixture_run", R"({"scenario":"limit","limit":1})");
  ASSERT_TRUE(reply.ok) << reply.text;
  // With limit 1, three listings are found but only one is inspected and saved, so the run ends at
  // its limit.
  EXPECT_EQ(reply.text,
            R"({"requestedLimit":1,"discovered":3,"inspected":1,"saved":1,"duplicate":0,"incomplete":0,"failed":0,)"
            R"("termination":"limitReached","diagnostics":[]})");
  EXPECT_EQ(event_names(events_.all()),
            (std::vector<std::string>{"collection-progress startingBrowser", "collection-progress discovering",
                                      "collection-progress fetchingDetails/fetching",
                                      "collection-progress persisting/pending", "collection-progress persisting/saved",
                                      "collection-progress completed"}));
  // Discovery adds no line to the helper log; only the one detail fetch does.
  EXPECT_EQ(helper_runs(), std::vector<std::string>{"fixture-detail complete"});
  expect_slot_free();

  // A run's own refusal is its reply, and it frees the slot too.
  auto refused = call("collect_fixture_run", R"({"scenario":"Limit","limit":1})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, "Choose a supported fixture collection scenario.");
  expect_slot_free();
}

TEST_F(CollectionCommandsTest, ACancelReachesTheFixtureRun) {
  // Makes the fake slow on the "complete" detail, so the cancel arrives while that request is in
  // flight.
  ScopedEnv slow("QOB_FAKE_SEEK_SLOW_FIXTURE", "complete");
  auto reply = start("collect_fixture_run", R"({"scenario":"limit","limit":50})");
  // startingBrowser, discovering, then the first page's request, which takes a second.
  ASSERT_TRUE(events_.wait_for_count(3, 10s));
  auto cancel = call("cancel_collection", "{}");
  EXPECT_TRUE(cancel.ok) << cancel.text;

  ASSERT_EQ(reply.wait_for(10s), std::future_status::ready);
  auto answered = reply.get();
  ASSERT_TRUE(answered.ok) << answered.text;
  const json::Value summary = answered.value();
  EXPECT_EQ(summary["termination"], "cancelled");
  // The detail already in flight still finishes and is saved before the run stops, so one listing
  // is inspected and saved.
  EXPECT_EQ(summary["inspected"], 1);
  EXPECT_EQ(summary["saved"], 1);
  const auto names = event_names(events_.all());
  ASSERT_GE(names.size(), 3u);
  // The last three events are two cancelling phases and then completed.
  EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
            (std::vector<std::string>{"collection-progress cancelling", "collection-progress cancelling",
                                      "collection-progress completed"}));
  EXPECT_EQ(helper_runs(), std::vector<std::string>{"fixture-detail complete"});
  expect_slot_free();
}

TEST_F(CollectionCommandsTest, SaveFixtureJobStoresOnceAndPassesFailuresOn) {
  // The folder is looked up before the helper runs.
  no_data_folder_ = true;
  auto no_folder = call("save_fixture_job", R"({"scenario":"complete"})");
  EXPECT_FALSE(no_folder.ok);
  EXPECT_EQ(no_folder.text, "QOB could not find its local data folder. Restart QOB and try again.");
  EXPECT_TRUE(helper_runs().empty());
  no_data_folder_ = false;

  // Nothing to store: the store is not even opened (opening creates the folder).
  auto incomplete = call("save_fixture_job", R"({"scenario":"missingDescription"})");
  ASSERT_TRUE(incomplete.ok) << incomplete.text;
  EXPECT_EQ(incomplete.text, R"({"kind":"notSaved","outcome":{"kind":"incomplete","reason":"missingDescription"}})");
  EXPECT_FALSE(fs::exists(temp_ / "data"));

  auto first = call("save_fixture_job", R"({"scenario":"complete"})");
  ASSERT_TRUE(first.ok) << first.text;
  const json::Value saved = first.value();
  EXPECT_EQ(saved["kind"], "saved");
  EXPECT_EQ(saved["job"]["canonicalUrl"], kWww + "/job/81234567");
  EXPECT_EQ(saved["job"]["title"], "Fixture job");
  // The same listing saved a second time is refused with the no-job-saved message, and the store
  // still holds exactly one job.
  auto again = call("save_fixture_job", R"({"scenario":"complete"})");
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.text, "QOB could not save this job to local storage. No job was saved.");
  auto stored = store::list_saved_jobs(temp_ / "data");
  ASSERT_TRUE(stored.ok()) << stored.error();
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ(stored->front().id, saved["job"]["id"]);

  // A helper failure is the reply as the helper step wrote it, diagnostics and all.
  auto failed = call("save_fixture_job", R"({"scenario":"nope"})");
  auto detail = call("fixture_detail", R"({"scenario":"nope"})");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.text, detail.text);
  EXPECT_NE(failed.text.find(R"("requestedUrl":"nope")"), std::string::npos) << failed.text;

  // Each call ran the helper once, including the refused duplicate, in call order.
  EXPECT_EQ(helper_runs(), (std::vector<std::string>{"fixture-detail missingDescription", "fixture-detail complete",
                                                     "fixture-detail complete", "fixture-detail nope",
                                                     "fixture-detail nope"}));
  EXPECT_TRUE(events_.all().empty());
}

TEST_F(CollectionCommandsTest, FixtureSearchNeedsNoDataFolder) {
  no_data_folder_ = true;
  // Search results need no data folder, and none is created.
  auto cards = call("fixture_search", R"({"scenario":"cards"})");
  ASSERT_TRUE(cards.ok) << cards.text;
  EXPECT_EQ(cards.text,
            R"({"outcome":{"kind":"searchCards","cards":[)"
            R"({"source":"seek","externalId":null,"url":"https://www.seek.com.au/job/20001","title":"Listing 1",)"
            R"("company":null,"location":null,"shortDescription":null},)"
            R"({"source":"seek","externalId":null,"url":"https://www.seek.com.au/job/20002","title":"Listing 2",)"
            R"("company":"Fake Pty Ltd","location":null,"shortDescription":null}]},)"
            R"("diagnostics":{"engine":"fake","helperPath":null,"configuredUserAgent":null,"requestedUrl":"cards",)"
            R"("finalUrl":null,"status":200,"retryAfter":null,"title":null,"stage":"extract","matchedSignal":null,)"
            R"("requestHeaders":{},"bodyExcerpt":null,"errorMessage":null}})");
  auto unknown = call("fixture_search", R"({"scenario":"nope"})");
  EXPECT_FALSE(unknown.ok);
  const json::Value failure = json::Value::parse(unknown.text, nullptr, false);
  EXPECT_EQ(failure["message"], "The local browser helper failed. Check browser readiness and try again.")
      << unknown.text;
  EXPECT_EQ(helper_runs(), (std::vector<std::string>{"fixture-search cards", "fixture-search nope"}));
  EXPECT_FALSE(fs::exists(temp_ / "data"));
}

TEST(CancelCollectionCommand, RepliesNullOrTheMessage) {
  app::CollectionSlot slot;
  // With no run in the slot, cancelling fails with kNoActiveCollection.
  auto idle = cancel_collection(slot);
  ASSERT_FALSE(idle.ok());
  EXPECT_EQ(idle.error(), app::kNoActiveCollection);

  auto run = app::begin_collection_run(slot);
  ASSERT_TRUE(run.ok());
  // With a run begun, the cancel replies "null" and sets that run's flag.
  auto reply = cancel_collection(slot);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(std::move(*reply).to_text(), "null");
  EXPECT_TRUE(run->flag().is_set());
}

}  // namespace
}  // namespace qob::collection
