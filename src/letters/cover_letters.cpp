#include "letters/cover_letters.hpp"

#include <optional>
#include <utility>

#include "letters/cover_letter_store.hpp"
#include "scan/ai_transfer_consent.hpp"
#include "scan/cover_letter_requests.hpp"
#include "scan/credit_refusal.hpp"
#include "scan/job_scan_profiles.hpp"
#include "scan/operation_key.hpp"
#include "scan/saved_reviews.hpp"
#include "scan/terminal_codes.hpp"
#include "store/content_identity.hpp"
#include "store/didaviz_store.hpp"

namespace qob::letters {

namespace {

// What a generation has written down before it contacts the service.
struct PendingRequest {
  std::string operation_key;
  std::string request_json;
};

// Whether the saved Review was made from exactly what the letter would now be
// grounded in: the Profile's language, its evidence texts and the job description.
bool same_grounding(const scan::SavedReview& review, const scan::SelectedProfile& profile,
                    const store::SavedJob& job) {
  return review.language && *review.language == scan::to_text(profile.language) &&
         store::compute_content_hash(profile.cv, profile.supplemental) == review.candidate_hash &&
         review.jd_hash && *review.jd_hash == store::compute_jd_hash(job.description);
}

// Steps 6 to 12 of a generation on connection C, which stays open until the pending
// operation is written and is closed before the service is contacted.
Result<PendingRequest> record_letter_request(const std::filesystem::path& folder, std::int64_t job_id,
                                             const scan::SelectedProfile& profile) {
  auto connection = store::open_store(folder);
  if (!connection) return connection.failure();
  auto pending = find_pending_cover_letter_operation(*connection, job_id);
  if (!pending) return cover_letter_store_error();
  if (*pending) return fail(std::string(kRecoverPendingLetterFirst));

  std::optional<scan::SavedReview> review;
  {
    auto reviews = store::open_store(folder);
    if (!reviews) return reviews.failure();
    auto found = scan::find_saved_review(*reviews, job_id, profile.evidence_id);
    if (!found) return found.failure();
    if (!*found) return fail(std::string(kScanBeforeLetter));
    review = std::move(*found);
  }
  auto job = store::read_collected_job(*connection, job_id);
  if (!job) return job.failure();
  if (!same_grounding(*review, profile, *job)) return fail(std::string(kLetterContentChanged));

  scan::ReviewPair pair{
      scan::ScanInput{profile.cv, profile.supplemental, std::move(job->description), profile.language},
      std::move(review->result.review)};
  if (scan::find_letter_context_error(pair)) return fail(std::string(kLetterEvidenceInvalid));
  PendingRequest request{scan::new_operation_key(), {}};
  auto written = scan::serialize_review_pair(pair);
  if (!written) return fail(std::string(kInvalidLetterInput));
  request.request_json = std::move(*written);
  if (!insert_pending_cover_letter_operation(*connection, request.operation_key, job_id, review->candidate_hash,
                                             request.request_json)) {
    return cover_letter_store_error();
  }
  return request;
}

// The letter stored and the job's letters listed.
Result<LetterList> store_letter(const std::filesystem::path& folder, std::int64_t job_id,
                                std::string_view operation_key, const scan::CoverLetterResult& letter) {
  if (auto stored = complete_cover_letter_operation(folder, operation_key, letter); !stored) return stored.failure();
  return list_cover_letters(folder, job_id);
}

// The job's pending operation as recovery sees it: its key, and whether its request
// text is gone, which the store does once the operation is 1,800 s old.
struct PendingOperation {
  std::string operation_key;
  bool request_gone = false;
};

Result<std::optional<PendingOperation>> find_pending_for_recovery(const std::filesystem::path& folder,
                                                                  std::int64_t job_id) {
  auto connection = store::open_store(folder);
  if (!connection) return connection.failure();
  auto key = find_pending_cover_letter_operation(*connection, job_id);
  if (!key) return cover_letter_store_error();
  if (!*key) return std::optional<PendingOperation>();
  auto query = connection->prepare("SELECT request IS NULL FROM cover_letter_operations WHERE operation_key=?1");
  if (!query || !query->bind(1, **key)) return cover_letter_store_error();
  auto row = query->step();
  if (!row || !*row) return cover_letter_store_error();
  auto gone = query->column_i64(0);
  if (!gone) return cover_letter_store_error();
  return std::optional<PendingOperation>(PendingOperation{std::move(**key), *gone != 0});
}

// How recovery records a failed GET. Two kinds of answer differ from generation's
// rules: the account codes are about the credential or the balance now, not about the
// letter, which may have been paid for; and "operation_not_found" for a request past
// its window means the service never took the POST, which nothing else would settle.
Result<void> record_recovery_failure(const std::filesystem::path& folder, const PendingOperation& pending,
                                     const scan::ScanError& error) {
  if (scan::has_code(scan::kAccountCodes, error.code)) return {};
  if (error.code == "operation_not_found" && !error.retryable && pending.request_gone) {
    return mark_cover_letter_operation_failed(folder, pending.operation_key);
  }
  return fail_cover_letter_operation(folder, pending.operation_key, error);
}

// A recovery GET's answer, a refusal for lack of credit looked at again while the
// balance covers what a letter costs (credit_refusal.hpp). The policy is asked for that
// cost only then; without a usable one the cost is unknown, and nothing is decided.
scan::CreditRecheck<scan::CoverLetterResult> recheck_letter(const scan::ApiConnection& api,
                                                            std::string_view credential,
                                                            std::string_view operation_key,
                                                            scan::ApiResult<scan::CoverLetterResult> first) {
  const auto cost = [&]() -> std::optional<std::uint32_t> {
    auto policy = scan::fetch_cover_letter_policy(api, credential);
    if (!policy || !*policy) return std::nullopt;
    return static_cast<std::uint32_t>((*policy)->credit_cost);
  };
  return scan::recheck_credit_refusal<scan::CoverLetterResult>(
      api, credential, cost, std::move(first),
      [&] { return scan::request_cover_letter(api, credential, operation_key, std::nullopt); });
}

}  // namespace

std::string generation_failure_text(std::string_view code) {
  return "Cover Letter failed: " + std::string(code) + ". Recover pending results before retrying uncertain work.";
}

std::string recovery_failure_text(std::string_view code) {
  return "Cover Letter recovery: " + std::string(code) + ". Accounting remains server-owned.";
}

Result<LetterList> generate_cover_letter(const app::App& app, app::CollectionSlot& slot, std::string_view credential,
                                         std::int64_t job_id, std::int64_t evidence_id, scan::ReviewLanguage language,
                                         const scan::ConnectionSettings& settings) {
  // Declared first, so the connection is dropped and then the slot released on every
  // way out, before the caller replies.
  auto run = app::begin_collection_run(slot);
  if (!run) return run.failure();
  auto folder = app.resolve_local_data_dir();
  if (!folder) return folder.failure();

  scan::SelectedProfile profile;
  {
    auto connection = store::open_store(*folder);
    if (!connection) return connection.failure();
    auto selected = scan::check_selected_profile(*connection, evidence_id, language);
    if (!selected) return selected.failure();
    profile = std::move(*selected);
  }
  auto api = scan::open_api_connection(settings);
  if (!api) return api.failure();
  {
    auto connection = store::open_store(*folder);
    if (!connection) return connection.failure();
    auto consent = scan::read_ai_transfer_consent(*connection);
    if (!consent) return consent.failure();
    if (!*consent) return fail(std::string(kConsentNeeded));
  }
  auto request = record_letter_request(*folder, job_id, profile);
  if (!request) return request.failure();

  auto letter = scan::request_cover_letter(*api, credential, request->operation_key, request->request_json);
  if (!letter) {
    if (auto marked = fail_cover_letter_operation(*folder, request->operation_key, letter.error()); !marked) {
      return marked.failure();
    }
    return fail(generation_failure_text(letter.error().code));
  }
  return store_letter(*folder, job_id, request->operation_key, *letter);
}

Result<LetterList> recover_cover_letter(const app::App& app, app::CollectionSlot& slot, std::string_view credential,
                                        std::int64_t job_id, const scan::ConnectionSettings& settings) {
  auto run = app::begin_collection_run(slot);
  if (!run) return run.failure();
  auto folder = app.resolve_local_data_dir();
  if (!folder) return folder.failure();
  // Before the store is read: a refused base URL fails even with nothing pending.
  auto api = scan::open_api_connection(settings);
  if (!api) return api.failure();
  auto pending = find_pending_for_recovery(*folder, job_id);
  if (!pending) return pending.failure();
  if (!*pending) return list_cover_letters(*folder, job_id);

  const std::string& key = (*pending)->operation_key;
  auto rechecked =
      recheck_letter(*api, credential, key, scan::request_cover_letter(*api, credential, key, std::nullopt));
  auto& letter = rechecked.answer;
  if (!letter) {
    // A key the service refused itself will never be charged: the job is free again.
    auto marked = rechecked.key_refused ? mark_cover_letter_operation_failed(*folder, key)
                                        : record_recovery_failure(*folder, **pending, letter.error());
    if (!marked) return marked.failure();
    return fail(recovery_failure_text(letter.error().code));
  }
  return store_letter(*folder, job_id, key, *letter);
}

}  // namespace qob::letters
