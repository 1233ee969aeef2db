// Fixture collection runs against a real store in a temporary folder, with the helper
// replaced by answers keyed by page name (every request logged), and the progress
// events captured and written down compactly:
//   phase[/state][ identity][ 'title'] discovered/inspected/saved/duplicate/incomplete/failed
#include "collection/fixture_collection.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>

#include "store/didaviz_store.hpp"
#include "support/captured_events.hpp"
#include "store/store_support.hpp"

namespace qob::collection {
namespace {

using qob::testing::CapturedEvents;

namespace fs = std::filesystem;

// Wraps a result object in the helper's reply envelope with fixed diagnostics, so the fake answers
// below differ only in their result.
std::string envelope(const std::string& result) {
  return R"({"protocolVersion":1,"operation":"fixtureDetail","result":)" + result +
         R"(,"diagnostics":{"engine":"fixture","requestedUrl":"fixture","stage":"extract","bodyExcerpt":"Apply now"}})";
}
// Builds a jobDetail reply whose canonical URL ends in `number`; pages built with different
// numbers carry different URLs, while the "complete" page served twice repeats the same one.
std::string job_page(const std::string& title, const std::string& number, const std::string& description) {
  json::Ordered job = {{"title", title},
                       {"canonicalUrl", "https://www.seek.com.au/job/" + number},
                       {"description", description}};
  return envelope(R"({"kind":"jobDetail","job":)" + json::dump(job) + "}");
}

// Shared by FakePages and prepare_store, so the job stored for Store::holds_complete is exactly
// the one the "complete" page later answers with.
const std::string kCompletePage = job_page("Data Analyst", "81234567", "Analyse data.");
// A failure text the fake returns instead of a reply; the AKindMetTwiceIsListedOnceInTheOrderMet
// case expects a run to file it under helperTimeout.
const std::string kHelperTimedOut = "The local browser helper timed out after 30 seconds. Retry the collection.";

// The helper stand-in: an answer per fixture page, every request logged by page name.
class FakePages {
 public:
  FakePages() {
    // Default answers by page name: missingDescription has a description of spaces only, which the
    // cases expect to count as incomplete, and unsupported answers with an error result, which
    // they expect to count as failed.
    answers_ = {
        {"complete", kCompletePage},
        {"optional", job_page("Support Officer", "81234568", "Support people.")},
        {"missingDescription", job_page("Clerk", "81234569", "   ")},
        {"unsupported", envelope(R"({"kind":"error","code":"selector_mismatch"})")},
        {"accessChallenge", envelope(R"({"kind":"accessChallenge"})")},
        {"authenticationRequired", envelope(R"({"kind":"authenticationRequired"})")},
    };
  }
  // insert_or_assign lets a case replace a default answer of the same name or add a page the
  // defaults lack.
  void answer(const std::string& page, Result<std::string> output) {
    answers_.insert_or_assign(page, std::move(output));
  }
  // Runs while the helper works on request number `call` (from 1).
  void during(std::size_t call, std::function<void()> action) { actions_[call] = std::move(action); }

