// SEEK collection runs against a real store in a temporary folder, with the helper
// replaced by answers keyed by URL (no process, no pacing), and the events captured.
#include "collection/seek_collection.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "collection/job_board_hosts.hpp"
#include "support/captured_events.hpp"
#include "store/store_support.hpp"

namespace qob::collection {
namespace {

using qob::testing::CapturedEvents;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Base URLs for the two host spellings; tests append paths like "/job/101" or "/jobs/5".
const std::string kWww = "https://" + std::string(kWwwHost);
const std::string kBare = "https://" + std::string(kBareHost);

// What the helper prints for a job page, as a live-detail envelope.
std::string detail_answer(const std::string& result, bool with_diagnostics = true) {
  // The result text is inserted unparsed. With with_diagnostics false, the envelope still carries
  // the key, set to null.
  return R"({"protocolVersion":1,"operation":"liveSeekDetail","result":)" + result + R"(,"diagnostics":)" +
         (with_diagnostics ? R"({"requestedUrl":"asked","stage":"extract","status":200})" : "null") + "}";
}
// An empty title drops the title key, which gives an incomplete job; a missing external id drops
// externalId. Neither value is escaped.
std::string job_answer(const std::string& canonical, const std::optional<std::string>& external_id,
                       const std::string& title = "Analyst") {
  std::string members = R"("canonicalUrl":")" + canonical + R"(","description":"Duties.")";
  if (!title.empty()) members += R"(,"title":")" + title + R"(")";
  if (external_id) members += R"(,"externalId":")" + *external_id + R"(")";
  return detail_answer(R"({"kind":"jobDetail","job":{)" + members + "}}");
}
// The two wall answers, both with diagnostics.
const std::string kChallenge = detail_answer(R"({"kind":"accessChallenge"})");
const std::string kSignIn = detail_answer(R"({"kind":"authenticationRequired"})");

// The helper stand-in: one scripted answer per URL, every call recorded.
class FakeHelper {
 public:
  // A later call for the same URL replaces the earlier answer. A failed Result mimics the helper
  // process itself failing.
  void answer(const std::string& url, Result<std::string> output) { answers_.insert_or_assign(url, std::move(output)); }
  // Runs before the answer to `url` is given (a cancel while the helper runs, say).
  void during(const std::string& url, std::function<void()> action) { actions_[url] = std::move(action); }

  // The runner holds a pointer to this helper, so the helper must outlive the run. Each call is
  // logged before its scripted action and answer, and an unscripted URL yields a failure.
  HelperOperationRunner runner() {
    return [this](std::string_view operation, std::string_view argument, std::size_t) -> Result<std::string> {
      std::string url(argument);
      calls_.push_back(std::string(operation) + " " + url);
      if (auto action = actions_.find(url); action != actions_.end()) action->second();
      auto found = answers_.find(url);
      if (found == answers_.end()) return fail("no answer scripted for " + url);
      return found->second;
    };
  }
  const std::vector<std::string>& calls() const { return calls_; }

 private:
  // Exact-text keys: no normalisation happens here.
  std::map<std::string, Result<std::string>> answers_;
  std::map<std::string, std::function<void()>> actions_;
  std::vector<std::string> calls_;
};

// Source defaults to "seek"; any other value produces a row from a different source.
store::CollectedJob stored_job(const std::string& canonical, std::optional<std::string> external_id,
                               std::string source = "seek") {
  store::CollectedJob job;
  job.source = std::move(source);
  job.external_id = std::move(external_id);
  job.canonical_url = canonical;
  job.title = "Stored job";
  job.description = "Stored duties.";
  return job;
}

class SeekCollectionTest : public ::testing::Test {
 protected:

  // A subfolder of the temporary folder, so a test can see whether the store was created.
  fs::path folder() const { return temp_.path() / "data"; }

  // Puts a row in the store directly, skipping the helper. Tests compare run outcomes against the
  // returned row.
  store::SavedJob store_job(const store::CollectedJob& job) {
    auto connection = store::open_store(folder());
    EXPECT_TRUE(connection.ok());
    auto inserted = store::insert_collected_job(*connection, job);
    EXPECT_TRUE(inserted.ok() && inserted->has_value());
    // Time stamps have millisecond resolution; keep "newest first" unambiguous.
    std::this_thread::sleep_for(3ms);
    // The Result and then the optional are both dereferenced; both were checked above.
    return **inserted;
  }
  // An empty list on failure keeps size comparisons possible after the recorded failure.
  std::vector<store::SavedJob> stored_jobs() {
    auto jobs = store::list_saved_jobs(folder());
    EXPECT_TRUE(jobs.ok());
    return jobs.ok() ? *jobs : std::vector<store::SavedJob>{};
  }

