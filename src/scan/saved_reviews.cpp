#include "scan/saved_reviews.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "records/scan_validation.hpp"
#include "store/didaviz_store.hpp"

namespace qob::scan {

namespace {

constexpr std::string_view kSavedReviewRows =
    "SELECT r.id,r.job_id,r.evidence_id,r.result,e.content_hash,o.jd_hash,o.language,COALESCE(p.protected,0) FROM "
    "job_reviews r JOIN candidate_evidence e ON e.id=r.evidence_id JOIN scan_operations o ON "
    "o.operation_key=r.operation_key LEFT JOIN job_protection p ON p.job_id=r.job_id";
constexpr std::string_view kNewestFirst = " ORDER BY r.id DESC";
// One pair's rows of the same query, found through the pair's index.
constexpr std::string_view kOfThePair = " WHERE r.job_id=?1 AND r.evidence_id=?2";

// Whether a row of the saved-Review query holds a column of a type that
// map_saved_review_row refuses (an integer, text, text or NULL, integer as it reads
// them), which fails every read of the list. Each table is read once with its own
// columns' types; the join is looked up only for a row whose types are off, so the
// check costs one pass over the tables, not the whole join.
constexpr std::string_view kMistypedReviewRowQuery =
    "SELECT EXISTS(SELECT 1 FROM job_reviews r WHERE (typeof(r.job_id)<>'integer' OR typeof(r.evidence_id)<>'integer' "
    "OR typeof(r.result)<>'text') AND EXISTS(SELECT 1 FROM candidate_evidence e WHERE e.id=r.evidence_id) AND "
    "EXISTS(SELECT 1 FROM scan_operations o WHERE o.operation_key=r.operation_key)) "
    "OR EXISTS(SELECT 1 FROM candidate_evidence e WHERE typeof(e.content_hash)<>'text' AND EXISTS(SELECT 1 FROM "
    "job_reviews r WHERE r.evidence_id=e.id AND EXISTS(SELECT 1 FROM scan_operations o WHERE "
    "o.operation_key=r.operation_key))) "
    "OR EXISTS(SELECT 1 FROM scan_operations o WHERE (typeof(o.jd_hash) NOT IN('null','text') OR typeof(o.language) "
    "NOT IN('null','text')) AND EXISTS(SELECT 1 FROM job_reviews r WHERE r.operation_key=o.operation_key AND "
    "EXISTS(SELECT 1 FROM candidate_evidence e WHERE e.id=r.evidence_id))) "
    "OR EXISTS(SELECT 1 FROM job_protection p WHERE typeof(COALESCE(p.protected,0))<>'integer' AND EXISTS(SELECT 1 "
    "FROM job_reviews r WHERE r.job_id=p.job_id AND EXISTS(SELECT 1 FROM candidate_evidence e WHERE "
    "e.id=r.evidence_id) AND EXISTS(SELECT 1 FROM scan_operations o WHERE o.operation_key=r.operation_key)))";

// One row of the saved-Review query with its result not yet decoded. The texts are
// viewed in place: they live until the query steps on.
struct ReviewRow {
  std::int64_t id = 0;
  std::int64_t job_id = 0;
  std::int64_t evidence_id = 0;
  std::string_view result;
  std::string_view candidate_hash;
  std::optional<std::string_view> jd_hash;
  std::optional<std::string_view> language;
  bool is_protected = false;
};

sqlite::SqlResult<std::optional<std::string_view>> optional_text_view(const sqlite::Statement& row, int index) {
  if (row.column_is_null(index)) return std::optional<std::string_view>();
  auto text = row.column_text_view(index);
  if (!text) return text.error();
  return std::optional<std::string_view>(*text);
}

// Three integers, two texts, two texts that may be NULL, one boolean.
sqlite::SqlResult<ReviewRow> map_saved_review_row(const sqlite::Statement& row) {
  ReviewRow out;
  for (auto [index, target] : {std::pair{0, &out.id}, std::pair{1, &out.job_id}, std::pair{2, &out.evidence_id}}) {
    auto value = row.column_i64(index);
    if (!value) return value.error();
    *target = *value;
  }
  for (auto [index, target] : {std::pair{3, &out.result}, std::pair{4, &out.candidate_hash}}) {
    auto text = row.column_text_view(index);
    if (!text) return text.error();
    *target = *text;
  }
  for (auto [index, target] : {std::pair{5, &out.jd_hash}, std::pair{6, &out.language}}) {
    auto text = optional_text_view(row, index);
    if (!text) return text.error();
    *target = *text;
  }
  auto is_protected = row.column_i64(7);
  if (!is_protected) return is_protected.error();
  out.is_protected = *is_protected != 0;
  return out;
}

// Maps every row of the query, newest Review first, and hands each to `visit`. Any
// failure, of any row, fails the whole call.
template <typename Visit>
Result<void> each_row_of(sqlite::Statement& query, Visit&& visit) {
  for (;;) {
    auto stepped = query.step();
    if (!stepped) return review_store_error();
    if (!*stepped) return {};
    auto row = map_saved_review_row(query);
    if (!row) return review_store_error();
    visit(*row);
  }
}

template <typename Visit>
Result<void> each_review_row(sqlite::Connection& connection, Visit&& visit) {
  auto query = connection.prepare(std::string(kSavedReviewRows) + std::string(kNewestFirst));
  if (!query) return review_store_error();
  return each_row_of(*query, visit);
}

// A row's Review with everything but its result.
SavedReview review_of(const ReviewRow& row) {
  SavedReview review;
  review.candidate_hash = std::string(row.candidate_hash);
  if (row.jd_hash) review.jd_hash = std::string(*row.jd_hash);
  if (row.language) review.language = std::string(*row.language);
  review.is_protected = row.is_protected;
  review.id = row.id;
  review.job_id = row.job_id;
  review.evidence_id = row.evidence_id;
  return review;
}

// The stored result when it decodes and passes its checks; otherwise the Review is
// left out of every list without an error.
std::optional<ScanResult> valid_result(std::string_view stored) {
  auto result = deserialize_scan_result(stored);
  if (!result || find_scan_result_error(*result)) return std::nullopt;
  return std::move(*result);
}

using Pair = std::pair<std::int64_t, std::int64_t>;  // (job id, evidence id)

}  // namespace

json::Ordered to_json(const SavedReview& review) {
  json::Ordered validity = json::Ordered::array();
  for (const auto& reason : review.validity) validity.push_back(reason);
  json::Ordered out = json::Ordered::object();
  out["candidateHash"] = review.candidate_hash;
  out["jdHash"] = json::or_null(review.jd_hash);
  out["language"] = json::or_null(review.language);
  out["protected"] = review.is_protected;
  out["validity"] = std::move(validity);
  out["metadataNotice"] = json::or_null(review.metadata_notice);
  out["reusable"] = review.reusable;
  out["id"] = review.id;
  out["jobId"] = review.job_id;
  out["evidenceId"] = review.evidence_id;
  out["result"] = to_json(review.result);
  return out;
}

json::Ordered to_json(const std::vector<SavedReview>& reviews) {
  json::Ordered out = json::Ordered::array();
  for (const auto& review : reviews) out.push_back(to_json(review));
  return out;
}

Result<std::vector<SavedReview>> query_saved_reviews(sqlite::Connection& connection) {
  std::vector<SavedReview> kept;
  // Only kept Reviews mark their pair, so an invalid newer Review does not hide an
  // older valid one.
  std::set<Pair> kept_pairs;
  auto read = each_review_row(connection, [&](const ReviewRow& row) {
    Pair pair{row.job_id, row.evidence_id};
    if (kept_pairs.contains(pair)) return;
    auto result = valid_result(row.result);
    if (!result) return;
    kept_pairs.insert(pair);
    SavedReview review = review_of(row);
    review.result = std::move(*result);
    kept.push_back(std::move(review));
  });
  if (!read) return read.failure();
  std::stable_sort(kept.begin(), kept.end(), [](const SavedReview& a, const SavedReview& b) {
    if (a.result.review.score != b.result.review.score) return a.result.review.score > b.result.review.score;
    return a.job_id < b.job_id;
  });
  return kept;
}

Result<std::optional<SavedReview>> find_saved_review(sqlite::Connection& connection, std::int64_t job_id,
                                                     std::int64_t evidence_id) {
  // Whether one pair's Review is kept depends only on that pair's rows, newest
  // first; a row anywhere that would not map still fails here as it fails the list.
  // Both reads see one state of the file, as the list's one query does.
  std::optional<sqlite::Transaction> snapshot;
  if (!connection.in_transaction()) {
    auto begun = sqlite::Transaction::begin(connection, sqlite::TransactionMode::deferred);
    if (!begun) return review_store_error();
    snapshot.emplace(std::move(*begun));
  }
  auto mistyped = connection.query_i64(kMistypedReviewRowQuery);
  if (!mistyped || *mistyped != 0) return review_store_error();
  auto query =
      connection.prepare(std::string(kSavedReviewRows) + std::string(kOfThePair) + std::string(kNewestFirst));
  if (!query || !sqlite::bind_all(*query, job_id, evidence_id)) return review_store_error();
  std::vector<std::pair<SavedReview, std::string>> candidates;
  auto read = each_row_of(*query, [&](const ReviewRow& row) {
    candidates.emplace_back(review_of(row), std::string(row.result));
  });
  if (!read) return read.failure();
  for (auto& [review, stored] : candidates) {
    if (auto result = valid_result(stored)) {
      review.result = std::move(*result);
      return std::optional<SavedReview>(std::move(review));
    }
  }
  return std::optional<SavedReview>();
}

Result<std::optional<SavedReview>> find_saved_review(const std::filesystem::path& data_dir, std::int64_t job_id,
                                                     std::int64_t evidence_id) {
  auto connection = store::open_store(data_dir);
  if (!connection) return connection.failure();
  return find_saved_review(*connection, job_id, evidence_id);
}

}  // namespace qob::scan
