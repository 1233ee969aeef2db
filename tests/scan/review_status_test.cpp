// The comparison status of saved Reviews, and the saved-Reviews command body with
// the service's analysis settings asked of a scripted server.
#include <gtest/gtest.h>

#include <map>

#include "app/app.hpp"
#include "scan/review_status.hpp"
#include "scan/scan_commands.hpp"
#include "scan_store_fixture.hpp"

namespace qob::scan {
namespace {

using qob::testing::FakeHttpServer;
using qob::testing::ScopedEnv;
using qob::testing::ScriptedResponse;
using namespace testing;

// The settings these tests treat as the service's current ones. Review 1, built with scan_result's
// defaults, shows no model or prompt reason under them, so those defaults compare equal to these
// values.
const AnalysisMetadata kSettings{"model-1", "prompt-1"};
// The reason and notice constants are copied into std::string and std::optional so that expected
// values compare directly with what Status holds.
const std::string kProfileChanged(kReasonProfileChanged);
const std::string kJdChanged(kReasonJdChanged);
const std::string kLanguageDiffers(kReasonLanguageDiffers);
const std::string kModelChanged(kReasonModelChanged);
const std::string kModelUnknown(kReasonModelIdentityUnknown);
const std::string kPromptChanged(kReasonPromptChanged);
const std::optional<std::string> kLegacy(kLegacyReviewNotice);
const std::optional<std::string> kUnknownSettings(kSettingsUnknownNotice);

// Gathers the three status fields of one SavedReview so that a whole list can be checked with one
// EXPECT_EQ. The defaulted == compares validity element by element, so the order of reasons
// matters.
struct Status {
  std::vector<std::string> validity;
  std::optional<std::string> notice;
  bool reusable = false;

  friend bool operator==(const Status&, const Status&) = default;
};

// Lets GoogleTest print a Status in failure messages. A missing notice prints as null.
void PrintTo(const Status& status, std::ostream* out) {
  *out << "{";
  for (const auto& reason : status.validity) *out << "\"" << reason << "\" ";
  *out << "| " << status.notice.value_or("null") << " | " << (status.reusable ? "reusable" : "not reusable") << "}";
}

// Keys each Review's status by its id, so the map compares the same whatever the list's order. The
// order itself is checked separately in the first test.
std::map<std::int64_t, Status> statuses(const std::vector<SavedReview>& reviews) {
  std::map<std::int64_t, Status> out;
  for (const auto& review : reviews) out[review.id] = {review.validity, review.metadata_notice, review.reusable};
  return out;
}

// One Review per situation, each on a job of its own; evidence 1 is current.
struct StatusFixture : ::testing::Test {
  ScanStore store;

  // Builds six jobs whose texts are JD 1 to JD 6, Profile 1 in the default language and Profile 2
  // in zh-TW. Each reviewed call takes the Review id, job, Profile, result, stored JD hash and
  // stored language. The hash lambda recomputes a job's hash from its original text, so the hash
  // matches until change_description edits that job.
  void SetUp() override {
    for (std::int64_t id = 1; id <= 6; ++id) store.job(id, "JD " + std::to_string(id));
    store.profile(1);
    store.profile(2, "zh-TW");
    const auto hash = [](std::int64_t job) { return store::compute_jd_hash("JD " + std::to_string(job)); };
    // 1: everything as a new Scan would have it.
    store.reviewed(1, 1, 1, scan_result(90), hash(1), "en");
    // 2: from before comparison metadata, and its job changed since.
    store.reviewed(2, 2, 1, scan_result(85), std::nullopt, std::nullopt);
    // Review 2 stored no JD hash, so this edit adds no JD reason: the expectations give it only
    // the legacy notice.
    store.change_description(2, "JD 2, edited");
    // 3: another Profile's Review that differs in everything.
    store.reviewed(3, 3, 2, scan_result(80, "model-0", "model-0", "prompt-0"), store::compute_jd_hash("old JD 3"),
                   "zh-TW");
    // 4: the configured model is the current one, but another model answered.
    store.reviewed(4, 4, 1, scan_result(70, "model-1", "model-x"), hash(4), "en");
    // 5: no configured model recorded; only the prompt is compared.
    store.reviewed(5, 5, 1, scan_result(60, std::nullopt, "model-x", "prompt-0"), hash(5), "en");
    // 6: a hash but no language, and its job changed since.
    store.reviewed(6, 6, 1, scan_result(50), hash(6), std::nullopt);
    // Review 6 did store a hash, so this edit shows up as a JD reason.
    store.change_description(6, "JD 6, edited");
  }

