/*
 * Runs the job_review_history command through dispatch_command against a store in a temporary
 * folder and checks the JSON it answers for each job and evidence pair. The call helper waits on a
 * promise until the command's Answer callback delivers a result, and turns it into one string.
 * result_text builds the stored review result. The test asks once before any store exists, then
 * fills the store with raw SQL and compares the answers, ending with a stored result that cannot
 * be read as text.
 */
#include <gtest/gtest.h>

#include <future>

#include "platform/json.hpp"
#include "scan/saved_reviews.hpp"
#include "shell/commands.hpp"
#include "store/content_identity.hpp"
#include "store/store_support.hpp"

namespace qob::shell {
namespace {

using store::testing::exec_or_throw;
using store::testing::raw_connection;
using store::testing::TempFolder;

// Drops every event, since these checks look only at the command's answers.
struct NoEvents : EventSink {
  void emit(std::string_view, std::string) override {}
};

// The command through the real dispatcher: "ok:<json>" or "err:<message>".
std::string call(app::App& app, app::CollectionSlot& slot, const std::string& args) {
  // The callback captures this promise by reference, and call blocks on its future until the
  // answer arrives; prefixing ok: or err: lets success and failure be compared as one string.
  std::promise<std::string> answered;
  auto answer = std::make_shared<Answer>(
      [&](bool ok, std::string text) { answered.set_value((ok ? "ok:" : "err:") + text); });
  TaskRunner tasks;
  CommandCall command{"job_review_history", CallArguments::from_text(args), answer};
  // After the reset, the moved CommandCall is the Answer's only holder here; dispatch_command is
  // expected to return nullopt and deliver the result through the callback.
  answer.reset();
  EXPECT_EQ(dispatch_command(std::move(command), Injected{app, slot}, tasks), std::nullopt);
  return answered.get_future().get();
}

// matchLevel follows the score, so the stored reviews can be told apart in an answer: 90 and 85
// give strong_match, and 40 gives low_match.
std::string result_text(int score) {
  return R"({"promptVersion":"p","configuredModel":"m","review":{"schemaVersion":2,"evidence":[],)"
         R"("constraintConflicts":[],"score":)" +
         std::to_string(score) + R"(,"summary":"s","keyRequirements":[],"matches":[],"gaps":[],"unknowns":[]},)"
         R"("matchLevel":")" + std::string(score >= 80 ? "strong_match" : "low_match") + R"(","model":"m"})";
}

TEST(JobReviewHistory, AnswersTheReviewOfTheOneJobAndEvidenceAsked) {
  TempFolder temp;
  NoEvents events;
  app::CollectionSlot slot;
  app::App app(events, [&] { return std::optional<std::filesystem::path>(temp.path()); });
  ASSERT_EQ(call(app, slot, R"({"jobId":1,"evidenceId":1})"), "ok:[]") << "an empty store";

  ASSERT_TRUE(store::open_store(temp.path()));
  auto raw = raw_connection(temp.database());
  exec_or_throw(raw, R"sql(
    INSERT INTO collected_jobs VALUES (1, 'seek', '1', 'u1', 't', NULL, NULL, NULL, NULL, NULL, NULL, 'd', 'c', 'c');
    INSERT INTO collected_jobs VALUES (2, 'seek', '2', 'u2', 't', NULL, NULL, NULL, NULL, NULL, NULL, 'd', 'c', 'c');
    INSERT INTO candidate_evidence VALUES (1, 'one', '', 'h1'), (2, 'two', '', 'h2');
    INSERT INTO scan_operations VALUES ('a', 1, 1, '', 'complete', 0, 'v1:a', 'en'),
      ('b', 1, 2, '', 'complete', 0, 'v1:b', 'zh-TW'), ('c', 2, 1, '', 'complete', 0, NULL, NULL);
    INSERT INTO job_protection VALUES (1, 1);
  )sql");
  // Review ids 1 to 3 cover the pairs (1,1) through operation a, (1,2) through b and (2,1) through
  // c; only operation c has a NULL hash and language, and only job 1 has a protection row.
  exec_or_throw(raw, "INSERT INTO job_reviews VALUES (1, 1, 1, 'a', '" + result_text(90) + "'), (2, 1, 2, 'b', '" +
                         result_text(40) + "'), (3, 2, 1, 'c', '" + result_text(85) + "')");

  struct Case {
    const char* args;
    std::string answer;
  };
  const Case cases[] = {
      {R"({"jobId":1,"evidenceId":2})",
       R"(ok:[{"candidateHash":"h2","jdHash":"v1:b","language":"zh-TW","protected":true,"validity":[],)"
       R"("metadataNotice":null,"reusable":false,"id":2,"jobId":1,"evidenceId":2,"result":)" +
           std::string(R"({"promptVersion":"p","configuredModel":"m","review":{"schemaVersion":2,"evidence":[],)"
                       R"("constraintConflicts":[],"score":40,"summary":"s","keyRequirements":[],"matches":[],)"
                       R"("gaps":[],"unknowns":[]},"matchLevel":"low_match","model":"m"}}])")},
      {R"({"jobId":2,"evidenceId":2})", "ok:[]"},
      {R"({"jobId":3,"evidenceId":1})", "ok:[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(call(app, slot, c.args), c.answer);
  }
  // substr(3) drops the ok: prefix. Review 3 answers protected false because job 2 has no
  // protection row, and a null jdHash because operation c stored NULL.
  auto first = json::parse(call(app, slot, R"({"jobId":2,"evidenceId":1})").substr(3));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->root().size(), 1u);
  EXPECT_EQ(first->root()[0]["id"], 3);
  EXPECT_EQ(first->root()[0]["protected"], false);
  EXPECT_EQ(first->root()[0]["jdHash"], nullptr);

  // A Review of another pair whose result cannot be read as text fails the call.
  exec_or_throw(raw, "UPDATE job_reviews SET result = CAST(result AS BLOB) WHERE id = 3");
  EXPECT_EQ(call(app, slot, R"({"jobId":1,"evidenceId":2})"), "err:" + std::string(scan::kReviewStoreError));
}

}  // namespace
}  // namespace qob::shell
