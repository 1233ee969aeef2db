// The automatic Job Scan run: a fake job source (pages and job details scripted),
// a real store in a temporary folder, and our local scan service as a process, so
// every Job Scan is the real one and every credit and request is counted where it
// is spent. One run goes through the live source and the stand-in helper.
#include "pipelines/automatic_scans.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "collection/helper_runtime.hpp"
#include "collection/job_board_hosts.hpp"
#include "collection/source_throttle.hpp"
#include "scan/ai_transfer_consent.hpp"
#include "scan/job_scan.hpp"
#include "scan/job_scan_profiles.hpp"
#include "store/store_support.hpp"
#include "support/api_test_support.hpp"
#include "support/local_scan_service.hpp"
#include "support/local_scan_service_test.hpp"
#include "support/thread_count.hpp"

namespace qob::pipelines {
namespace {

namespace fs = std::filesystem;
using collection::SearchCard;
using testing::LocalScanService;
using namespace std::chrono_literals;

const std::string kWww = "https://" + std::string(collection::kWwwHost);
const std::string kCredential(LocalScanService::kCredential);

// Events as the page receives them; a test may act on each as it is emitted.
class CapturedEvents final : public EventSink {
 public:
  void emit(std::string_view event, std::string payload) override {
    std::function<void(std::size_t)> hook;
    std::size_t count = 0;
    {
      std::lock_guard lock(mutex_);
      EXPECT_EQ(event, kJobScanProgressEvent);
      payloads_.push_back(std::move(payload));
      count = payloads_.size();
      hook = on_event;
    }
    changed_.notify_all();
    if (hook) hook(count);
  }
  std::vector<std::string> payloads() const {
    std::lock_guard lock(mutex_);
    return payloads_;
  }
  bool wait_for_count(std::size_t count) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return payloads_.size() >= count; });
  }
  void clear() {
    std::lock_guard lock(mutex_);
    payloads_.clear();
  }

  std::function<void(std::size_t)> on_event;  // with the number of events so far

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> payloads_;
};

SearchCard card(int number, bool with_id = true) {
  SearchCard out;
  out.url = kWww + "/job/" + std::to_string(number);
  if (with_id) out.external_id = std::to_string(number);
  out.title = "Listing " + std::to_string(number);
  return out;
}

std::vector<SearchCard> cards(int first, int last) {
  std::vector<SearchCard> out;
  for (int n = first; n <= last; ++n) out.push_back(card(n));
  return out;
}

store::CollectedJob job_for(const std::string& canonical, std::optional<std::string> external_id) {
  store::CollectedJob job;
  job.source = "seek";
  job.external_id = std::move(external_id);
  job.canonical_url = canonical;
  job.title = "Data analyst";
  job.description = "Analyse sales data with SQL and Python, build dashboards and report to the team.";
  return job;
}

// Pages by number (an unscripted page has no listings) and job details by card URL
// (an unscripted card reads as a complete job with the card's URL and id).
class FakeJobSource final : public JobSource {
 public:
  void page(std::uint32_t number, Result<std::vector<SearchCard>> listings) {
    pages_.insert_or_assign(number, std::move(listings));
  }
  void detail(const std::string& url, Result<std::optional<store::CollectedJob>> answer) {
    details_.insert_or_assign(url, std::move(answer));
  }
  void during(const std::string& url, std::function<void()> action) { actions_[url] = std::move(action); }
  bool throw_on_search = false;
  std::function<void(std::uint32_t)> on_search;  // called as a page is searched

  Result<std::vector<SearchCard>> search_page(std::uint32_t number) const override {
    {
      std::lock_guard lock(mutex_);
      searched_.push_back(number);
    }
    if (on_search) on_search(number);
    if (throw_on_search) throw std::runtime_error("search task failed");
    auto found = pages_.find(number);
    return found == pages_.end() ? Result<std::vector<SearchCard>>(std::vector<SearchCard>{}) : found->second;
  }
  Result<std::optional<store::CollectedJob>> job_detail(const SearchCard& listing) const override {
    {
      std::lock_guard lock(mutex_);
      asked_.push_back(listing.url);
    }
    if (auto action = actions_.find(listing.url); action != actions_.end()) action->second();
    if (auto found = details_.find(listing.url); found != details_.end()) return found->second;
    return std::optional(job_for(listing.url, listing.external_id));
  }