  // Shares the fixture's flag, event sink and helper, so state such as a set flag carries over
  // between collect calls in one test.
  Result<std::vector<CollectionItemOutcome>> collect(const std::vector<std::string>& urls) {
    return run_seek_collection(folder(), urls, flag_, events_, system_clock(), SeekCollectionSeams{helper_.runner()});
  }

  qob::store::testing::TempFolder temp_;
  CapturedEvents events_;
  FakeHelper helper_;
  // One flag per test, never cleared by the fixture.
  app::CollectionStopFlag flag_ = app::CollectionStopFlag::create();
};

// Gives nullptr unless the item has an outcome and that outcome is Saved.
const store::SavedJob* saved(const CollectionItemOutcome& item) {
  if (!item.outcome) return nullptr;
  auto* s = std::get_if<job_save::Saved>(&*item.outcome);
  return s ? &s->job : nullptr;
}
// Gives nullptr unless the item has an outcome and that outcome is NotSaved.
const DetailOutcome* not_saved(const CollectionItemOutcome& item) {
  if (!item.outcome) return nullptr;
  auto* n = std::get_if<job_save::NotSaved>(&*item.outcome);
  return n ? &n->outcome : nullptr;
}

// The limit applies to the raw list length and is checked before anything else. So 51 copies of a
// single URL fail, and the run leaves no folder, no events and no helper calls.
TEST_F(SeekCollectionTest, MoreThanFiftyUrlsFailBeforeTheStoreIsOpened) {
  std::vector<std::string> urls(51, kWww + "/job/1");
  auto run = collect(urls);
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error(), "Choose at most 50 listings per collection.");
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_TRUE(events_.all().empty());
  EXPECT_TRUE(helper_.calls().empty());

  // Fifty, repeats included, is allowed.
  helper_.answer(kWww + "/job/1", kChallenge);
  // Fifty copies pass the limit and then collapse to a single item, because repeats produce no
  // outcome.
  auto fifty = collect(std::vector<std::string>(50, kWww + "/job/1"));
  ASSERT_TRUE(fifty.ok()) << fifty.error();
  EXPECT_EQ(fifty->size(), 1u);
}

// The store is opened before any URL is looked at, so an empty list still leaves the database file
// behind while emitting nothing.
TEST_F(SeekCollectionTest, AnEmptyListStillCreatesTheStore) {
  auto run = collect({});
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_TRUE(run->empty());
  EXPECT_TRUE(fs::exists(folder() / "qob.sqlite3"));
  EXPECT_TRUE(events_.all().empty());
}

TEST_F(SeekCollectionTest, AnUnopenableStoreFailsTheRun) {
  fs::create_directories(temp_.path());
  { std::ofstream(folder()) << "a file where the folder should be"; }
  auto run = collect({kWww + "/job/1"});
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error(), std::string(store::kCreateFolderError));
  EXPECT_TRUE(events_.all().empty());
}

