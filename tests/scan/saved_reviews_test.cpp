// The saved Reviews as the page sees them, read from a real store file.
#include "scan/saved_reviews.hpp"

#include "reviews_fixture.hpp"

namespace qob::scan {
namespace {

using namespace fixtures;
using namespace std::chrono_literals;

// Review 6 fails its checks and Review 9 does not decode, so their pairs show the newest Review
// that passes, Reviews 5 and 3. Review 8 hides the older valid Review 7. The list sorts by score
// descending, then job id ascending, then newest id first. Protection comes from job_protection;
// job 3 has no row there and reads as unprotected.
TEST_F(ReviewsTest, SavedReviewsKeepTheNewestValidReviewOfEachPairSortedByScoreThenJob) {
  const auto j1 = job("1");
  const auto j2 = job("2");
  const auto j3 = job("3");
  const auto e1 = evidence("one");
  const auto e2 = evidence("two");
  // A score of 99 with low_match: the JSON decodes, but the score and level disagree.
  const std::string invalid = serialize_scan_result([] {
    ScanResult r = result_with(99);
    r.match_level = "low_match";
    return r;
  }());
  // Each add gets its own operation key and writes a complete operation row before its Review.
  int key = 0;
  auto add = [&](std::int64_t id, const store::SavedJob& j, const SelectedProfile& e, const std::string& result) {
    std::string k = "op" + std::to_string(++key);
    operation(k, j.id, e.evidence_id, "complete");
    review(id, j.id, e.evidence_id, k, result);
  };
  add(1, j2, e1, serialize_scan_result(result_with(70)));
  add(2, j1, e2, serialize_scan_result(result_with(70)));
  add(3, j1, e1, serialize_scan_result(result_with(70)));
  add(4, j3, e1, serialize_scan_result(result_with(90)));
  add(5, j3, e2, serialize_scan_result(result_with(30)));  // older valid Review of a pair ...
  add(6, j3, e2, invalid);                                  // ... under a newer one that fails its checks
  add(7, j2, e2, serialize_scan_result(result_with(10)));   // older valid, hidden by ...
  add(8, j2, e2, serialize_scan_result(result_with(20)));   // ... the newer valid one
  add(9, j1, e1, "[1,2]");                                  // does not decode: leaves Review 3 listed
  // Review 10 has lost its operation row, Review 11 its evidence row: neither appears.
  review(10, j1.id, e1.evidence_id, "no-such-operation", serialize_scan_result(result_with(100)));
  operation("orphan", j2.id, 77, "complete");
  review(11, j2.id, 77, "orphan", serialize_scan_result(result_with(100)));
  // Job 1 gets protection flag 1 and job 2 an explicit 0, so both a set and an unset flag are
  // read.
  exec_or_throw(raw, "INSERT INTO job_protection VALUES (" + std::to_string(j1.id) + ", 1), (" +
                         std::to_string(j2.id) + ", 0)");

  auto listed = query_saved_reviews(db);
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t, bool>> seen;
  for (const auto& r : *listed) seen.emplace_back(r.id, r.job_id, r.evidence_id, r.is_protected);
  EXPECT_EQ(seen, (std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t, bool>>{
                      {4, j3.id, e1.evidence_id, false},
                      {3, j1.id, e1.evidence_id, true},  // equal score and job: newest id first
                      {2, j1.id, e2.evidence_id, true},
                      {1, j2.id, e1.evidence_id, false},
                      {5, j3.id, e2.evidence_id, false},
                      {8, j2.id, e2.evidence_id, false},
                  }));

  // The narrowed read answers what the whole list answers, for every pair.
  for (const auto& j : {j1, j2, j3}) {
    // Evidence 77 has no row, so find_saved_review must give back an empty optional there, just as
    // the list holds nothing for it.
    for (std::int64_t e : {e1.evidence_id, e2.evidence_id, std::int64_t{77}}) {
      SCOPED_TRACE(std::to_string(j.id) + "/" + std::to_string(e));
      std::optional<SavedReview> expected;
      for (const auto& r : *listed) {
        if (r.evidence_id == e && r.job_id == j.id) {
          expected = r;
          break;
        }
      }
      // expected stays empty when the list holds no Review of the pair. found wraps an optional,
      // so a successful read of nothing still passes ASSERT_TRUE.
      auto found = find_saved_review(db, j.id, e);
      ASSERT_TRUE(found);
      EXPECT_EQ(*found, expected);
    }
  }
}

// Sixty Reviews of one job, all scored 75, so only the id breaks ties. expected is built by
// inserting each id at the front, which gives 60 down to 1.
TEST_F(ReviewsTest, ManyTiedReviewsKeepNewestIdFirst) {
  const auto saved = job("1");
  std::vector<std::string> expected;
  exec_or_throw(raw, "BEGIN");
  for (int i = 1; i <= 60; ++i) {
    const auto e = evidence("CV " + std::to_string(i));
    operation("op" + std::to_string(i), saved.id, e.evidence_id, "complete");
    review(i, saved.id, e.evidence_id, "op" + std::to_string(i), serialize_scan_result(result_with(75)));
    expected.insert(expected.begin(), std::to_string(i));
  }
  exec_or_throw(raw, "COMMIT");
  auto listed = query_saved_reviews(db);
  ASSERT_TRUE(listed);
  std::vector<std::string> ids;
  for (const auto& r : *listed) ids.push_back(std::to_string(r.id));
  EXPECT_EQ(ids, expected);
}

TEST_F(ReviewsTest, AnyRowOfAnUnexpectedTypeFailsEveryRead) {
  const auto j1 = job("1");
  const auto j2 = job("2");
  const auto e = evidence("CV");
  operation("a", j1.id, e.evidence_id, "complete");
  review(1, j1.id, e.evidence_id, "a", serialize_scan_result(result_with(50)));
  operation("b", j2.id, e.evidence_id, "complete");
  review(2, j2.id, e.evidence_id, "b", serialize_scan_result(result_with(50)));
  // Undoes every change below. It resets Review 2's result and job, sets language back, casts the
  // hashes back to TEXT and removes protection rows, so each case starts from readable rows.
  const std::string restore = "UPDATE job_reviews SET result = " + quoted(serialize_scan_result(result_with(50))) +
                              ", job_id = " + std::to_string(j2.id) +
                              " WHERE id = 2; UPDATE scan_operations SET language = 'en', jd_hash = CAST(jd_hash AS "
                              "TEXT); UPDATE candidate_evidence SET content_hash = CAST(content_hash AS TEXT); "
                              "DELETE FROM job_protection";
  // Reviews 3 and 4 are left out of the list (one's operation is gone, the other's
  // evidence): their types fail nothing.
  review(3, j2.id, e.evidence_id, "gone", serialize_scan_result(result_with(50)));
  operation("orphan", j2.id, 77, "complete");
  review(4, j2.id, 77, "orphan", serialize_scan_result(result_with(50)));
  struct Fault {
    const char* what;
    std::string change;
    bool fails;
  };
  // Each change gives one listed row a storage type the reader refuses. The last change touches
  // only Reviews 3 and 4, which the list leaves out, so reads still succeed.
  const Fault faults[] = {
      {"a BLOB result", "UPDATE job_reviews SET result = CAST(result AS BLOB) WHERE id = 2", true},
      {"a text job id", "UPDATE job_reviews SET job_id = 'two' WHERE id = 2", true},
      {"a BLOB language", "UPDATE scan_operations SET language = X'656e' WHERE operation_key = 'b'", true},
      {"a BLOB JD hash", "UPDATE scan_operations SET jd_hash = CAST(jd_hash AS BLOB) WHERE operation_key = 'b'", true},
      {"a BLOB content hash", "UPDATE candidate_evidence SET content_hash = CAST(content_hash AS BLOB)", true},
      {"a text protection flag", "INSERT INTO job_protection VALUES (" + std::to_string(j2.id) + ", 'yes')", true},
      {"rows left out of the list",
       "UPDATE job_reviews SET result = CAST(result AS BLOB), job_id = 'three' WHERE id IN (3, 4)", false},
  };
  for (const auto& [what, change, fails] : faults) {
    SCOPED_TRACE(what);
    // ignore_check_constraints lets the raw connection store values that the tables' CHECK
    // constraints would refuse.
    exec_or_throw(raw, "PRAGMA ignore_check_constraints = ON; " + change);
    if (!fails) {
      EXPECT_TRUE(query_saved_reviews(db));
      EXPECT_TRUE(find_saved_review(db, j1.id, e.evidence_id));
      continue;
    }
    EXPECT_EQ(query_saved_reviews(db).error(), kReviewStoreError);
    // Review 1 is fine, yet its pair's read fails as the whole list does.
    EXPECT_EQ(find_saved_review(db, j1.id, e.evidence_id).error(), kReviewStoreError);
    exec_or_throw(raw, restore);
    EXPECT_TRUE(query_saved_reviews(db));
  }
}

// The stored array form is read by position and comes back in the writer's object form, with
// eleven keys in the outer object. jdHash and language are null because the operation's columns
// were nulled. validity, metadataNotice and reusable hold empty, null and false.
TEST_F(ReviewsTest, SavedReviewIsWrittenWithElevenKeysAndItsResultWrittenAgain) {
  const auto saved = job("1");
  const auto e = evidence("CV");
  operation("a", saved.id, e.evidence_id, "complete");
  exec_or_throw(raw, "UPDATE scan_operations SET jd_hash = NULL, language = NULL");
  // Stored in array form, with white space: listed in the writer's object form.
  review(1, saved.id, e.evidence_id, "a",
         R"( [null, "m", [1, [], [], 55, "Sum", [], [], [], []], "low_match", "m"] )");
  auto found = find_saved_review(db, saved.id, e.evidence_id);
  ASSERT_TRUE(found && *found);
  // Positions map in this order: prompt version, configured model, review, match level and model.
  // The review in turn holds schema version, evidence, constraint conflicts, score, summary, key
  // requirements, matches, gaps and unknowns.
  EXPECT_EQ(json::dump(to_json(std::vector<SavedReview>{**found})),
            R"([{"candidateHash":")" + store::compute_content_hash("CV", "extra") +
                R"(","jdHash":null,"language":null,"protected":false,"validity":[],"metadataNotice":null,)"
                R"("reusable":false,"id":1,"jobId":1,"evidenceId":1,"result":{"promptVersion":null,)"
                R"("configuredModel":"m","review":{"schemaVersion":1,"evidence":[],"constraintConflicts":[],)"
                R"("score":55,"summary":"Sum","keyRequirements":[],"matches":[],"gaps":[],"unknowns":[]},)"
                R"("matchLevel":"low_match","model":"m"}}])");
}

}  // namespace
}  // namespace qob::scan
