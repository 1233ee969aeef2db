/*
 * Annotates each Review from query_saved_reviews with the reasons it no longer matches what a new
 * Job Scan would use, then sets a notice and a reusable flag. Each distinct job is read once
 * through the store, and its description hash is cached by job id. find_review_of_pair does a
 * linear search over the annotated list.
 */
#include "scan/review_status.hpp"

#include <string>
#include <unordered_map>
#include <utility>

#include "store/content_identity.hpp"
#include "store/didaviz_store.hpp"

namespace qob::scan {

Result<std::vector<SavedReview>> list_saved_reviews(sqlite::Connection& connection, std::int64_t current_evidence_id,
                                                    ReviewLanguage current_language,
                                                    const std::optional<AnalysisMetadata>& settings) {
  auto listed = query_saved_reviews(connection);
  if (!listed) return listed.failure();
  std::vector<SavedReview> reviews = std::move(*listed);
  const std::string_view language = to_text(current_language);

  // Each job is read and hashed once however many Profiles reviewed it; only its
  // hash is kept.
  std::unordered_map<std::int64_t, std::string> jd_hashes;

  for (SavedReview& review : reviews) {
    if (review.evidence_id != current_evidence_id) review.validity.emplace_back(kReasonProfileChanged);

    // A job seen before reuses its cached hash. On first sight the job is read and its description
    // hashed, and a read failure ends the whole list.
    auto hashed = jd_hashes.find(review.job_id);
    if (hashed == jd_hashes.end()) {
      auto job = store::read_collected_job(connection, review.job_id);
      if (!job) return job.failure();
      hashed = jd_hashes.emplace(review.job_id, store::compute_jd_hash(job->description)).first;
    }
    if (review.jd_hash && *review.jd_hash != hashed->second) review.validity.emplace_back(kReasonJdChanged);

    // A Review with no stored JD hash or language gets no reason for it here; it counts as legacy
    // below instead.
    if (review.language && *review.language != language) review.validity.emplace_back(kReasonLanguageDiffers);

    const ScanResult& result = review.result;
    // A configured model that differs from the settings gives the model-changed reason. One that
    // matches while the reported model differs gives identity-unknown instead, so at most one
    // model reason is added.
    if (settings && result.configured_model) {
      if (*result.configured_model != settings->model) {
        review.validity.emplace_back(kReasonModelChanged);
      } else if (result.model != settings->model) {
        review.validity.emplace_back(kReasonModelIdentityUnknown);
      }
    }
    if (settings && result.prompt_version && *result.prompt_version != settings->prompt_version) {
      review.validity.emplace_back(kReasonPromptChanged);
    }

    // The legacy notice wins over the unknown-settings notice. Reusable needs known settings, full
    // metadata and no reasons.
    const bool legacy = !review.jd_hash || !review.language || !result.configured_model || !result.prompt_version;
    if (legacy) {
      review.metadata_notice = std::string(kLegacyReviewNotice);
    } else if (!settings) {
      review.metadata_notice = std::string(kSettingsUnknownNotice);
    }
    review.reusable = settings && !legacy && review.validity.empty();
  }
  return reviews;
}

const SavedReview* find_review_of_pair(const std::vector<SavedReview>& reviews, std::int64_t job_id,
                                       std::int64_t evidence_id) {
  for (const SavedReview& review : reviews) {
    if (review.job_id == job_id && review.evidence_id == evidence_id) return &review;
  }
  return nullptr;
}

}  // namespace qob::scan