TEST_F(SeekCollectionTest, EachUrlGetsItsOutcomeAndEventInOrder) {
  // Stored under the www host with external id 100; later URLs reach this row in different ways.
  const store::SavedJob known = store_job(stored_job(kWww + "/job/100", "100"));
  const std::string reused = kWww + "/job/100";
  const std::string fresh = kBare + "/job/101";
  const std::string known_elsewhere = kBare + "/job/100";
  const std::string not_a_job = kWww + "/jobs/5";
  const std::string untitled = kBare + "/job/4";
  const std::string helper_error = kBare + "/job/5";
  const std::string helper_failed = kBare + "/job/6";
  helper_.answer(fresh, job_answer(kWww + "/job/101", "101"));
  helper_.answer(known_elsewhere, job_answer(kWww + "/job/100", "100"));
  helper_.answer(untitled, job_answer(kWww + "/job/4", "4", ""));
  helper_.answer(helper_error, detail_answer(R"({"kind":"error","code":"navigation_timeout"})", false));
  helper_.answer(helper_failed, fail("The local browser helper timed out after 30 seconds. Retry the collection."));

  // Of eight URLs, the third repeats the second. The repeat is dropped, leaving seven items in
  // input order: reused, fresh, known_elsewhere, not_a_job, untitled, helper_error and
  // helper_failed.
  auto run = collect({reused, fresh, fresh, known_elsewhere, not_a_job, untitled, helper_error, helper_failed});
  ASSERT_TRUE(run.ok()) << run.error();
  const auto& items = *run;
  ASSERT_EQ(items.size(), 7u);  // the repeat gets nothing

  // Reused: the stored row itself, no helper, no diagnostics.
  EXPECT_EQ(items[0].url, reused);
  ASSERT_NE(saved(items[0]), nullptr);
  // The outcome is the stored row itself, unchanged.
  EXPECT_EQ(*saved(items[0]), known);
  EXPECT_FALSE(items[0].diagnostics);
  // New: stored, with the request's diagnostics.
  ASSERT_NE(saved(items[1]), nullptr);
  EXPECT_EQ(saved(items[1])->canonical_url, kWww + "/job/101");
  // A new row with its own id, stored under the canonical URL the helper reported rather than
  // under the bare-host URL that was asked for.
  EXPECT_NE(saved(items[1])->id, known.id);
  ASSERT_TRUE(items[1].diagnostics);
  EXPECT_EQ(items[1].diagnostics->requested_url, "asked");
  // The stored job under another host name: read, refused by the store, found again.
  ASSERT_NE(saved(items[2]), nullptr);
  EXPECT_EQ(*saved(items[2]), known);
  // Diagnostics are present because the helper was asked, even though the outcome is an existing
  // row.
  EXPECT_TRUE(items[2].diagnostics);
  // Not a job URL: no helper run.
  EXPECT_EQ(items[3].error, "Invalid SEEK Job URL.");
  EXPECT_FALSE(items[3].outcome);
  // Incomplete: not stored, the run goes on.
  ASSERT_NE(not_saved(items[4]), nullptr);
  // The empty title that job_answer left out surfaces as missing_title.
  EXPECT_EQ(std::get<detail_outcome::Incomplete>(*not_saved(items[4])).reason, IncompleteReason::missing_title);
  EXPECT_TRUE(items[4].diagnostics);
  // Failures stay with their URL.
  EXPECT_EQ(items[5].error, "Browser navigation timed out after 15 seconds. Retry the collection.");
  EXPECT_FALSE(items[5].diagnostics);
  // A failed helper call passes its own message through unchanged.
  EXPECT_EQ(items[6].error, "The local browser helper timed out after 30 seconds. Retry the collection.");

  // Only the five URLs that passed validation and were not reused reach the helper, each as a
  // single live-detail operation.
  EXPECT_EQ(helper_.calls(), (std::vector<std::string>{"live-detail " + fresh, "live-detail " + known_elsewhere,
                                                       "live-detail " + untitled, "live-detail " + helper_error,
                                                       "live-detail " + helper_failed}));
  const auto events = events_.all();
  ASSERT_EQ(events.size(), items.size());
  // Each event carries exactly the JSON that to_json produces for its item, and events arrive in
  // item order.
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(events[i].first, "seek-collection-progress");
    EXPECT_EQ(events[i].second, json::dump(to_json(items[i])));
  }
  // Only the pre-stored row and the fresh job exist. The other host's copy resolved to the
  // existing row, and the incomplete job was not stored.
  EXPECT_EQ(stored_jobs().size(), 2u);
}

TEST_F(SeekCollectionTest, OutcomeIsWrittenWithEveryKey) {
  // Absent fields are still written, as null, so every outcome object has the same four keys.
  CollectionItemOutcome failed{"u", std::nullopt, "Invalid SEEK Job URL.", std::nullopt};
  EXPECT_EQ(json::dump(to_json(failed)),
            R"({"url":"u","outcome":null,"error":"Invalid SEEK Job URL.","diagnostics":null})");
  CollectionItemOutcome challenged{"u", JobSaveResult{job_save::NotSaved{detail_outcome::AccessChallenge{}}},
                                   std::nullopt, std::nullopt};
  EXPECT_EQ(json::dump(to_json(challenged)),
            R"({"url":"u","outcome":{"kind":"notSaved","outcome":{"kind":"accessChallenge"}},"error":null,)"
            R"("diagnostics":null})");
  // A list of outcomes is a JSON array of the same per-item objects; an empty list gives [].
  EXPECT_EQ(dump_collection_outcomes({failed, challenged}),
            "[" + json::dump(to_json(failed)) + "," + json::dump(to_json(challenged)) + "]");
  EXPECT_EQ(dump_collection_outcomes({}), "[]");
}

