// The automatic Job Scan's job source and detail worker: the live source over a
// scripted helper and over the stand-in helper behind the pacing, the inspection of
// one card against a real store, and the worker with its bounded channel.
#include "pipelines/live_job_source.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "collection/helper_runtime.hpp"
#include "collection/job_board_hosts.hpp"
#include "collection/source_throttle.hpp"
#include "store/store_support.hpp"
#include "support/api_test_support.hpp"

namespace qob::pipelines {
namespace {

namespace fs = std::filesystem;
using collection::SearchCard;
using namespace std::chrono_literals;

// Both bases are built from the collection host constants, so each expected URL below follows
// whatever hosts that header defines.
const std::string kWww = "https://" + std::string(collection::kWwwHost);
const std::string kSearch = "https://" + std::string(collection::kSearchHost);

// Only the URL and the optional external id vary between cards. The title is fixed because nothing
// here checks it.
SearchCard card(const std::string& url, std::optional<std::string> external_id = std::nullopt) {
  SearchCard out;
  out.url = url;
  out.external_id = std::move(external_id);
  out.title = "Listing";
  return out;
}

store::CollectedJob collected(const std::string& canonical, std::optional<std::string> external_id,
                              std::string source = "seek") {
  store::CollectedJob job;
  job.source = std::move(source);
  job.external_id = std::move(external_id);
  job.canonical_url = canonical;
  job.title = "Analyst";
  job.description = "Duties.";
  return job;
}

// ---- The live source over a scripted helper ----

std::string envelope(const std::string& operation, const std::string& result) {
  // Wraps a result in the helper's reply shape: protocol version 1, an operation name and
  // diagnostics. A test can pass the wrong operation name to reach the protocol-mismatch path.
  return R"({"protocolVersion":1,"operation":")" + operation + R"(","result":)" + result +
         R"(,"diagnostics":{"requestedUrl":"asked","stage":"extract","status":200}})";
}

// Stands in for the helper runner. It records every call as "operation argument" and returns the
// same scripted answer each time, ignoring the size limit. The lambda captures this, so the
// ScriptedRun must outlive any source built from runner().
struct ScriptedRun {
  std::vector<std::string> calls;  // "<operation> <argument>"
  // Starts out failing, so a test that never scripts an answer gets an error rather than an empty
  // success.
  Result<std::string> answer = fail("no answer");

  collection::HelperOperationRunner runner() {
    return [this](std::string_view operation, std::string_view argument, std::size_t) {
      calls.push_back(std::string(operation) + " " + std::string(argument));
      return answer;
    };
  }
};

TEST(LiveSeekSource, BuildsItsSearchAndAsksForEveryPageByNumber) {
  ScriptedRun run;
  // A keyword of only whitespace is refused with a field-prefixed message, even though the
  // location is valid.
  auto blank = build_live_seek_source(" \t", "Sydney", run.runner());
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "keyword: Enter a keyword.");

  // Surrounding spaces are trimmed and inner spaces become '+', so " data analyst " becomes
  // keywords=data+analyst.
  auto source = build_live_seek_source(" data analyst ", " Sydney NSW ", run.runner());
  ASSERT_TRUE(source) << source.error();
  EXPECT_EQ((*source)->search_url().href(), kSearch + "/jobs?keywords=data+analyst&where=Sydney+NSW");