  std::vector<std::uint32_t> searched() const {
    std::lock_guard lock(mutex_);
    return searched_;
  }
  std::vector<std::string> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  std::map<std::uint32_t, Result<std::vector<SearchCard>>> pages_;
  std::map<std::string, Result<std::optional<store::CollectedJob>>> details_;
  std::map<std::string, std::function<void()>> actions_;
  mutable std::mutex mutex_;
  mutable std::vector<std::uint32_t> searched_;
  mutable std::vector<std::string> asked_;
};

ScanBatchSummary summary(std::uint32_t successful, std::uint32_t reused, std::uint32_t skipped, std::uint32_t failed,
                         std::optional<std::string_view> reason = std::nullopt) {
  ScanBatchSummary out{successful, reused, skipped, failed, std::nullopt};
  if (reason) out.stop_reason = std::string(*reason);
  return out;
}
std::string payload(const ScanBatchSummary& s) { return json::dump(to_json(s)); }

class AutomaticScanTest : public testing::LocalScanServiceTest {
 protected:
  void SetUp() override {
    testing::LocalScanServiceTest::SetUp();
    if (IsSkipped()) return;
    prepare(folder(), /*consent=*/true);
  }

  const fs::path& folder() const { return data_; }

  // A selected Profile and, when asked, the consent.
  void prepare(const fs::path& data, bool consent) {
    auto connection = store::open_store(data);
    ASSERT_TRUE(connection) << connection.error();
    auto profile = scan::save_profile(*connection, std::nullopt,
                                      scan::ProfileInput{"Analyst", "SQL, Python and dashboards for sales teams.", "",
                                                         scan::ReviewLanguage::en});
    ASSERT_TRUE(profile) << profile.error();
    ASSERT_TRUE(scan::select_profile(*connection, profile->id));
    if (consent) {
      ASSERT_TRUE(scan::grant_ai_transfer_consent(*connection));
    }
    profile_id_ = profile->id;
    expected_ = scan::ExpectedContext{profile->evidence_id, scan::ReviewLanguage::en};
  }

  Result<ScanBatchSummary> run(bool continuous = false, const std::string& credential = kCredential) {
    return run_automatic_scan_over(app_, slot_, source_, credential, continuous, expected_);
  }
  // A new source for the next run; the store and the service keep what the last run left.
  FakeJobSource& next_source() {
    source_ = std::make_shared<FakeJobSource>();
    events_.clear();
    return *source_;
  }

  void expect_events(const std::vector<ScanBatchSummary>& expected) const {
    std::vector<std::string> want;
    for (const auto& s : expected) want.push_back(payload(s));
    EXPECT_EQ(events_.payloads(), want);
  }
  // The service requests that spend or check credits, in order.
  static std::vector<std::string> credit_requests(std::size_t from = 0) {
    std::vector<std::string> out;
    const auto all = service_->requests();
    for (std::size_t i = from; i < all.size(); ++i) {
      if (all[i] == "GET v1/quota" || all[i] == "POST v1/scans" || all[i] == "GET v1/analysis") out.push_back(all[i]);
    }
    return out;
  }
  static std::size_t count_of(const std::vector<std::string>& requests, std::string_view which) {
    return static_cast<std::size_t>(std::count(requests.begin(), requests.end(), which));
  }
  std::vector<store::SavedJob> stored() const {
    auto jobs = store::list_saved_jobs(folder());
    EXPECT_TRUE(jobs) << jobs.error();
    return jobs ? *jobs : std::vector<store::SavedJob>{};
  }
  void expect_slot_free() {
    auto again = app::begin_collection_run(slot_);
    EXPECT_TRUE(again) << again.error();
  }