TEST_F(SeekCollectionTest, AChallengeOrSignInEndsTheRunAfterItsUrl) {
  // Numbers keep rising across both passes. The second pass therefore uses URLs 6 to 10, which the
  // first pass never stored, so reuse cannot answer any of them.
  int first_number = 1;
  for (const std::string& wall : {kChallenge, kSignIn}) {
    FakeHelper helper;
    CapturedEvents events;
    std::vector<std::string> urls;
    for (int i = 1; i <= 5; ++i) {
      urls.push_back(kWww + "/job/" + std::to_string(first_number++));
      // The third URL meets the wall. The fourth and fifth are scripted but must never be
      // requested.
      helper.answer(urls.back(), i == 3 ? wall : job_answer(urls.back(), std::nullopt));
    }
    // A helper and event sink per pass keep call and event counts separate, while the store folder
    // and stop flag are shared.
    auto run = run_seek_collection(folder(), urls, flag_, events, system_clock(), SeekCollectionSeams{helper.runner()});
    ASSERT_TRUE(run.ok()) << run.error();
    // The walled URL still gets its NotSaved item and its event before the run stops.
    ASSERT_EQ(run->size(), 3u);
    ASSERT_NE(not_saved((*run)[2]), nullptr);
    EXPECT_EQ(helper.calls().size(), 3u);
    EXPECT_EQ(events.all().size(), 3u);
  }
}

TEST_F(SeekCollectionTest, AStopEndsTheRunAtTheNextUrl) {
  const std::vector<std::string> urls{kWww + "/job/1", kWww + "/job/2", kWww + "/job/3"};
  for (const auto& url : urls) helper_.answer(url, job_answer(url, std::nullopt));
  // A cancel while the helper reads the second page: that page is finished and kept.
  helper_.during(urls[1], [this] { flag_.set(); });
  auto run = collect(urls);
  ASSERT_TRUE(run.ok()) << run.error();
  ASSERT_EQ(run->size(), 2u);
  EXPECT_NE(saved((*run)[1]), nullptr);
  EXPECT_EQ(events_.all().size(), 2u);
  EXPECT_EQ(helper_.calls().size(), 2u);

  // Set before the start: nothing is processed.
  auto again = collect(urls);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->empty());
  // No new events: the count stays at the first run's two.
  EXPECT_EQ(events_.all().size(), 2u);
}

TEST_F(SeekCollectionTest, ReuseFindsTheNewestJobStoredUnderExactlyThatUrl) {
  const std::string url = kWww + "/job/300";
  // Two rows share the URL; the later one, with external id 300, is the one reuse must return.
  store_job(stored_job(url, std::nullopt));
  const store::SavedJob newer = store_job(stored_job(url, "300"));
  // A trailing "?" still forms a valid job URL but a different string, so it misses reuse.
  auto run = collect({url, url + "?", kWww + "/job/300/"});
  ASSERT_TRUE(run.ok()) << run.error();
  ASSERT_EQ(run->size(), 3u);
  ASSERT_NE(saved((*run)[0]), nullptr);
  EXPECT_EQ(*saved((*run)[0]), newer);
  // No normalisation: another spelling goes to the helper (which has no answer here).
  EXPECT_FALSE((*run)[1].outcome);
  // The trailing-slash spelling is rejected by validation rather than reused.
  EXPECT_EQ((*run)[2].error, "Invalid SEEK Job URL.");
  // Only the "?" spelling reached the helper.
  EXPECT_EQ(helper_.calls().size(), 1u);
}

