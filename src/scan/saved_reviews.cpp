#include "scan/saved_reviews.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "records/scan_validation.hpp"
#include "store/didaviz_store.hpp"

namespace qob::scan {

namespace {

constexpr std::string_view kSavedReviewQuery =
    "SELECT r.id,r.job_id,r.evidence_id,r.result,e.content_hash,o.jd_hash,o.language,COALESCE(p.protected,0) FROM "
    "job_reviews r JOIN candidate_evidence e ON e.id=r.evidence_id JOIN scan_operations o ON "
    "o.operation_key=r.operation_key LEFT JOIN job_protection p ON p.job_id=r.job_id ORDER BY r.id DESC";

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
Result<void> each_review_row(sqlite::Connection& connection, Visit&& visit) {
  auto query = connection.prepare(kSavedReviewQuery);
  if (!query) return review_store_error();
  for (;;) {
    auto stepped = query->step();
    if (!stepped) return review_store_error();
    if (!*stepped) return {};
    auto row = map_saved_review_row(*query);
    if (!row) return review_store_error();
    visit(*row);
  }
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
  // first; every other row still has to map, so that a failure anywhere fails here
  // as it fails the whole list.
  std::vector<std::pair<SavedReview, std::string>> candidates;
  auto read = each_review_row(connection, [&](const ReviewRow& row) {
    if (row.job_id == job_id && row.evidence_id == evidence_id) {
      candidates.emplace_back(review_of(row), std::string(row.result));
    }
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
