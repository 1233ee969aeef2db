// A whole collect-and-scan run over jobs already in the store (so no helper is
// started), against our local scan service as a process: what the run is allowed to
// spend, counted where it is spent, in the service's own ledger.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/collection_slot.hpp"
#include "pipelines/scan_pipeline.hpp"
#include "scan/ai_transfer_consent.hpp"
#include "scan/job_scan_profiles.hpp"
#include "store/store_support.hpp"
#include "support/api_test_support.hpp"
#include "support/captured_events.hpp"
#include "support/local_scan_service.hpp"
#include "support/local_scan_service_test.hpp"

namespace qob::pipelines {
namespace {

namespace fs = std::filesystem;
using testing::LocalScanService;

const std::string kCredential(LocalScanService::kCredential);

class ScanPipelineSpendingTest : public testing::LocalScanServiceTest {
 protected:
  // A selected Profile, the consent when asked, and `jobs` stored jobs; their URLs.
  std::vector<std::string> prepare(bool consent, int jobs) {
    auto connection = store::open_store(data_);
    EXPECT_TRUE(connection) << connection.error();
    auto profile = scan::save_profile(*connection, std::nullopt,
                                      scan::ProfileInput{"Analyst", "SQL, Python and dashboards for sales teams.", "",
                                                         scan::ReviewLanguage::en});
    EXPECT_TRUE(profile) << profile.error();
    EXPECT_TRUE(scan::select_profile(*connection, profile->id));
    if (consent) EXPECT_TRUE(scan::grant_ai_transfer_consent(*connection));
    auto selected = scan::check_selected_profile(*connection, profile->evidence_id, scan::ReviewLanguage::en);
    EXPECT_TRUE(selected) << selected.error();
    evidence_ = *selected;

    std::vector<std::string> urls;
    for (int i = 0; i < jobs; ++i) {
      const std::string id = std::to_string(80000000 + i);
      store::CollectedJob job;
      job.source = "seek";
      job.external_id = id;
      job.canonical_url = "https://www.seek.com.au/job/" + id;
      job.title = "Data analyst " + id;
      job.description = "SQL and Python dashboards for the sales team, job " + id + ".";
      auto inserted = store::insert_collected_job(*connection, job);
      EXPECT_TRUE(inserted) << inserted.error();
      urls.push_back(job.canonical_url);
    }
    return urls;
  }

  Result<ScanPipelineProgress> run(std::optional<std::uint64_t> max_credits, const std::vector<std::string>& urls) {
    auto connection = scan::open_api_connection();
    if (!connection) return connection.failure();
    auto guard = app::begin_collection_run(slot_);
    if (!guard) return guard.failure();
    return run_scan_pipeline(max_credits, app_, data_, kCredential, urls, evidence_, guard->flag(), *connection, 2);
  }

  static std::size_t scan_posts() {
    const auto requests = service_->requests();
    return static_cast<std::size_t>(std::count(requests.begin(), requests.end(), "POST v1/scans"));
  }

  store::testing::TempFolder temp_;
  fs::path data_ = temp_.path() / "data";
  testing::CapturedEvents events_;
  app::CollectionSlot slot_;
  app::App app_{events_, [this]() -> std::optional<fs::path> { return data_; }};
  scan::SelectedProfile evidence_;
};

TEST_F(ScanPipelineSpendingTest, WithoutConsentNothingIsAskedOrSpent) {
  const auto urls = prepare(/*consent=*/false, 2);
  auto reply = run(5, urls);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), kPipelineConsentRequired);
  EXPECT_TRUE(service_->requests().empty());
}

TEST_F(ScanPipelineSpendingTest, TheConfirmedLimitBoundsWhatIsChargedWhateverTheAnswers) {
  struct Case {
    const char* what;
    const char* fault;  // none: the service answers each scan with its result
    std::uint64_t completed;
    std::uint64_t failed;
  };
  const Case cases[] = {
      {"results", nullptr, 2, 0},
      // Charged, then an answer that is no result: the operations stay pending, so
      // their credits stay reserved and no third scan is started.
      {"charged but unreadable answers",
       R"({"method":"POST","path":"v1/scans","times":"always","phase":"after","status":200,"body":"{}"})", 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    service_->control(http::Method::post, "reset", "{}");
    if (c.fault) service_->add_faults(c.fault);
    store::testing::TempFolder temp;
    data_ = temp.path() / "data";
    const auto urls = prepare(/*consent=*/true, 5);

    auto reply = run(2, urls);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(scan_posts(), 2u) << "one request for each confirmed credit";
    EXPECT_EQ(reply->completed, c.completed);
    EXPECT_EQ(reply->failed, c.failed);
    const json::Value ledger = service_->control(http::Method::get, "ledger");
    EXPECT_EQ(ledger["balance"]["remaining"].get<std::int64_t>(), 98) << "two credits spent, not more";
  }
}

}  // namespace
}  // namespace qob::pipelines