TEST_F(SeekCollectionTest, AnInsertThatClashesAnswersWithTheRowHoldingTheIdentity) {
  const std::string canonical = kWww + "/job/6001";
  // Two rows share the canonical URL; only the one without an external id holds the
  // identity a job without external id clashes with, though the other is newer.
  const store::SavedJob holder = store_job(stored_job(canonical, std::nullopt));
  store_job(stored_job(canonical, "other-listing"));
  // A listing id clashes whatever the URL.
  const store::SavedJob by_id = store_job(stored_job(kWww + "/job/1234?old", "1234"));

  // The helper reports the canonical URL with no external id. The insert therefore clashes with
  // holder's identity, and the run answers with holder rather than the newer row.
  helper_.answer(kBare + "/job/6001", job_answer(canonical, std::nullopt));
  // The same listing id 1234 under a different canonical URL. The clash is by id, so the answer is
  // the row stored under "?old".
  helper_.answer(kBare + "/job/1234", job_answer(kWww + "/job/1234", "1234"));
  auto run = collect({kBare + "/job/6001", kBare + "/job/1234"});
  ASSERT_TRUE(run.ok()) << run.error();
  ASSERT_EQ(run->size(), 2u);
  ASSERT_NE(saved((*run)[0]), nullptr) << (*run)[0].error.value_or("");
  EXPECT_EQ(*saved((*run)[0]), holder);
  ASSERT_NE(saved((*run)[1]), nullptr) << (*run)[1].error.value_or("");
  EXPECT_EQ(*saved((*run)[1]), by_id);
  // No row was added, since both collected jobs resolved to existing rows.
  EXPECT_EQ(stored_jobs().size(), 3u);
}

TEST_F(SeekCollectionTest, PersistingTouchesTheStoreOnlyForACompleteJob) {
  // An incomplete outcome returns NotSaved without opening the store, so the folder is never
  // created.
  auto incomplete = persist_detail_outcome(folder(), detail_outcome::Incomplete{IncompleteReason::missing_description});
  ASSERT_TRUE(incomplete.ok());
  EXPECT_TRUE(std::holds_alternative<job_save::NotSaved>(*incomplete));
  EXPECT_FALSE(fs::exists(folder()));

  auto first = persist_detail_outcome(folder(), detail_outcome::Complete{stored_job(kWww + "/job/9", "9")});
  ASSERT_TRUE(first.ok()) << first.error();
  // The same external id 9 under the bare host clashes with the first row and returns that same
  // row.
  auto second = persist_detail_outcome(folder(), detail_outcome::Complete{stored_job(kBare + "/job/9", "9")});
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(std::get<job_save::Saved>(*first).job, std::get<job_save::Saved>(*second).job);

  // The row holding a bare URL belongs to another source: not this job.
  store_job(stored_job(kWww + "/job/77", std::nullopt, "elsewhere"));
  // The insert collides with the other source's row by URL. That row cannot stand for a seek job,
  // so persisting fails with the reopen message instead of returning it.
  auto foreign = persist_detail_outcome(folder(), detail_outcome::Complete{stored_job(kWww + "/job/77", std::nullopt)});
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error(), "QOB could not reopen the saved JD.");
}

TEST(FindStoredJobMatch, SameSourceAndUrlOrExternalId) {
  // Fills only the fields the matcher reads: id, source, canonical URL and source external id.
  auto saved_job = [](std::int64_t id, std::string source, std::string url, std::optional<std::string> external) {
    store::SavedJob job;
    job.id = id;
    job.source = std::move(source);
    job.canonical_url = std::move(url);
    job.source_external_id = std::move(external);
    return job;
  };
  // Rows 2 and 4 share a URL, and row 3 comes from another source.
  const std::vector<store::SavedJob> stored{
      saved_job(1, "seek", "https://a.test/1", "ext-1"),
      saved_job(2, "seek", "https://a.test/2", std::nullopt),
      saved_job(3, "other", "https://a.test/3", "ext-3"),
      saved_job(4, "seek", "https://a.test/2", "ext-4"),
  };
  struct Case {
    const char* name;
    store::CollectedJob job;
    std::optional<std::int64_t> expected;
  };
  // A match needs the same source and either the same canonical URL or an external id present and
  // equal on both sides. In the last case, row 2 matches by URL and row 4 by external id; row 2
  // wins because it comes first in the list.
  const Case cases[] = {
      {"same URL", stored_job("https://a.test/2", std::nullopt), 2},
      {"same external id, other URL", stored_job("https://a.test/elsewhere", "ext-1"), 1},
      {"external id absent on the job: only the URL counts", stored_job("https://a.test/9", std::nullopt),
       std::nullopt},
      {"external id absent on the stored job", stored_job("https://a.test/9", "ext-2"), std::nullopt},
      {"another source", stored_job("https://a.test/3", "ext-3"), std::nullopt},
      {"the first in list order wins", stored_job("https://a.test/2", "ext-4"), 2},
  };
  for (const auto& c : cases) {
    // The result points into stored, or is nullptr when nothing matches.
    const store::SavedJob* match = find_stored_job_match(stored, c.job);
    if (c.expected) {
      ASSERT_NE(match, nullptr) << c.name;
      EXPECT_EQ(match->id, *c.expected) << c.name;
    } else {
      EXPECT_EQ(match, nullptr) << c.name;
    }
  }
}

