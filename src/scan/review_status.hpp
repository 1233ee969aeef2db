#pragma once
// The comparison status of saved Reviews: why a saved Review may no longer match what
// a new Job Scan would use (the Profile, the job's description, the Review language,
// the service's model and prompt), and whether it can be reused as it is.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "platform/sqlite.hpp"
#include "records/review_language.hpp"
#include "scan/api_health.hpp"
#include "scan/saved_reviews.hpp"

namespace qob::scan {

// Reasons, in the order in which they are added.
inline constexpr std::string_view kReasonProfileChanged = "Profile changed";
inline constexpr std::string_view kReasonJdChanged = "JD changed";
inline constexpr std::string_view kReasonLanguageDiffers = "Review language differs";
inline constexpr std::string_view kReasonModelChanged = "Model changed";
inline constexpr std::string_view kReasonModelIdentityUnknown = "Actual model identity unknown";
inline constexpr std::string_view kReasonPromptChanged = "Prompt changed";

inline constexpr std::string_view kLegacyReviewNotice =
    "This saved Review predates comparison metadata. Its original JD, language or prompt cannot be verified. The "
    "saved result remains available.";
inline constexpr std::string_view kSettingsUnknownNotice =
    "Current analysis settings are unavailable. The saved result remains available.";

// Every Review of query_saved_reviews, in its order, compared with what a new Job
// Scan would use: the current evidence id and Review language, each job's stored
// description, and the service's current model and prompt (`settings`; none when
// they are unknown, which makes no Review reusable). Reviews with reasons stay in
// the list. A job that cannot be read fails the whole call with the job-read text.
Result<std::vector<SavedReview>> list_saved_reviews(sqlite::Connection& connection,
                                                    std::int64_t current_evidence_id,
                                                    ReviewLanguage current_language,
                                                    const std::optional<AnalysisMetadata>& settings);
// The first element of `reviews` with both ids; null when there is none. Points into
// `reviews`.
const SavedReview* find_review_of_pair(const std::vector<SavedReview>& reviews, std::int64_t job_id,
                                       std::int64_t evidence_id);

}  // namespace qob::scan