  run.answer = envelope("liveSeekSearch", R"({"kind":"emptyResults"})");
  // Each page number is appended as page=N unchanged, the uint32 maximum 4294967295 included, so
  // the URL builder must neither clamp nor wrap it.
  for (std::uint32_t page : {1u, 2u, 4'294'967'295u}) ASSERT_TRUE((*source)->search_page(page));
  EXPECT_EQ(run.calls, (std::vector<std::string>{
                           "live-search " + kSearch + "/jobs?keywords=data+analyst&where=Sydney+NSW&page=1",
                           "live-search " + kSearch + "/jobs?keywords=data+analyst&where=Sydney+NSW&page=2",
                           "live-search " + kSearch + "/jobs?keywords=data+analyst&where=Sydney+NSW&page=4294967295",
                       }));
}

TEST(LiveSeekSource, SearchOutcomesBecomeCardsOrTheScansStopTexts) {
  struct Case {
    const char* name;
    Result<std::string> output;
    std::vector<std::string> urls;  // of the cards, when the search succeeds
    std::optional<std::string> error;
  };
  // Three cards in board order. The /jobs/3 URL is not a job path, so the expected list keeps
  // /job/2 then /job/1: filtered, not sorted.
  const std::string cards =
      R"({"kind":"searchCards","cards":[{"title":"B","url":")" + kWww + R"(/job/2"},)" +
      R"({"title":"Not a job","url":")" + kWww + R"(/jobs/3"},{"title":"A","url":")" + kWww + R"(/job/1"}]})";
  // Each result kind from the helper maps either to a card list or to one fixed stop text. A
  // detail envelope answering a search gives the protocol-incompatible text. A failure of the
  // runner itself comes back word for word.
  const Case cases[] = {
      {"cards in the board's order, a bad one left out", envelope("liveSeekSearch", cards),
       {kWww + "/job/2", kWww + "/job/1"}, std::nullopt},
      {"no results", envelope("liveSeekSearch", R"({"kind":"emptyResults"})"), {}, std::nullopt},
      {"layout not recognised", envelope("liveSeekSearch", R"({"kind":"selectorMismatch"})"), {},
       std::string(kSearchSelectorMismatchStop)},
      {"access challenge", envelope("liveSeekSearch", R"({"kind":"accessChallenge"})"), {},
       std::string(kAccessChallengeStop)},
      {"sign-in demanded", envelope("liveSeekSearch", R"({"kind":"authenticationRequired"})"), {},
       std::string(kAuthenticationStop)},
      {"the search's own failure text", envelope("liveSeekDetail", R"({"kind":"emptyResults"})"), {},
       std::string(collection::kSearchProtocolIncompatible)},
      {"the helper run's failure, unchanged", fail("SEEK rate limit stopped collection after bounded retries."), {},
       "SEEK rate limit stopped collection after bounded retries."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRun run;
    run.answer = c.output;
    // An empty location is accepted; only the keyword is required.
    auto source = build_live_seek_source("analyst", "", run.runner());
    ASSERT_TRUE(source);
    auto page = (*source)->search_page(1);
    if (c.error) {
      ASSERT_FALSE(page);
      EXPECT_EQ(page.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(page) << page.error();
    std::vector<std::string> urls;
    for (const auto& found : *page) urls.push_back(found.url);
    EXPECT_EQ(urls, c.urls);
  }
}

TEST(LiveSeekSource, DetailOutcomesBecomeAJobNoneOrTheScansStopTexts) {
  struct Case {
    const char* name;
    std::string url;
    std::string output;
    bool job;  // a complete job comes back
    std::optional<std::string> error;
    bool helper_runs = true;
  };
  const std::string job = R"({"kind":"jobDetail","job":{"title":" Analyst ","canonicalUrl":")" + kWww +
                          R"(/job/7","description":"Duties.","externalId":"7"}})";
  // A missing canonical URL with a blank description is an incomplete job: success holding no
  // value, not an error. A /jobs/ URL is refused before the helper runs, which helper_runs false
  // records.
  const Case cases[] = {
      {"complete", kWww + "/job/7", envelope("liveSeekDetail", job), true, std::nullopt},
      {"incomplete", kWww + "/job/7",
       envelope("liveSeekDetail", R"({"kind":"jobDetail","job":{"title":"A","description":" "}})"), false,
       std::nullopt},
      {"access challenge", kWww + "/job/7", envelope("liveSeekDetail", R"({"kind":"accessChallenge"})"), false,
       std::string(kAccessChallengeStop)},
      {"sign-in demanded", kWww + "/job/7", envelope("liveSeekDetail", R"({"kind":"authenticationRequired"})"),
       false, std::string(kAuthenticationStop)},
      {"unreadable layout", kWww + "/job/7",
       R"({"protocolVersion":1,"operation":"liveSeekDetail","result":{"kind":"error","code":"selector_mismatch"}})",
       false, std::string(collection::kDetailSelectorMismatch)},
      {"not a job URL", kWww + "/jobs/7", "", false, std::string(collection::kInvalidJobUrl), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRun run;
    run.answer = c.output;
    auto source = build_live_seek_source("analyst", "", run.runner());
    ASSERT_TRUE(source);
    auto detail = (*source)->job_detail(card(c.url));
    // Counting runner calls shows that URL validation happens before any helper request.
    EXPECT_EQ(run.calls.size(), c.helper_runs ? 1u : 0u);
    if (c.error) {
      ASSERT_FALSE(detail);
      EXPECT_EQ(detail.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(detail) << detail.error();
    EXPECT_EQ(detail->has_value(), c.job);
    if (c.job) {
      EXPECT_EQ((*detail)->title, "Analyst");
      EXPECT_EQ((*detail)->external_id, "7");
      EXPECT_EQ(run.calls.front(), "live-detail " + c.url);
    }
  }
}

TEST(LiveSeekSource, StopTextsAreTheOnesThatEndAScan) {
  // Only the layout, access, sign-in and rate-limit texts end a scan. An invalid URL, a store read
  // error, a differently cased text and a look-alike layout message are ordinary errors that let
  // the scan go on.
  const std::pair<std::string_view, bool> cases[] = {
      {kSearchSelectorMismatchStop, true},
      {kAccessChallengeStop, true},
      {kAuthenticationStop, true},
      {collection::kDetailSelectorMismatch, true},
      {collection::kRateLimitRetriesExhausted, true},
      {collection::kRateLimitTooLong, true},
      {"SEEK Rate Limit", false},  // case-sensitive
      {collection::kInvalidJobUrl, false},
      {store::kReadJobsError, false},
      {"QOB could not recognize the page layout. Update QOB and try again.", false},
  };
  for (const auto& [text, stops] : cases) EXPECT_EQ(is_stop_error(text), stops) << text;
}

// The stand-in helper as a real process, behind a pacing of its own whose waits are
// virtual: the search and detail requests reach it as the job board would see them.
TEST(LiveSeekSource, ReadsPagesThroughThePacedStandInHelper) {
  store::testing::TempFolder temp;
  const fs::path log = temp.path() / "helper.log";
  // Each ScopedEnv sets an environment variable for this test only. The host variable carries the
  // host the card URLs are later expected on.
  testing::ScopedEnv log_env("QOB_FAKE_SEEK_LOG", log.string());
  testing::ScopedEnv host_env("QOB_FAKE_SEEK_HOST", std::string(collection::kWwwHost));
  testing::FakeClock pacing_clock;
  collection::HelperOperationSeams seams;
  seams.clock = &pacing_clock;
  seams.command = [] {
    return process::Command{"/bin/sh", {std::string(QOB_SOURCE_DIR) + "/tests/collection/fakes/seek-node/node",
                                        "index.mjs"}, {}};
  };
  seams.run = [](const process::Command& command, std::size_t limit, std::chrono::nanoseconds time_limit) {
    return collection::run_helper(command, limit, time_limit);
  };
  // Never asking to stop lets the throttle wait out every spacing it computes.
  seams.stop_requested = [] { return false; };
  // Shared ownership lets the runner lambda keep the throttle alive for as long as the source
  // holds the lambda.
  auto throttle = std::make_shared<collection::SourceThrottle>(std::move(seams));
  auto source = build_live_seek_source("analyst", "", [throttle](std::string_view op, std::string_view arg,
                                                                 std::size_t limit) {
    return throttle->run_helper_operation(op, arg, limit);
  });
  ASSERT_TRUE(source);

  // Page 3 is expected to come back as 20 cards whose first id is 10001, and that card is then
  // read in detail.
  auto page = (*source)->search_page(3);
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->size(), 20u);
  EXPECT_EQ(page->front().url, kWww + "/job/10001");
  EXPECT_EQ(page->front().external_id, "10001");
  auto detail = (*source)->job_detail(page->front());
  ASSERT_TRUE(detail) << detail.error();
  ASSERT_TRUE(detail->has_value());
  EXPECT_EQ((*detail)->canonical_url, kWww + "/job/10001");
  EXPECT_EQ((*detail)->external_id, "10001");

  std::ifstream lines(log);
  std::vector<std::string> runs;
  for (std::string line; std::getline(lines, line);) runs.push_back(line);
  EXPECT_EQ(runs, (std::vector<std::string>{"live-search " + kSearch + "/jobs?keywords=analyst&page=3",
                                            "live-detail " + kWww + "/job/10001"}));
  // The detail request waited for the job board's spacing after the search.
  EXPECT_GE(pacing_clock.elapsed(), 1900ms);
  // With both helper runs finished, no helper id may stay registered.
  EXPECT_TRUE(collection::registered_helper_ids().empty());
}

// ---- Inspection and the worker, over a fake source and a real store ----

// Details keyed by card URL; every request counted. Safe to use from the worker's thread.
class FakeSource final : public JobSource {
 public:
  // insert_or_assign lets a test script the same URL again, replacing the earlier answer.
  void detail(const std::string& url, Result<std::optional<store::CollectedJob>> answer) {
    details_.insert_or_assign(url, std::move(answer));
  }
  // Runs inside the request for `url`, before it answers.
  void during(const std::string& url, std::function<void()> action) { actions_[url] = std::move(action); }

  // The inspection and worker tests never search, so this path just fails.
  Result<std::vector<SearchCard>> search_page(std::uint32_t) const override { return fail("not used"); }
  Result<std::optional<store::CollectedJob>> job_detail(const SearchCard& card) const override {
    {
      std::lock_guard lock(mutex_);
      asked_.push_back(card.url);
    }
    if (auto action = actions_.find(card.url); action != actions_.end()) action->second();
    auto found = details_.find(card.url);
    if (found == details_.end()) throw std::logic_error("no detail scripted for " + card.url);
    return found->second;
  }
  std::vector<std::string> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  // Both maps are filled by the test before each run and only read during it, so only asked_ needs
  // the mutex.
  std::map<std::string, Result<std::optional<store::CollectedJob>>> details_;
  std::map<std::string, std::function<void()>> actions_;
  mutable std::mutex mutex_;
  // mutable lets the const job_detail record each request.
  mutable std::vector<std::string> asked_;
};

// Each test gets a fresh temporary data folder and one FakeSource. store_job writes rows straight
// into the store, bypassing the source.
class InspectionTest : public ::testing::Test {
 protected:
  fs::path folder() const { return temp_.path() / "data"; }
  // Opens a new connection per call. The insert gives a Result holding an optional row; a failure
  // at either level throws, so a broken setup aborts the test.
  store::SavedJob store_job(const store::CollectedJob& job) {
    auto connection = store::open_store(folder());
    EXPECT_TRUE(connection.ok());
    auto inserted = store::insert_collected_job(*connection, job);
    if (!inserted || !*inserted) throw std::runtime_error("not stored");
    return **inserted;
  }
  // Reads the rows back through the folder. On a failed read it reports a test failure and returns
  // an empty list, so callers still get a value.
  std::vector<store::SavedJob> stored() {
    auto jobs = store::list_saved_jobs(folder());
    EXPECT_TRUE(jobs.ok());
    return jobs.ok() ? *jobs : std::vector<store::SavedJob>{};
  }

  store::testing::TempFolder temp_;
  FakeSource source_;
};

// Each extractor yields null or nullopt when the outcome holds another alternative, so a wrong
// kind shows up as a mismatch instead of a crash.
const store::SavedJob* stored_job(const CandidateOutcome& outcome) {
  auto* stored = std::get_if<candidate::Stored>(&outcome);
  return stored ? &stored->job : nullptr;
}
std::optional<std::string> error_text(const CandidateOutcome& outcome) {
  auto* error = std::get_if<candidate::Error>(&outcome);
  return error ? std::optional<std::string>(error->text) : std::nullopt;
}

TEST_F(InspectionTest, AStoredJobIsFoundByIdentityWithoutAskingTheBoard) {
  // The first row keeps id 77 under an older path, so the card /job/77 must match it by external
  // id. The second has no id and can only match by exact URL.
  const auto moved = store_job(collected(kWww + "/job/old-path", "77"));
  const auto by_url = store_job(collected(kWww + "/job/5", std::nullopt));

  auto by_id = inspect_scan_candidate(folder(), source_, card(kWww + "/job/77", "77"));
  ASSERT_NE(stored_job(by_id), nullptr);
  EXPECT_EQ(*stored_job(by_id), moved);
  auto exact = inspect_scan_candidate(folder(), source_, card(kWww + "/job/5"));
  ASSERT_NE(stored_job(exact), nullptr);
  EXPECT_EQ(*stored_job(exact), by_url);

  // Neither lookup reached the source, and the row count is still 2: a known listing costs no
  // board request and adds nothing.
  EXPECT_TRUE(source_.asked().empty());
  EXPECT_EQ(stored().size(), 2u);
}

TEST_F(InspectionTest, ANewListingIsReadAndStoredOrReported) {
  source_.detail(kWww + "/job/1", std::optional(collected(kWww + "/job/1", "1")));
  source_.detail(kWww + "/job/2", std::optional<store::CollectedJob>());
  source_.detail(kWww + "/job/3", fail("Browser navigation timed out after 15 seconds. Retry the collection."));

  auto fresh = inspect_scan_candidate(folder(), source_, card(kWww + "/job/1", "1"));
  ASSERT_NE(stored_job(fresh), nullptr);
  EXPECT_EQ(stored_job(fresh)->source_external_id, "1");
  EXPECT_TRUE(std::holds_alternative<candidate::Incomplete>(
      inspect_scan_candidate(folder(), source_, card(kWww + "/job/2", "2"))));
  EXPECT_EQ(error_text(inspect_scan_candidate(folder(), source_, card(kWww + "/job/3", "3"))),
            "Browser navigation timed out after 15 seconds. Retry the collection.");

  const auto jobs = stored();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs.front(), *stored_job(fresh));
}

TEST_F(InspectionTest, ARefusedInsertIsTheRowHoldingTheJobWhenItComesFromTheSameSource) {
  // The card names the listing by a URL the store does not know and carries no id;
  // its page gives the listing's id, which is stored under an older URL.
  const auto known = store_job(collected(kWww + "/job/older-url", "77"));
  // The card has no id and a URL the store lacks, so it is not found in advance. The detail
  // reveals id 77, the insert is refused as a duplicate, and the outcome is the existing row
  // rather than an error.
  source_.detail(kWww + "/job/77", std::optional(collected(kWww + "/job/77", "77")));
  auto same_source = inspect_scan_candidate(folder(), source_, card(kWww + "/job/77"));
  ASSERT_NE(stored_job(same_source), nullptr);
  EXPECT_EQ(*stored_job(same_source), known);

  // The URL is held by a row of another source: not this job, nothing to scan.
  store_job(collected(kWww + "/job/88", std::nullopt, "other"));
  // The card URL carries a query, and the detail's canonical URL /job/88 has no id. That URL
  // belongs to a row of source "other", so the refused insert yields Incomplete and no third row.
  source_.detail(kWww + "/job/88?from=search", std::optional(collected(kWww + "/job/88", std::nullopt)));
  EXPECT_TRUE(std::holds_alternative<candidate::Incomplete>(
      inspect_scan_candidate(folder(), source_, card(kWww + "/job/88?from=search"))));
  EXPECT_EQ(stored().size(), 2u);
}

TEST_F(InspectionTest, AStoreThatCannotBeOpenedIsTheOutcomesText) {
  // A directory in place of the database file makes opening the store fail. The outcome is
  // kOpenError, and the empty asked() shows the store is opened before the board is consulted.
  fs::create_directories(folder() / store::kDatabaseFileName);  // a folder where the file belongs
  EXPECT_EQ(error_text(inspect_scan_candidate(folder(), source_, card(kWww + "/job/1", "1"))), store::kOpenError);
  EXPECT_TRUE(source_.asked().empty());
}

class WorkerTest : public InspectionTest {
 protected:
  // Runs the worker to its end on this thread with room for every outcome, and
  // gives back what it sent.
  std::vector<CandidateOutcome> run_worker(const std::vector<SearchCard>& cards) {
    // Capacity of cards.size() + 1 means no send can block, so the worker can run to its end on
    // the test thread before the channel is drained.
    CandidateChannel channel(cards.size() + 1);
    scan_detail_worker(cards, folder(), page_stop_, run_stop_, source_, channel);
    std::vector<CandidateOutcome> sent;
    while (auto outcome = channel.receive()) sent.push_back(std::move(*outcome));  // ends: the sender is closed
    return sent;
  }
  void answer_complete(const std::string& url, const std::string& id) {
    source_.detail(url, std::optional(collected(url, id)));
  }

  // Both flags are tested before each card. The page flag is a plain atomic; the run's flag is
  // replaced by create() for each case.
  std::atomic<bool> page_stop_{false};
  app::CollectionStopFlag run_stop_ = app::CollectionStopFlag::create();
};

TEST_F(WorkerTest, SendsEveryCardsOutcomeInOrderAndGoesOnAfterAnOrdinaryError) {
  answer_complete(kWww + "/job/1", "1");
  // An invalid-URL error is not a stop text, so the worker sends it as the second outcome and
  // still reads card 3.
  source_.detail(kWww + "/jobs/2", fail(std::string(collection::kInvalidJobUrl)));
  answer_complete(kWww + "/job/3", "3");
  auto sent = run_worker({card(kWww + "/job/1", "1"), card(kWww + "/jobs/2", "2"), card(kWww + "/job/3", "3")});
  ASSERT_EQ(sent.size(), 3u);
  ASSERT_NE(stored_job(sent[0]), nullptr);
  EXPECT_EQ(stored_job(sent[0])->source_external_id, "1");
  EXPECT_EQ(error_text(sent[1]), collection::kInvalidJobUrl);
  ASSERT_NE(stored_job(sent[2]), nullptr);
  EXPECT_EQ(stored_job(sent[2])->source_external_id, "3");

  // With no cards the worker sends nothing but still closes its end, so the drain returns at once.
  EXPECT_TRUE(run_worker({}).empty());
}

TEST_F(WorkerTest, AStopErrorIsSentAndEndsThePage) {
  answer_complete(kWww + "/job/1", "1");
  // Exhausted rate-limit retries is a stop text. It is sent as the second outcome, and card 3 is
  // never requested.
  source_.detail(kWww + "/job/2", fail(std::string(collection::kRateLimitRetriesExhausted)));
  answer_complete(kWww + "/job/3", "3");
  auto sent = run_worker({card(kWww + "/job/1", "1"), card(kWww + "/job/2", "2"), card(kWww + "/job/3", "3")});
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(error_text(sent[1]), collection::kRateLimitRetriesExhausted);
  EXPECT_EQ(source_.asked(), (std::vector<std::string>{kWww + "/job/1", kWww + "/job/2"}));
}

TEST_F(WorkerTest, EitherStopFlagEndsItBeforeTheNextCard) {
  struct Case {
    const char* name;
    bool page;  // else the run's flag
    std::string first;
    std::string second;
  };
  const Case cases[] = {{"page stop", true, kWww + "/job/11", kWww + "/job/12"},
                        {"run stop", false, kWww + "/job/21", kWww + "/job/22"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One fixture serves both cases, so each case resets the page flag and takes a fresh run flag
    // before scripting.
    page_stop_ = false;
    run_stop_ = app::CollectionStopFlag::create();
    answer_complete(c.first, c.first);
    answer_complete(c.second, c.second);
    // Set while the first card is being read: that inspection finishes and is sent.
    source_.during(c.first, [&] { c.page ? page_stop_.store(true) : run_stop_.set(); });
    auto sent = run_worker({card(c.first, c.first), card(c.second, c.second)});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(stored_job(sent[0]), nullptr);
    // Already set when the page starts: nothing is read.
    EXPECT_TRUE(run_worker({card(c.second, c.second)}).empty());
  }
  // Across both cases only each first card was ever requested; no second card was read in either
  // run.
  EXPECT_EQ(source_.asked(), (std::vector<std::string>{cases[0].first, cases[1].first}));
}

TEST_F(WorkerTest, ABlockedSendEndsWhenTheRunClosesItsEnd) {
  std::vector<SearchCard> cards;
  for (int i = 1; i <= 5; ++i) {
    const std::string url = kWww + "/job/" + std::to_string(i);
    answer_complete(url, std::to_string(i));
    cards.push_back(card(url, std::to_string(i)));
  }
  // A real-capacity channel with a worker thread makes the worker block in send once the channel
  // is full.
  CandidateChannel channel(kCandidateChannelCapacity);
  std::thread worker([&] { scan_detail_worker(cards, folder(), page_stop_, run_stop_, source_, channel); });
  // Two outcomes wait; the worker holds the third, blocked in its send.
  while (source_.asked().size() < 3 || channel.size() < 2) std::this_thread::sleep_for(1ms);
  // Closing the receiving end releases the blocked send, and the page flag keeps the worker from
  // starting card 4, so join returns. Cards 4 and 5 are never asked, while all three rows stay
  // stored, the unsent third included.
  channel.close_receiver();
  page_stop_ = true;
  worker.join();
  EXPECT_EQ(source_.asked().size(), 3u);
  EXPECT_EQ(stored().size(), 3u);  // what the inspections stored stays stored
}

TEST_F(WorkerTest, AFailingInspectionEndsTheWorkerAndClosesTheChannel) {
  // No detail scripted: the fake source throws.
  CandidateChannel channel(kCandidateChannelCapacity);
  std::thread worker([&] {
    // With no detail scripted, the first request throws. The worker ends, sends nothing and closes
    // the channel, so receive returns nullopt and card 2 is never asked.
    scan_detail_worker({card(kWww + "/job/1", "1"), card(kWww + "/job/2", "2")}, folder(), page_stop_, run_stop_,
                       source_, channel);
  });
  EXPECT_EQ(channel.receive(), std::nullopt);
  worker.join();
  EXPECT_EQ(source_.asked().size(), 1u);
}

}  // namespace
}  // namespace qob::pipelines
