/*
 * Fixture functions and constants are declared inline so that several test files can include this
 * header without clashing definitions. The builders produce the JSON envelopes a live-detail
 * helper would print, and FakeHelper maps each exact URL to one of those strings or to a failure.
 * SeekCollectionTest hands FakeHelper's runner to run_seek_collection along with a stop flag and
 * an event sink. A test first places rows in the store with store_job, then calls collect, and
 * finally uses saved and not_saved to pick apart each item's outcome.
 */
#pragma once
// A SEEK collection run's world for tests: a real store in a temporary folder, the
// helper replaced by answers keyed by URL (no process, no pacing), and the events
// captured. Shared by the collection runs' tests and collect-and-scan's producer's.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/collection_slot.hpp"
#include "collection/job_board_hosts.hpp"
#include "collection/seek_collection.hpp"
#include "store/store_support.hpp"
#include "support/captured_events.hpp"

namespace qob::collection::fixtures {

using qob::testing::CapturedEvents;
using namespace std::chrono_literals;

// Base URLs for the two host spellings with no trailing slash, so tests append paths such as
// "/job/101".
inline const std::string kWww = "https://" + std::string(kWwwHost);
inline const std::string kBare = "https://" + std::string(kBareHost);

// What the helper prints for a job page, as a live-detail envelope.
inline std::string detail_answer(const std::string& result, bool with_diagnostics = true) {
  // The result is spliced in as raw text, so callers must pass JSON that is already formed.
  // Without diagnostics the key is still written, as null: detail_answer("{}", false) ends in
  // ,"result":{},"diagnostics":null}.
  return R"({"protocolVersion":1,"operation":"liveSeekDetail","result":)" + result + R"(,"diagnostics":)" +
         (with_diagnostics ? R"({"requestedUrl":"asked","stage":"extract","status":200})" : "null") + "}";
}
// An empty title leaves the title key out entirely, which is how tests produce an incomplete job,
// and an absent external id leaves externalId out. Values are not escaped, so they must not
// contain quotes.
inline std::string job_answer(const std::string& canonical, const std::optional<std::string>& external_id,
                       const std::string& title = "Analyst") {
  std::string members = R"("canonicalUrl":")" + canonical + R"(","description":"Duties.")";
  if (!title.empty()) members += R"(,"title":")" + title + R"(")";
  if (external_id) members += R"(,"externalId":")" + *external_id + R"(")";
  return detail_answer(R"({"kind":"jobDetail","job":{)" + members + "}}");
}
// Envelopes for the two access walls; both carry diagnostics.
inline const std::string kChallenge = detail_answer(R"({"kind":"accessChallenge"})");
inline const std::string kSignIn = detail_answer(R"({"kind":"authenticationRequired"})");

// The helper stand-in: one scripted answer per URL, every call recorded.
class FakeHelper {
 public:
  // Scripting the same URL twice keeps only the later answer. A failed Result stands for the
  // helper call itself failing rather than reporting an error.
  void answer(const std::string& url, Result<std::string> output) { answers_.insert_or_assign(url, std::move(output)); }
  // Runs before the answer to `url` is given (a cancel while the helper runs, say).
  void during(const std::string& url, std::function<void()> action) { actions_[url] = std::move(action); }

  // The lambda captures this, so the FakeHelper must outlive every run that uses the runner. Each
  // call is recorded as "operation url" before any scripted action runs. An unscripted URL returns
  // a failure instead of throwing, and the third argument is ignored.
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
  // Keyed by the exact URL text, so "/job/1" and "/job/1/" are separate entries.
  std::map<std::string, Result<std::string>> answers_;
  std::map<std::string, std::function<void()>> actions_;
  std::vector<std::string> calls_;
};

// Builds a minimal complete job. Source defaults to "seek"; passing any other value makes a row
// that belongs to another source.
inline store::CollectedJob stored_job(const std::string& canonical, std::optional<std::string> external_id,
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

  // The store lives in a subfolder of the temporary folder, so tests can check whether a run
  // created it.
  std::filesystem::path folder() const { return temp_.path() / "data"; }

  // Inserts straight into the store without going through the helper. The returned row is what
  // tests compare run outcomes against.
  store::SavedJob store_job(const store::CollectedJob& job) {
    auto connection = store::open_store(folder());
    EXPECT_TRUE(connection.ok());
    auto inserted = store::insert_collected_job(*connection, job);
    EXPECT_TRUE(inserted.ok() && inserted->has_value());
    // Time stamps have millisecond resolution; keep "newest first" unambiguous.
    std::this_thread::sleep_for(3ms);
    // Unwraps the Result and then the optional row, both of which are checked above.
    return **inserted;
  }
  // Falls back to an empty list so callers can still compare sizes after the EXPECT has recorded
  // the failure.
  std::vector<store::SavedJob> stored_jobs() {
    auto jobs = store::list_saved_jobs(folder());
    EXPECT_TRUE(jobs.ok());
    return jobs.ok() ? *jobs : std::vector<store::SavedJob>{};
  }

  Result<std::vector<CollectionItemOutcome>> collect(const std::vector<std::string>& urls) {
    return run_seek_collection(folder(), urls, flag_, events_, system_clock(), SeekCollectionSeams{helper_.runner()});
  }

  qob::store::testing::TempFolder temp_;
  CapturedEvents events_;
  FakeHelper helper_;
  // Nothing in the fixture resets the flag, so once it is set, every later collect in the same
  // test sees it.
  app::CollectionStopFlag flag_ = app::CollectionStopFlag::create();
};

// Returns the row only when the item has an outcome and that outcome is Saved; a URL error or a
// NotSaved outcome gives nullptr.
inline const store::SavedJob* saved(const CollectionItemOutcome& item) {
  if (!item.outcome) return nullptr;
  auto* s = std::get_if<job_save::Saved>(&*item.outcome);
  return s ? &s->job : nullptr;
}
inline const DetailOutcome* not_saved(const CollectionItemOutcome& item) {
  if (!item.outcome) return nullptr;
  auto* n = std::get_if<job_save::NotSaved>(&*item.outcome);
  return n ? &n->outcome : nullptr;
}

}  // namespace qob::collection::fixtures