  store::testing::TempFolder temp_;
  fs::path data_ = temp_.path() / "data";
  CapturedEvents events_;
  app::CollectionSlot slot_;
  app::App app_{events_, [this]() -> std::optional<fs::path> { return folder(); }};
  std::shared_ptr<FakeJobSource> source_ = std::make_shared<FakeJobSource>();
  std::int64_t profile_id_ = 0;
  scan::ExpectedContext expected_;
};

TEST_F(AutomaticScanTest, APageOfListingsMetBeforeOrNoListingsEndsExhausted) {
  source_->page(1, std::vector{card(1), card(2)});
  source_->page(2, std::vector{card(2), card(1), card(2)});
  auto done = run();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, summary(2, 0, 0, 0, kStopJdExhausted));
  expect_events({summary(1, 0, 0, 0), summary(2, 0, 0, 0), *done});
  EXPECT_EQ(source_->searched(), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(source_->asked().size(), 2u);
  // A balance request per page and one before each fresh Job Scan.
  EXPECT_EQ(credit_requests(), (std::vector<std::string>{"GET v1/quota", "GET v1/quota", "POST v1/scans",
                                                         "GET v1/quota", "POST v1/scans", "GET v1/quota"}));
  expect_slot_free();

  next_source();  // page 1 has nothing at all
  auto empty = run();
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, summary(0, 0, 0, 0, kStopJdExhausted));
  expect_events({*empty});
}

TEST_F(AutomaticScanTest, APageWhoseListingsAllFailOrAreSkippedMovesOnToTheNextPage) {
  source_->page(1, std::vector{card(1), card(2)});
  source_->detail(card(1).url, std::optional<store::CollectedJob>());
  source_->detail(card(2).url, fail(std::string(collection::kInvalidJobUrl)));
  source_->page(2, std::vector{card(3)});
  auto done = run();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, summary(1, 0, 1, 1, kStopJdExhausted));
  expect_events({summary(0, 0, 1, 0), summary(0, 0, 1, 1), summary(1, 0, 1, 1), *done});
  EXPECT_EQ(source_->searched(), (std::vector<std::uint32_t>{1, 2, 3}));
}

TEST_F(AutomaticScanTest, TwentyFreshScansEndARunThatIsNotContinuousAndReusedReviewsDoNotCount) {
  // Continuous: past 20 without stopping.
  source_->page(1, cards(1, 22));
  auto first = run(/*continuous=*/true);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, summary(22, 0, 0, 0, kStopJdExhausted));

  // Not continuous: the 22 reused first, then fresh ones up to the 20th, with
  // listings left on the page and the worker blocked on the full channel.
  const std::size_t requests_before = service_->requests().size();
  auto& second_source = next_source();
  auto listings = cards(1, 22);
  for (auto& fresh : cards(101, 130)) listings.push_back(fresh);
  second_source.page(1, listings);
  const std::size_t threads_before = qob::testing::thread_count();
  auto second = run(/*continuous=*/false);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, summary(20, 22, 0, 0, kStopTargetReached));
  const auto events = events_.payloads();
  ASSERT_EQ(events.size(), 43u);
  EXPECT_EQ(events[41], payload(summary(20, 22, 0, 0)));
  EXPECT_EQ(events[42], payload(*second));
  EXPECT_EQ(second_source.searched(), (std::vector<std::uint32_t>{1}));
  // The 20 scanned, two waiting in the channel and at most one held by the worker.
  EXPECT_LE(second_source.asked().size(), 23u);
  EXPECT_EQ(qob::testing::thread_count_once_settled(threads_before), threads_before);
  // One balance request for the page and one per fresh Job Scan; none for a reused one.
  const auto spent = credit_requests(requests_before);
  EXPECT_EQ(count_of(spent, "GET v1/quota"), 21u);
  EXPECT_EQ(count_of(spent, "POST v1/scans"), 20u);
}