// Only the exact value "1" enables timing lines. The values "true", "01", a leading space and the
// empty string all leave stderr silent.
TEST_F(SeekCollectionTest, TimingLinesOnlyWhenDiagnosticsIsExactlyOne) {
  const std::string stored_url = kWww + "/job/10";
  store_job(stored_job(stored_url, "10"));
  const std::string failing = kWww + "/jobs/1";
  for (const char* value : {"1", "true", "01", " 1", ""}) {
    ::setenv("QOB_SCAN_DIAGNOSTICS", value, 1);
    ::testing::internal::CaptureStderr();
    // The stored URL is reused, the /jobs/ URL fails validation and the repeat is skipped, so two
    // lines are expected.
    auto run = collect({stored_url, failing, stored_url});
    const std::string written = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(run.ok());
    if (std::string_view(value) == "1") {
      // One line for each processed URL, the reused and the failed alike; none for the repeat.
      EXPECT_TRUE(
          std::regex_match(written, std::regex("(qob_scan_timing source_collection_including_pacing_ms=[0-9]+\n){2}")))
          << written;
    } else {
      EXPECT_EQ(written, "") << value;
    }
  }
  ::unsetenv("QOB_SCAN_DIAGNOSTICS");
  ::testing::internal::CaptureStderr();
  // With the variable unset, nothing is written either.
  ASSERT_TRUE(collect({stored_url}).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// --- The collect-and-scan producer ---

class SeekCollectionForScanTest : public SeekCollectionTest {
 protected:
  // Passes two stop signals: producer_stop_ is the pipeline's own flag, which the run sets on a
  // cancel or a closed channel, and flag_ is the user's cancel.
  Result<std::vector<CollectionItemOutcome>> produce(const std::vector<std::string>& urls,
                                                     BoundedChannel<ScanSourceItem>& channel) {
    return run_seek_collection_for_scan(folder(), urls, producer_stop_, flag_, events_, system_clock(), channel,
                                        SeekCollectionSeams{helper_.runner()});
  }
  // Closing the sending side first lets receive return empty once the queued items run out, so the
  // loop ends instead of waiting.
  std::vector<std::int64_t> drain(BoundedChannel<ScanSourceItem>& channel) {
    channel.close_sender();
    std::vector<std::int64_t> ids;
    while (auto item = channel.receive()) ids.push_back(item->job_id);
    return ids;
  }
  // Starts false; tests read it after the run to see whether the producer asked the pipeline to
  // stop.
  std::atomic<bool> producer_stop_{false};
};

TEST_F(SeekCollectionForScanTest, EverySavedJobIsHandedOnAndNothingElse) {
  const store::SavedJob known = store_job(stored_job(kWww + "/job/100", "100"));
  const std::string fresh = kWww + "/job/101";
  helper_.answer(fresh, job_answer(fresh, "101"));
  helper_.answer(kWww + "/job/4", job_answer(kWww + "/job/4", "4", ""));
  helper_.answer(kWww + "/job/100", kChallenge);  // never asked: reused
  BoundedChannel<ScanSourceItem> channel(8);
  const auto before = system_clock().now();
  // Five URLs: a reused row, an invalid /jobs URL, an untitled job, a fresh job and its repeat.
  // That gives four items but only two saved jobs.
  auto run = produce({kWww + "/job/100", kWww + "/jobs", kWww + "/job/4", fresh, fresh}, channel);
  ASSERT_TRUE(run.ok()) << run.error();
  ASSERT_EQ(run->size(), 4u);
  EXPECT_FALSE(producer_stop_.load());

  // With the sender closed, the third receive reports the end instead of blocking.
  channel.close_sender();
  auto first = channel.receive();
  auto second = channel.receive();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(channel.receive());
  // Items are handed on in URL order: the reused row first, then the fresh job from item 3.
  EXPECT_EQ(first->job_id, known.id);
  EXPECT_EQ(second->job_id, saved((*run)[3])->id);
  // queued_at comes from the run's clock and does not go backwards between items.
  EXPECT_GE(first->queued_at, before);
  EXPECT_GE(second->queued_at, first->queued_at);
  EXPECT_EQ(events_.all().size(), 4u);
}

TEST_F(SeekCollectionForScanTest, ACancelStopsTheHandOffAndTheRun) {
  const std::vector<std::string> urls{kWww + "/job/1", kWww + "/job/2", kWww + "/job/3"};
  for (const auto& url : urls) helper_.answer(url, job_answer(url, std::nullopt));
  helper_.during(urls[1], [this] { flag_.set(); });
  BoundedChannel<ScanSourceItem> channel(8);
  auto run = produce(urls, channel);
  ASSERT_TRUE(run.ok()) << run.error();
  // The second job is saved, emitted and listed, but not handed on.
  ASSERT_EQ(run->size(), 2u);
  EXPECT_NE(saved((*run)[1]), nullptr);
  EXPECT_EQ(events_.all().size(), 2u);
  // A user cancel also sets the pipeline's stop flag.
  EXPECT_TRUE(producer_stop_.load());
  // Only the first job reached the channel.
  EXPECT_EQ(drain(channel), std::vector<std::int64_t>{saved((*run)[0])->id});
}

TEST_F(SeekCollectionForScanTest, AClosedChannelEndsTheRunAtTheNextUrl) {
  const std::vector<std::string> urls{kWww + "/job/1", kWww + "/job/2"};
  for (const auto& url : urls) helper_.answer(url, job_answer(url, std::nullopt));
  BoundedChannel<ScanSourceItem> channel(8);
  // With the receiving side closed, the first hand-off fails. The first URL is still read and
  // listed, and the run stops before the second.
  channel.close_receiver();
  auto run = produce(urls, channel);
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->size(), 1u);
  EXPECT_TRUE(producer_stop_.load());
  // Only the first URL reached the helper.
  EXPECT_EQ(helper_.calls().size(), 1u);
}

TEST_F(SeekCollectionForScanTest, AFullChannelHoldsTheProducerUntilTheScanWorkersTakeOne) {
  std::vector<std::string> urls;
  for (int i = 1; i <= 3; ++i) {
    urls.push_back(kWww + "/job/" + std::to_string(i));
    helper_.answer(urls.back(), job_answer(urls.back(), std::nullopt));
  }
  // With capacity one, the producer must wait after each save until the worker thread takes the
  // item.
  BoundedChannel<ScanSourceItem> channel(1);
  std::vector<std::int64_t> taken;
  std::thread workers([&] {
    for (int i = 0; i < 3; ++i) {
      // The delay gives the producer time to fill the channel before each receive.
      std::this_thread::sleep_for(30ms);
      // The producer cannot be more than one item ahead of the workers.
      EXPECT_LE(channel.size(), 1u);
      if (auto item = channel.receive()) taken.push_back(item->job_id);
    }
  });
  auto run = produce(urls, channel);
  workers.join();
  ASSERT_TRUE(run.ok()) << run.error();
  ASSERT_EQ(run->size(), 3u);
  // The worker received all three ids in the order the jobs were saved.
  EXPECT_EQ(taken, (std::vector<std::int64_t>{saved((*run)[0])->id, saved((*run)[1])->id, saved((*run)[2])->id}));
  EXPECT_FALSE(producer_stop_.load());
}

TEST_F(SeekCollectionForScanTest, ThePipelinesOwnStopEndsTheRunAtTheNextUrl) {
  const std::vector<std::string> urls{kWww + "/job/1", kWww + "/job/2"};
  for (const auto& url : urls) helper_.answer(url, job_answer(url, std::nullopt));
  // Only the pipeline's stop is set, during the first read: the run finishes that URL and stops
  // before the second.
  helper_.during(urls[0], [this] { producer_stop_.store(true); });
  BoundedChannel<ScanSourceItem> channel(8);
  auto run = produce(urls, channel);
  ASSERT_TRUE(run.ok());
  ASSERT_EQ(run->size(), 1u);
  // The run itself was not cancelled, so the job it had already read still goes on.
  EXPECT_EQ(drain(channel).size(), 1u);
}

}  // namespace
}  // namespace qob::collection