  // Opens a fresh connection and lists for evidence 1 with the given language and settings. EXPECT
  // is used because ASSERT cannot appear in a function that returns a value; a failure yields an
  // empty list, which then fails the caller's comparison.
  std::vector<SavedReview> list(ReviewLanguage language, const std::optional<AnalysisMetadata>& settings) {
    auto connection = store::open_store(store.folder());
    EXPECT_TRUE(connection);
    auto listed = list_saved_reviews(*connection, 1, language, settings);
    EXPECT_TRUE(listed) << listed.error();
    return listed ? *listed : std::vector<SavedReview>{};
  }
};

TEST_F(StatusFixture, ReasonsComeInTheirFixedOrderWithTheRightNotice) {
  // Review 4 gets the model-identity-unknown reason rather than model-changed, since its
  // configured model matches but another model answered. Reviews missing a hash, language or
  // configured model carry the legacy notice, yet their known fields are still compared, as
  // Reviews 5 and 6 show. Only Review 1 is reusable.
  const std::map<std::int64_t, Status> with_settings = {
      {1, {{}, std::nullopt, true}},
      {2, {{}, kLegacy, false}},
      {3, {{kProfileChanged, kJdChanged, kLanguageDiffers, kModelChanged, kPromptChanged}, std::nullopt, false}},
      {4, {{kModelUnknown}, std::nullopt, false}},
      {5, {{kPromptChanged}, kLegacy, false}},
      {6, {{kJdChanged}, kLegacy, false}},
  };
  const auto listed = list(ReviewLanguage::en, kSettings);
  EXPECT_EQ(statuses(listed), with_settings);
  // The order of the stored list (score, then job) is kept; status never drops a Review.
  std::vector<std::int64_t> ids;
  for (const auto& review : listed) ids.push_back(review.id);
  // Scores fall from 90 at Review 1 to 50 at Review 6, so score order is also id order here.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6}));

  // Unknown settings: no model or prompt reason, nothing reusable, and the Reviews with
  // full metadata say why.
  const std::map<std::int64_t, Status> without_settings = {
      {1, {{}, kUnknownSettings, false}},
      {2, {{}, kLegacy, false}},
      {3, {{kProfileChanged, kJdChanged, kLanguageDiffers}, kUnknownSettings, false}},
      {4, {{}, kUnknownSettings, false}},
      {5, {{}, kLegacy, false}},
      {6, {{kJdChanged}, kLegacy, false}},
  };
  // Without settings, Review 1 is no longer reusable and gets the unknown-settings notice. Where a
  // Review is legacy, the legacy notice is shown instead.
  EXPECT_EQ(statuses(list(ReviewLanguage::en, std::nullopt)), without_settings);
}

TEST_F(StatusFixture, StoredLanguageIsComparedWithTheCurrentOne) {
  // Listing for zh-TW changes three Reviews. Review 1, stored as en, now has the language reason
  // alone. Review 3, stored as zh-TW, loses it. Review 6 stored no language, so none is compared.
  auto listed = statuses(list(ReviewLanguage::zh_tw, kSettings));
  EXPECT_EQ(listed[1], (Status{{kLanguageDiffers}, std::nullopt, false}));
  EXPECT_EQ(listed[3].validity, (std::vector<std::string>{kProfileChanged, kJdChanged, kModelChanged, kPromptChanged}));
  EXPECT_EQ(listed[6].validity, (std::vector<std::string>{kJdChanged})) << "no stored language, nothing compared";
}

TEST_F(StatusFixture, FindsThePairInAList) {
  const auto listed = list(ReviewLanguage::en, kSettings);
  // The arguments are job, then evidence. Review 3 belongs to job 3 and evidence 2, so asking for
  // evidence 1 of job 3 finds nothing, as does an empty list.
  const SavedReview* found = find_review_of_pair(listed, 3, 2);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->id, 3);
  EXPECT_EQ(find_review_of_pair(listed, 3, 1), nullptr);
  EXPECT_EQ(find_review_of_pair({}, 1, 1), nullptr);
}

// Removing job 4 from under its Review makes the whole list fail with kReadJobError, rather than
// leaving that one Review out.
TEST_F(StatusFixture, AReviewWhoseJobCannotBeReadFailsTheWholeList) {
  // The raw connection does not enforce foreign keys: a job removed under its Review.
  exec_or_throw(store.raw(), "DELETE FROM collected_jobs WHERE id = 4");
  auto connection = store::open_store(store.folder());
  ASSERT_TRUE(connection);
  auto listed = list_saved_reviews(*connection, 1, ReviewLanguage::en, kSettings);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), store::kReadJobError);
}

// ---- the command body ----

struct NoEvents : EventSink {
  // Drops every event, so the App can be built with nothing observing it.
  void emit(std::string_view, std::string) override {}
};