TEST_F(AutomaticScanTest, NoCreditsLeftEndsTheRunBeforeAnyFreshScan) {
  source_->page(1, std::vector{card(1), card(2)});
  ASSERT_TRUE(run());

  // Only jobs with saved Reviews, and a balance of 0: the page-start check ends it.
  service_->set_balance(0);
  auto& reused_only = next_source();
  reused_only.page(1, std::vector{card(1), card(2)});
  auto broke = run();
  ASSERT_TRUE(broke) << broke.error();
  EXPECT_EQ(*broke, summary(0, 0, 0, 0, kStopInsufficientBalance));
  expect_events({*broke});
  EXPECT_TRUE(reused_only.searched().empty());

  // One credit: the first fresh job spends it and the next is stored but not scanned.
  service_->set_balance(1);
  const std::size_t before = service_->requests().size();
  auto& fresh = next_source();
  fresh.page(1, std::vector{card(3), card(4), card(5)});
  auto last_credit = run();
  ASSERT_TRUE(last_credit) << last_credit.error();
  EXPECT_EQ(*last_credit, summary(1, 0, 0, 0, kStopInsufficientBalance));
  expect_events({summary(1, 0, 0, 0), *last_credit});
  EXPECT_EQ(credit_requests(before), (std::vector<std::string>{"GET v1/quota", "GET v1/quota", "POST v1/scans",
                                                               "GET v1/quota"}));
  // The worker reads ahead, so the fifth listing may be stored as well.
  const auto jobs = stored();
  EXPECT_TRUE(std::any_of(jobs.begin(), jobs.end(), [](const auto& job) { return job.canonical_url == card(4).url; }));
}

TEST_F(AutomaticScanTest, JobScanErrorsEndTheRunOnlyForTheirThreeCodes) {
  struct Case {
    const char* code;
    std::optional<std::string> error;  // the run's text; none when it only counts
  };
  const Case cases[] = {
      {"insufficient_balance", "Job Scan failed: insufficient_balance"},
      {"unauthorized", "Job Scan failed: unauthorized"},
      {"provider_configuration", "Job Scan failed: provider_configuration"},
      {"provider_timeout", std::nullopt},
  };
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto& source = next_source();
    number += 10;
    source.page(1, std::vector{card(number), card(number + 1)});
    service_->queue_outcomes(R"({"kind":"scan","code":")" + std::string(c.code) + R"(","retryable":false})");
    auto done = run();
    if (c.error) {
      // A refusal for lack of credit is the service's answer, not the balance reading 0.
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), *c.error);
      EXPECT_TRUE(events_.payloads().empty());
    } else {
      ASSERT_TRUE(done) << done.error();
      EXPECT_EQ(*done, summary(1, 0, 0, 1, kStopJdExhausted));
      expect_events({summary(0, 0, 0, 1), summary(1, 0, 0, 1), *done});
    }
    expect_slot_free();
  }
}

TEST_F(AutomaticScanTest, ListingErrorsWithAStopWordEndTheRunOthersCountAsFailed) {
  const std::pair<std::string, bool> cases[] = {
      {std::string(kAccessChallengeStop), true},
      {std::string(kAuthenticationStop), true},
      {std::string(collection::kDetailSelectorMismatch), true},
      {std::string(collection::kRateLimitRetriesExhausted), true},
      {std::string(store::kReadJobsError), false},
  };
  int number = 0;
  for (const auto& [text, stops] : cases) {
    SCOPED_TRACE(text);
    auto& source = next_source();
    number += 10;
    source.page(1, std::vector{card(number), card(number + 1)});
    source.detail(card(number).url, fail(text));
    auto done = run();
    if (stops) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), text);
      EXPECT_TRUE(events_.payloads().empty());
      EXPECT_EQ(source.asked(), std::vector<std::string>{card(number).url});
    } else {
      ASSERT_TRUE(done) << done.error();
      EXPECT_EQ(*done, summary(1, 0, 0, 1, kStopJdExhausted));
    }
  }
}