  HelperOperationRunner runner() {
    // The lambda captures `this`, so the FakePages must outlive every call of the runner it
    // returns.
    return [this](std::string_view operation, std::string_view page, std::size_t limit) -> Result<std::string> {
      // Every request must name this operation and this byte limit; a mismatch fails the test but
      // the request is still answered.
      EXPECT_EQ(operation, "fixture-detail");
      EXPECT_EQ(limit, 327'680u);
      // Logged before the action and the lookup, so calls_.size() is this request's number counted
      // from 1, and a page with no answer still shows up in calls().
      calls_.emplace_back(page);
      // The action runs while the request is outstanding and before its answer is returned; the
      // stop cases expect a stop set here to take effect only after this page has been handled.
      if (auto action = actions_.find(calls_.size()); action != actions_.end()) action->second();
      auto found = answers_.find(std::string(page));
      // A page without an answer yields a failure result rather than an exception.
      if (found == answers_.end()) return fail("no answer for " + std::string(page));
      // The stored answer is returned, not removed, so one page can be served any number of times,
      // as the "duplicate" scenario's two "complete" requests need.
      return found->second;
    };
  }
  const std::vector<std::string>& calls() const { return calls_; }

 private:
  // Answers by page name; a Result can hold a reply text or a failure.
  std::map<std::string, Result<std::string>> answers_;
  // Actions keyed by request number, set through during().
  std::map<std::size_t, std::function<void()>> actions_;
  std::vector<std::string> calls_;
};

// One "collection-progress" payload in the compact form above; also checks its keys.
std::string render(const std::string& payload) {
  // Parsed as json::Ordered so that the key list below reflects the order in the payload and the
  // check covers order as well as presence.
  const json::Ordered event = json::Ordered::parse(payload);
  std::vector<std::string> keys;
  // Comparing the full list also demands that fields without a value are written as null rather
  // than left out.
  for (const auto& [key, value] : event.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"phase", "candidateState", "candidateIdentity", "candidateTitle",
                                            "discovered", "inspected", "saved", "duplicate", "incomplete", "failed"}))
      << payload;
  // For example, phase "persisting", state "saved", identity "fixture-1", title "Data Analyst" and
  // counters 3,1,1,0,0,0 render as "persisting/saved fixture-1 'Data Analyst' 3/1/1/0/0/0".
  std::string text = event["phase"].get<std::string>();
  if (!event["candidateState"].is_null()) text += "/" + event["candidateState"].get<std::string>();
  if (!event["candidateIdentity"].is_null()) text += " " + event["candidateIdentity"].get<std::string>();
  if (!event["candidateTitle"].is_null()) text += " '" + event["candidateTitle"].get<std::string>() + "'";
  // The first counter follows a space and each later one a slash, giving "3/1/1/0/0/0".
  const char* separator = " ";
  for (const char* counter : {"discovered", "inspected", "saved", "duplicate", "incomplete", "failed"}) {
    text += separator + std::to_string(event[counter].get<std::uint64_t>());
    separator = "/";
  }
  return text;
}

// How the store folder is prepared before a run: left absent, already holding the "complete"
// page's job, occupied by a plain file, or with a trigger that makes every insert fail.
enum class Store { empty, holds_complete, folder_is_file, inserts_fail };

struct Case {
  const char* name;
  std::string scenario;
  // Signed and wide, so that out-of-range limits such as 0 and 51 reach the run and are refused
  // there.
  std::int64_t limit;
  Store store = Store::empty;
  std::map<std::string, Result<std::string>> answers = {};  // replace the pages' usual answers
  std::optional<std::size_t> stop_at = std::nullopt;          // 0: before the run; n: during request n
  // Expected:
  std::string reply;  // the summary as compact JSON, or the failure text
  // The rendered progress events, in the order they are emitted.
  std::vector<std::string> events;
  // Pages in request order; empty when the run ends before its first request.
  std::vector<std::string> pages;
};

// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// Shared by the limit-50 and limit-2 cases of the exhausted scenario: the limit of 2 is reached on
// the third and last page, so the events are identical and only the summary's termination differs.
const std::vector<std::string> kExhaustedEvents = {
    "startingBrowser 3/0/0/0/0/0",
    "discovering 3/0/0/0/0/0",
    "fetchingDetails/fetching fixture-1 3/1/0/0/0/0",
    "persisting/pending fixture-1 'Data Analyst' 3/1/0/0/0/0",
    "persisting/saved fixture-1 'Data Analyst' 3/1/1/0/0/0",
    "fetchingDetails/fetching fixture-2 3/2/1/0/0/0",
    "fetchingDetails/incomplete fixture-2 3/2/1/0/1/0",
    "fetchingDetails/fetching fixture-3 3/3/1/0/1/0",
    "persisting/pending fixture-3 'Support Officer' 3/3/1/0/1/0",
    "persisting/saved fixture-3 'Support Officer' 3/3/2/0/1/0",
    "completed 3/3/2/0/1/0",
};
// Page order of the exhausted scenario, which differs from the partialFailure order.
const std::vector<std::string> kExhaustedPages = {"complete", "missingDescription", "optional"};

// The second page ends the run: no "cancelling", no third request.
const std::vector<std::string> kChallengeEvents = {
    "startingBrowser 3/0/0/0/0/0",
    "discovering 3/0/0/0/0/0",
    "fetchingDetails/fetching fixture-1 3/1/0/0/0/0",
    "persisting/pending fixture-1 'Data Analyst' 3/1/0/0/0/0",
    "persisting/saved fixture-1 'Data Analyst' 3/1/1/0/0/0",
    "fetchingDetails/fetching fixture-2 3/2/1/0/0/0",
    "completed 3/2/1/0/0/0",
};

// Expected whenever the limit is out of range, even if the scenario is also unknown.
const std::string kLimitText = "limit: Enter a whole number from 1 to 50.";
// Expected for a scenario name matching none, compared byte for byte, so "Limit" is refused.
const std::string kScenarioText = "Choose a supported fixture collection scenario.";

// Fields in declaration order: name, scenario, limit, store, answer overrides, stop point,
// expected reply, events and pages.
const Case kCases[] = {
    {"TheLimitStopsAfterTheFirstSave", "limit", 1, Store::empty, {}, std::nullopt,
     R"({"requestedLimit":1,"discovered":3,"inspected":1,"saved":1,"duplicate":0,"incomplete":0,"failed":0,)"
     R"("termination":"limitReached","diagnostics":[]})",
     {"startingBrowser 3/0/0/0/0/0", "discovering 3/0/0/0/0/0", "fetchingDetails/fetching fixture-1 3/1/0/0/0/0",
      "persisting/pending fixture-1 'Data Analyst' 3/1/0/0/0/0",
      "persisting/saved fixture-1 'Data Analyst' 3/1/1/0/0/0", "completed 3/1/1/0/0/0"},
     {"complete"}},
    {"ADuplicateDoesNotCountTowardTheLimit", "limit", 1, Store::holds_complete, {}, std::nullopt,
     R"({"requestedLimit":1,"discovered":3,"inspected":2,"saved":1,"duplicate":1,"incomplete":0,"failed":0,)"
     R"("termination":"limitReached","diagnostics":[]})",
     {"startingBrowser 3/0/0/0/0/0", "discovering 3/0/0/0/0/0", "fetchingDetails/fetching fixture-1 3/1/0/0/0/0",
      "persisting/pending fixture-1 'Data Analyst' 3/1/0/0/0/0",
      "persisting/duplicate fixture-1 'Data Analyst' 3/1/0/1/0/0", "fetchingDetails/fetching fixture-2 3/2/0/1/0/0",
      "persisting/pending fixture-2 'Support Officer' 3/2/0/1/0/0",
      "persisting/saved fixture-2 'Support Officer' 3/2/1/1/0/0", "completed 3/2/1/1/0/0"},
     {"complete", "optional"}},
    {"EveryPageInspected", "exhausted", 50, Store::empty, {}, std::nullopt,
     R"({"requestedLimit":50,"discovered":3,"inspected":3,"saved":2,"duplicate":0,"incomplete":1,"failed":0,)"
     R"("termination":"exhausted","diagnostics":["incomplete"]})",
     kExhaustedEvents, kExhaustedPages},
    {"TheLimitReachedOnTheLastPage", "exhausted", 2, Store::empty, {}, std::nullopt,
     R"({"requestedLimit":2,"discovered":3,"inspected":3,"saved":2,"duplicate":0,"incomplete":1,"failed":0,)"
     R"("termination":"limitReached","diagnostics":["incomplete"]})",
     kExhaustedEvents, kExhaustedPages},
    {"TheSamePageTwice", "duplicate", 50, Store::empty, {}, std::nullopt,
     R"({"requestedLimit":50,"discovered":3,"inspected":3,"saved":2,"duplicate":1,"incomplete":0,"failed":0,)"
     R"("termination":"exhausted","diagnostics":[]})",
     {"startingBrowser 3/0/0/0/0/0", "discovering 3/0/0/0/0/0", "fetchingDetails/fetching fixture-1 3/1/0/0/0/0",
      "persisting/pending fixture-1 'Data Analyst' 3/1/0/0/0/0",
      "persisting/saved fixture-1 'Data Analyst' 3/1/1/0/0/0", "fetchingDetails/fetching fixture-2 3/2/1/0/0/0",
      "persisting/pending fixture-2 'Data Analyst' 3/2/1/0/0/0",
      "persisting/duplicate fixture-2 'Data Analyst' 3/2/1/1/0/0", "fetchingDetails/fetching fixture-3 3/3/1/1/0/0",
      "persisting/pending fixture-3 'Support Officer' 3/3/1/1/0/0",
      "persisting/saved fixture-3 'Support Officer' 3/3/2/1/0/0", "completed 3/3/2/1/0/0"},
     {"complete", "complete", "optional"}},
    // The detail step's own selector-mismatch sentence names no kind the classifier knows.
    {"AFailedPageIsCountedAndTheRunGoesOn", "partialFailure", 50, Store::empty, {}, std::nullopt,
     R"({"requestedLimit":50,"discovered":4,"inspected":4,"saved":2,"duplicate":0,"incomplete":1,"failed":1,)"
     R"("termination":"exhausted","diagnostics":["helperProcessFailure","incomplete"]})",
     {"startingBrowser 4/0/0/0/0/0", "discovering 4/0/0/0/0/0", "fetchingDetails/fetching fixture-1 4/1/0/0/0/0",
      "persisting/pending fixture-1 'Data Analyst' 4/1/0/0/0/0",
      "persisting/saved fixture-1 'Data Analyst' 4/1/1/0/0/0", "fetchingDetails/fetching fixture-2 4/2/1/0/0/0",
      "fetchingDetails/failed fixture-2 4/2/1/0/0/1", "fetchingDetails/fetching fixture-3 4/3/1/0/0/1",
      "fetchingDetails/incomplete fixture-3 4/3/1/0/1/1", "fetchingDetails/fetching fixture-4 4/4/1/0/1/1",
      "persisting/pending fixture-4 'Support Officer' 4/4/1/0/1/1",
      "persisting/saved fixture-4 'Support Officer' 4/4/2/0/1/1", "completed 4/4/2/0/1/1"},
     {"complete", "unsupported", "missingDescription", "optional"}},
    {"AnAccessChallengeEndsTheRun", "accessChallenge", 50, Store::empty, {}, std::nullopt,
     R"({"requestedLimit":50,"discovered":3,"inspected":2,"saved":1,"duplicate":0,"incomplete":0,"failed":0,)"
     R"("termination":"accessChallenge","diagnostics":["accessChallenge"]})",
     kChallengeEvents, {"complete", "accessChallenge"}},
    {"ASignInPageEndsTheRun", "authenticationRequired", 50, Store::empty, {}, std::nullopt,
     R"({"requestedLimit":50,"discovered":3,"inspected":2,"saved":1,"duplicate":0,"incomplete":0,"failed":0,)"
     R"("termination":"authenticationRequired","diagnostics":["authenticationRequired"]})",
     kChallengeEvents, {"complete", "authenticationRequired"}},
    {"AnOversizedDescriptionHasItsOwnKind", "exhausted", 50, Store::empty,
     {{"missingDescription", job_page("Archivist", "81234579", std::string(262'145, 'a'))}}, std::nullopt,
     R"({"requestedLimit":50,"discovered":3,"inspected":3,"saved":2,"duplicate":0,"incomplete":1,"failed":0,)"
     R"("termination":"exhausted","diagnostics":["oversizedDescription"]})",
     kExhaustedEvents, kExhaustedPages},
    {"AKindMetTwiceIsListedOnceInTheOrderMet", "partialFailure", 50, Store::empty,
     {{"complete", fail(kHelperTimedOut)}, {"optional", fail(kHelperTimedOut)}}, std::nullopt,
     R"({"requestedLimit":50,"discovered":4,"inspected":4,"saved":0,"duplicate":0,"incomplete":1,"failed":3,)"
     R"("termination":"exhausted","diagnostics":["helperTimeout","helperProcessFailure","incomplete"]})",
     {"startingBrowser 4/0/0/0/0/0", "discovering 4/0/0/0/0/0", "fetchingDetails/fetching fixture-1 4/1/0/0/0/0",
      "fetchingDetails/failed fixture-1 4/1/0/0/0/1", "fetchingDetails/fetching fixture-2 4/2/0/0/0/1",
      "fetchingDetails/failed fixture-2 4/2/0/0/0/2", "fetchingDetails/fetching fixture-3 4/3/0/0/0/2",
      "fetchingDetails/incomplete fixture-3 4/3/0/0/1/2", "fetchingDetails/fetching fixture-4 4/4/0/0/1/2",
      "fetchingDetails/failed fixture-4 4/4/0/0/1/3", "completed 4/4/0/0/1/3"},
     {"complete", "unsupported", "missingDescription", "optional"}},
    {"TheLimitIsCheckedBeforeTheScenario", "nope", 0, Store::empty, {}, std::nullopt, kLimitText,
     {"failed 0/0/0/0/0/0"}, {}},
    {"ALimitAboveFifty", "limit", 51, Store::empty, {}, std::nullopt, kLimitText, {"failed 0/0/0/0/0/0"}, {}},
    {"AScenarioNameIsExactBytes", "Limit", 5, Store::empty, {}, std::nullopt, kScenarioText,
     {"failed 0/0/0/0/0/0"}, {}},
    {"AStoreThatCannotBeOpened", "limit", 5, Store::folder_is_file, {}, std::nullopt,
     std::string(store::kCreateFolderError), {"startingBrowser 3/0/0/0/0/0", "failed 0/0/0/0/0/0"}, {}},
    {"AFailedInsertIsCountedAndTheRunGoesOn", "limit", 50, Store::inserts_fail, {}, std::nullopt,
     R"({"requestedLimit":50,"discovered":3,"inspected":3,"saved":0,"duplicate":0,"incomplete":1,"failed":2,)"
     R"("termination":"exhausted","diagnostics":["sqliteFailure","incomplete"]})",
     {"startingBrowser 3/0/0/0/0/0", "discovering 3/0/0/0/0/0", "fetchingDetails/fetching fixture-1 3/1/0/0/0/0",
      "persisting/pending fixture-1 'Data Analyst' 3/1/0/0/0/0",
      "persisting/failed fixture-1 'Data Analyst' 3/1/0/0/0/1", "fetchingDetails/fetching fixture-2 3/2/0/0/0/1",
      "persisting/pending fixture-2 'Support Officer' 3/2/0/0/0/1",
      "persisting/failed fixture-2 'Support Officer' 3/2/0/0/0/2", "fetchingDetails/fetching fixture-3 3/3/0/0/0/2",
      "fetchingDetails/incomplete fixture-3 3/3/0/0/1/2", "completed 3/3/0/0/1/2"},
     {"complete", "optional", "missingDescription"}},
    {"AStopBeforeTheFirstPageIsReportedTwice", "limit", 50, Store::empty, {}, 0,
     R"({"requestedLimit":50,"discovered":3,"inspected":0,"saved":0,"duplicate":0,"incomplete":0,"failed":0,)"
     R"("termination":"cancelled","diagnostics":[]})",
     {"startingBrowser 3/0/0/0/0/0", "discovering 3/0/0/0/0/0", "cancelling 3/0/0/0/0/0", "cancelling 3/0/0/0/0/0",
      "completed 3/0/0/0/0/0"},
     {}},
    // The stop is seen before the limit is.
    {"AStopDuringAPageLetsItFinish", "limit", 1, Store::empty, {}, 1,
     R"({"requestedLimit":1,"discovered":3,"inspected":1,"saved":1,"duplicate":0,"incomplete":0,"failed":0,)"
     R"("termination":"cancelled","diagnostics":[]})",
     {"startingBrowser 3/0/0/0/0/0", "discovering 3/0/0/0/0/0", "fetchingDetails/fetching fixture-1 3/1/0/0/0/0",
      "persisting/pending fixture-1 'Data Analyst' 3/1/0/0/0/0",
      "persisting/saved fixture-1 'Data Analyst' 3/1/1/0/0/0", "cancelling 3/1/1/0/0/0", "cancelling 3/1/1/0/0/0",
      "completed 3/1/1/0/0/0"},
     {"complete"}},
    {"AStopDuringTheLastPageIsReportedOnce", "limit", 50, Store::empty, {}, 3,
     R"({"requestedLimit":50,"discovered":3,"inspected":3,"saved":2,"duplicate":0,"incomplete":1,"failed":0,)"
     R"("termination":"cancelled","diagnostics":["incomplete"]})",
     {"startingBrowser 3/0/0/0/0/0", "discovering 3/0/0/0/0/0", "fetchingDetails/fetching fixture-1 3/1/0/0/0/0",
      "persisting/pending fixture-1 'Data Analyst' 3/1/0/0/0/0",
      "persisting/saved fixture-1 'Data Analyst' 3/1/1/0/0/0", "fetchingDetails/fetching fixture-2 3/2/1/0/0/0",
      "persisting/pending fixture-2 'Support Officer' 3/2/1/0/0/0",
      "persisting/saved fixture-2 'Support Officer' 3/2/2/0/0/0", "fetchingDetails/fetching fixture-3 3/3/2/0/0/0",
      "fetchingDetails/incomplete fixture-3 3/3/2/0/1/0", "cancelling 3/3/2/0/1/0", "completed 3/3/2/0/1/0"},
     {"complete", "optional", "missingDescription"}},
};

// Each case gets a fresh temporary folder and a fresh event capture from the fixture.
class FixtureCollectionTest : public ::testing::TestWithParam<Case> {
 protected:
  // A path inside the temporary folder that does not exist yet, so the run has to create it and a
  // refused run can be checked to leave it absent.
  fs::path folder() const { return temp_.path() / "data"; }

  // ASSERT failures here only leave this function, which is why the test wraps the call in
  // ASSERT_NO_FATAL_FAILURE.
  void prepare_store(Store store) {
    switch (store) {
      case Store::empty:
        break;
      case Store::folder_is_file:
        // A plain file where the folder belongs makes opening the store fail with
        // store::kCreateFolderError after startingBrowser.
        std::ofstream(folder()) << "a file where the folder should be";
        break;
      case Store::holds_complete: {
        // The very job the "complete" page answers with, stored by an earlier run.
        auto job = decode_detail_output(kCompletePage, "fixtureDetail");
        ASSERT_TRUE(job.ok()) << job.error();
        auto connection = store::open_store(folder());
        ASSERT_TRUE(connection.ok()) << connection.error();
        auto inserted =
            store::insert_collected_job(*connection, std::get<detail_outcome::Complete>(job->outcome).job);
        // The result must both succeed and carry a value; success alone does not pass.
        ASSERT_TRUE(inserted.ok() && inserted->has_value());
        break;
      }
      case Store::inserts_fail: {
        // A failure that is no constraint: the insert cannot even be prepared.
        auto connection = store::open_store(folder());
        ASSERT_TRUE(connection.ok()) << connection.error();
        // The trigger fires before each insert into collected_jobs and calls a function the
        // connection does not know, so each save attempt fails and is counted as failed with
        // sqliteFailure.
        ASSERT_TRUE(connection->exec("CREATE TRIGGER refuse BEFORE INSERT ON collected_jobs "
                                     "BEGIN SELECT qob_no_such_function(NEW.title); END"));
        break;
      }
    }
  }

  qob::store::testing::TempFolder temp_;
  // Collects every event the run emits, as name and payload pairs, for the checks below.
  CapturedEvents events_;
};

TEST_P(FixtureCollectionTest, SummaryEventsAndPagesRequested) {
  const Case& c = GetParam();
  // Stops the test if prepare_store hit a fatal assertion, since the store would then not be in
  // the case's state.
  ASSERT_NO_FATAL_FAILURE(prepare_store(c.store));
  FakePages fake;
  for (const auto& [page, answer] : c.answers) fake.answer(page, answer);
  // The flag is taken by reference in the action below, so it must outlive the run.
  app::CollectionStopFlag stop = app::CollectionStopFlag::create();
  // A stop of 0 is set before the run begins, and the expected events then show "cancelling" twice
  // with no page requested.
  if (c.stop_at && *c.stop_at == 0) stop.set();
  // A stop of n is set while the fake handles request n; with n = 1 and limit 1 the summary reads
  // cancelled rather than limitReached.
  if (c.stop_at && *c.stop_at > 0) fake.during(*c.stop_at, [&stop] { stop.set(); });

  // The fake's runner stands in for the helper, so every page request goes through FakePages.
  auto run = run_fixture_collection(folder(), c.scenario, c.limit, stop, events_, fake.runner());

  // One string covers both outcomes: the summary's compact JSON for a finished run, or the failure
  // text for a refused one.
  EXPECT_EQ(run.ok() ? json::dump(to_json(*run)) : run.error(), c.reply);
  std::vector<std::string> events;
  for (const auto& [name, payload] : events_.all()) {
    // Every captured event must be a collection-progress event; render also checks each payload's
    // keys.
    EXPECT_EQ(name, "collection-progress");
    events.push_back(render(payload));
  }
  EXPECT_EQ(events, c.events);
  // Checks which pages were requested and in what order, catching requests made after the run
  // should have stopped.
  EXPECT_EQ(fake.calls(), c.pages);
  // A run refused before its pages does not even create the store.
  if (!run.ok() && c.store == Store::empty) EXPECT_FALSE(fs::exists(folder()));
}

// Test names come from Case::name, so each name must be unique and a valid gtest name.
INSTANTIATE_TEST_SUITE_P(Runs, FixtureCollectionTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FixtureCollectionWriters, NullsAreWrittenAndKeysKeepTheirOrder) {
  // candidateState, candidateIdentity and candidateTitle are left unset, and the expected JSON
  // writes them as null.
  CollectionProgress progress;
  progress.phase = CollectionPhase::cancelling;
  // Counters in the order discovered, inspected, saved, duplicate, incomplete, failed, as the
  // expected JSON shows.
  progress.counters = {4, 1, 1, 0, 0, 0};
  EXPECT_EQ(json::dump(to_json(progress)),
            R"({"phase":"cancelling","candidateState":null,"candidateIdentity":null,"candidateTitle":null,)"
            R"("discovered":4,"inspected":1,"saved":1,"duplicate":0,"incomplete":0,"failed":0})");
}

TEST(FixtureCollectionStore, SavedJobsAreThePagesJobs) {
  qob::store::testing::TempFolder temp;
  CapturedEvents events;
  FakePages pages;
  // The "duplicate" scenario requests "complete", "complete", "optional", so one of the three
  // pages repeats an earlier job.
  auto run = run_fixture_collection(temp.path(), "duplicate", 50, app::CollectionStopFlag::create(), events,
                                    pages.runner());
  ASSERT_TRUE(run.ok()) << run.error();
  // Reads back from the same folder the run wrote to.
  auto stored = store::list_saved_jobs(temp.path());
  ASSERT_TRUE(stored.ok()) << stored.error();
  // Two rows from three pages: the second "complete" page is counted as a duplicate and not stored
  // again.
  ASSERT_EQ(stored->size(), 2u);
  // Sorted by id rather than relying on the list's order; the test expects Data Analyst, saved
  // first, to have the lower id.
  std::sort(stored->begin(), stored->end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  EXPECT_EQ((*stored)[0].title, "Data Analyst");
  EXPECT_EQ((*stored)[0].canonical_url, "https://www.seek.com.au/job/81234567");
  EXPECT_EQ((*stored)[0].description, "Analyse data.");
  EXPECT_EQ((*stored)[1].title, "Support Officer");
}

}  // namespace
}  // namespace qob::collection