// The service reached the way the program reaches it: QOB_API_URL, no proxies.
struct ServiceEnv {
  FakeHttpServer server;
  ScopedEnv url{"QOB_API_URL", server.url()};
  // All eight proxy variables, in both cases, are cleared so that no proxy taken from the
  // environment stands between the client and the fake server.
  ScopedEnv no_proxy[8] = {{"ALL_PROXY", std::nullopt},  {"all_proxy", std::nullopt},   {"HTTP_PROXY", std::nullopt},
                           {"http_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt}, {"https_proxy", std::nullopt},
                           {"NO_PROXY", std::nullopt},   {"no_proxy", std::nullopt}};
};

struct SavedReviewsCommand : StatusFixture {
  ServiceEnv service;
  NoEvents events;
  app::CollectionSlot slot;
  // The App finds its store through this lambda, so the command reads the same file the fixture
  // wrote.
  app::App app{events, [this] { return std::optional<std::filesystem::path>(store.folder()); }};

  // Runs the command for evidence 1 and reads its JSON reply back into Statuses, so the reply can
  // be compared with list_saved_reviews for the same inputs. A null metadataNotice becomes an
  // empty optional.
  std::map<std::int64_t, Status> run(const std::optional<std::string>& credential) {
    auto reply = saved_job_reviews(app, 1, credential);
    EXPECT_TRUE(reply) << reply.error();
    if (!reply) return {};
    std::map<std::int64_t, Status> out;
    for (const auto& review : reply->to_json()) {
      std::vector<std::string> validity;
      for (const auto& reason : review["validity"]) validity.push_back(reason.get<std::string>());
      std::optional<std::string> notice;
      if (!review["metadataNotice"].is_null()) notice = review["metadataNotice"].get<std::string>();
      out[review["id"].get<std::int64_t>()] = {validity, notice, review["reusable"].get<bool>()};
    }
    return out;
  }

  // The reply the list would give for `language` and `settings`.
  std::map<std::int64_t, Status> expected(ReviewLanguage language, const std::optional<AnalysisMetadata>& settings) {
    return statuses(list(language, settings));
  }
};

TEST_F(SavedReviewsCommand, AsksForTheSettingsOnlyWithACredentialAndDropsTheirFailure) {
  store.select(1);
  // One scripted answer carries the current settings. The reply then matches the list under
  // kSettings, and exactly one GET sent the credential as a Bearer token.
  service.server.push(ScriptedResponse::json(200, R"({"model":"model-1","promptVersion":"prompt-1"})"));
  EXPECT_EQ(run("secret-1"), expected(ReviewLanguage::en, kSettings));
  ASSERT_EQ(service.server.request_count(), 1u);
  const auto request = service.server.requests().at(0);
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/v1/analysis");
  EXPECT_EQ(request.header("Authorization"), "Bearer secret-1");

  struct Case {
    const char* what;
    std::optional<std::string> credential;
    std::optional<ScriptedResponse> answer;
  };
  // Every case ends with unknown settings. A missing, empty or blank credential sends no request
  // at all. A 503, or an answer with an extra key, is asked for once and then dropped rather than
  // failing the command.
  const Case unknown[] = {
      {"no credential", std::nullopt, std::nullopt},
      {"an empty credential", "", std::nullopt},
      {"a blank credential", " \t", std::nullopt},
      {"the service fails", "secret-1", error_answer(503, "busy", true)},
      {"an answer with an unknown key", "secret-1",
       ScriptedResponse::json(200, R"({"model":"model-1","promptVersion":"prompt-1","extra":1})")},
  };
  for (const auto& c : unknown) {
    SCOPED_TRACE(c.what);
    const std::size_t before = service.server.request_count();
    if (c.answer) service.server.push(*c.answer);
    EXPECT_EQ(run(c.credential), expected(ReviewLanguage::en, std::nullopt));
    // Counts only this case's requests, since the server's count runs across the whole test.
    EXPECT_EQ(service.server.request_count() - before, c.answer ? 1u : 0u);
  }
}

TEST_F(SavedReviewsCommand, ComparesTheSelectedProfilesLanguageAndEnglishWithoutOne) {
  // No Profile selected: "en". The page's evidence id (1) is compared as sent.
  EXPECT_EQ(run(std::nullopt), expected(ReviewLanguage::en, std::nullopt));
  // Selecting Profile 2 switches the comparison to zh-TW, so Review 1, stored in English, now
  // shows the language reason.
  store.select(2);
  auto listed = run(std::nullopt);
  EXPECT_EQ(listed, expected(ReviewLanguage::zh_tw, std::nullopt));
  EXPECT_EQ(listed[1].validity, (std::vector<std::string>{kLanguageDiffers}));
}

TEST_F(SavedReviewsCommand, RefusedServiceAddressLeavesTheSettingsUnknown) {
  // The program refuses to call this address. No request reaches the fake server and the settings
  // stay unknown, yet the command still answers.
  ScopedEnv remote("QOB_API_URL", std::string("http://qob-scan.example/"));
  EXPECT_EQ(run("secret-1"), expected(ReviewLanguage::en, std::nullopt));
  EXPECT_EQ(service.server.request_count(), 0u);
}

}  // namespace
}  // namespace qob::scan