TEST_F(AutomaticScanTest, ASavedReviewNoLongerReusableFailsWithoutSpendingACredit) {
  source_->page(1, std::vector{card(1)});
  ASSERT_TRUE(run());
  // The service now answers with another prompt version: the saved Review is stale.
  service_->control(http::Method::post, "config", R"({"promptVersion":"a-newer-prompt"})");
  const std::size_t before = service_->requests().size();
  auto& again = next_source();
  again.page(1, std::vector{card(1)});
  auto done = run();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, summary(0, 0, 0, 1, kStopJdExhausted));
  // The page-start checks and the settings; no balance asked for the job, no scan.
  EXPECT_EQ(credit_requests(before), (std::vector<std::string>{"GET v1/quota", "GET v1/analysis", "GET v1/quota"}));
}

TEST_F(AutomaticScanTest, StoredJobsAreFoundByTheirIdentityAndTheRowARefusedInsertRanIntoIsScanned) {
  {
    auto connection = store::open_store(folder());
    ASSERT_TRUE(connection);
    // Stored under another URL than the card's, with the card's external id.
    ASSERT_TRUE(store::insert_collected_job(*connection, job_for(kWww + "/job/77?old", "77")));
    // Stored without an external id at exactly the card's URL.
    ASSERT_TRUE(store::insert_collected_job(*connection, job_for(kWww + "/job/5", std::nullopt)));
    // Stored with the external id its page gives, under a URL the card does not show.
    ASSERT_TRUE(store::insert_collected_job(*connection, job_for(kWww + "/job/88?old", "88")));
  }

  SearchCard moved = card(88, /*with_id=*/false);
  moved.url += "?from=search";
  source_->page(1, std::vector{card(77), card(5, /*with_id=*/false), moved});
  source_->detail(moved.url, std::optional(job_for(kWww + "/job/88", "88")));
  auto done = run();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, summary(3, 0, 0, 0, kStopJdExhausted));
  EXPECT_EQ(source_->asked(), std::vector<std::string>{moved.url});
  EXPECT_EQ(stored().size(), 3u);
}

TEST_F(AutomaticScanTest, AStopWhileTheWorkerInspectsDropsTheNextOutcomeAndKeepsTheStoredJob) {
  source_->page(1, std::vector{card(1), card(2), card(3)});
  source_->detail(card(1).url, std::optional<store::CollectedJob>());
  // Cancelled while the second listing is read, once the run has counted the first.
  source_->during(card(2).url, [this] {
    ASSERT_TRUE(events_.wait_for_count(1));
    ASSERT_TRUE(app::cancel_collection_run(slot_));
  });
  auto done = run();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, summary(0, 0, 1, 0, kStopStopped));
  expect_events({summary(0, 0, 1, 0), *done});
  EXPECT_EQ(source_->asked(), (std::vector<std::string>{card(1).url, card(2).url}));
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(stored().front().canonical_url, card(2).url);
  EXPECT_EQ(count_of(credit_requests(), "POST v1/scans"), 0u);
}

TEST_F(AutomaticScanTest, AStopDuringAJobScanLetsItFinishAndCountsIt) {
  service_->add_faults(R"({"method":"POST","path":"v1/scans","times":1,"phase":"before","delayMs":400})");
  source_->page(1, std::vector{card(1), card(2)});
  std::thread canceller([this] {
    while (count_of(credit_requests(), "POST v1/scans") == 0) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(app::cancel_collection_run(slot_));
  });
  auto done = run();
  canceller.join();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, summary(1, 0, 0, 0, kStopStopped));
  expect_events({summary(1, 0, 0, 0), *done});
  EXPECT_EQ(count_of(credit_requests(), "POST v1/scans"), 1u);
}

// The pacing wait before a search watches the run's stop flag and answers with its
// own error text when the flag cuts it short.
TEST_F(AutomaticScanTest, AStopThatCutsASearchShortEndsStoppedWithTheCountsSoFar) {
  source_->page(1, std::vector{card(1)});
  source_->page(2, fail(std::string(collection::kStoppedDuringSourceWait)));
  source_->on_search = [this](std::uint32_t page) {
    if (page == 2) {
      EXPECT_TRUE(app::cancel_collection_run(slot_));
    }
  };
  auto done = run();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, summary(1, 0, 0, 0, kStopStopped));
  expect_events({summary(1, 0, 0, 0), *done});
}

TEST_F(AutomaticScanTest, StartAndPageFailuresEndTheRunWithTheirTextAndFreeTheSlot) {
  struct Case {
    const char* name;
    std::string error;
    std::function<void()> arrange = [] {};
    bool consent = true;
    bool slot_taken = false;
    std::string credential = kCredential;
  };
  const Case cases[] = {
      {.name = "slot taken", .error = std::string(app::kCollectionBusy), .slot_taken = true},
      {.name = "no Profile selected",
       .error = std::string(scan::kNoSelectedProfile),
       .arrange =
           [this] {
             auto connection = store::open_store(folder());
             ASSERT_TRUE(connection);
             ASSERT_TRUE(scan::set_profile_archived(*connection, profile_id_, true));
           }},
      {.name = "another language shown",
       .error = std::string(scan::kSelectedProfileChanged),
       .arrange = [this] { expected_.language = scan::ReviewLanguage::zh_tw; }},
      {.name = "no consent", .error = std::string(scan::kConsentRequired), .consent = false},
      {.name = "balance refused", .error = "Job Scan failed: unauthorized", .credential = "not-the-credential"},
      {.name = "search refused",
       .error = std::string(kAccessChallengeStop),
       .arrange = [this] { source_->page(1, fail(std::string(kAccessChallengeStop))); }},
      {.name = "search task failed",
       .error = std::string(kJobSourceStopped),
       .arrange = [this] { source_->throw_on_search = true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    next_source();
    data_ = temp_.path() / c.name;
    prepare(data_, c.consent);
    c.arrange();
    std::optional<Result<app::CollectionRunGuard>> other_run;
    if (c.slot_taken) other_run.emplace(app::begin_collection_run(slot_));
    auto done = run(/*continuous=*/false, c.credential);
    other_run.reset();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), c.error);
    EXPECT_TRUE(events_.payloads().empty());
    expect_slot_free();
  }
}

// The live source over the stand-in helper (pacing on a virtual clock), cancelled
// after the first Job Scan: the worker is ended wherever it was, and no thread and no
// helper process is left behind.
TEST_F(AutomaticScanTest, ACancelledLiveRunLeavesNoThreadOrHelperBehind) {
  testing::ScopedEnv host("QOB_FAKE_SEEK_HOST", std::string(collection::kWwwHost));
  testing::FakeClock pacing_clock;
  collection::HelperOperationSeams seams;
  seams.clock = &pacing_clock;
  seams.command = [] {
    return process::Command{
        "/bin/sh", {std::string(QOB_SOURCE_DIR) + "/tests/collection/fakes/seek-node/node", "index.mjs"}, {}};
  };
  seams.run = [](const process::Command& command, std::size_t limit, std::chrono::nanoseconds time_limit) {
    return collection::run_helper(command, limit, time_limit);
  };
  auto throttle = std::make_shared<collection::SourceThrottle>(std::move(seams));
  auto live = build_live_seek_source("analyst", "", [throttle](std::string_view op, std::string_view arg,
                                                               std::size_t limit) {
    return throttle->run_helper_operation(op, arg, limit);
  });
  ASSERT_TRUE(live) << live.error();

  const std::size_t threads_before = qob::testing::thread_count();
  const auto processes_before = process::process_descendants(::getpid());
  events_.on_event = [this](std::size_t count) {
    if (count == 1) {
      EXPECT_TRUE(app::cancel_collection_run(slot_));
    }
  };
  auto done = run_automatic_scan_over(app_, slot_, *live, kCredential, /*continuous=*/true, expected_);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, summary(1, 0, 0, 0, kStopStopped));
  EXPECT_EQ(events_.payloads().back(), payload(*done));
  EXPECT_TRUE(collection::registered_helper_ids().empty());
  EXPECT_EQ(process::process_descendants(::getpid()), processes_before);
  EXPECT_EQ(qob::testing::thread_count_once_settled(threads_before), threads_before);
}

}  // namespace
}  // namespace qob::pipelines
