#pragma once
// Cover Letter generation and recovery.
//
// A generation checks that the letter can be grounded in what was scanned (the same
// Profile evidence, language and job description as the job's saved Review), records
// the request as a pending operation under a new key, sends it once, and stores the
// letter it gets back. A request whose outcome stays uncertain is never sent again
// under a new key: generation for the job stays refused until a recovery asks the
// service once for that key's outcome and stores the letter or records the failure.
//
// Both hold the collection slot for the whole run and release it, with the service
// connection, before they return. Neither watches the stop flag: a run ends when its
// one request ends. No store connection is open while the service is contacted.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "app/collection_slot.hpp"
#include "platform/result.hpp"
#include "records/cover_letter_records.hpp"
#include "records/review_language.hpp"
#include "scan/api_client.hpp"

namespace qob::letters {

inline constexpr std::string_view kConsentNeeded = "Allow AI data transfer before generating a Cover Letter.";
inline constexpr std::string_view kRecoverPendingLetterFirst =
    "Recover the pending Cover Letter before requesting another version.";
inline constexpr std::string_view kScanBeforeLetter =
    "Scan this job with the selected Profile before generating a Cover Letter.";
inline constexpr std::string_view kLetterContentChanged =
    "Candidate content or JD changed. Explicitly Scan again before generating a Cover Letter.";
inline constexpr std::string_view kLetterEvidenceInvalid = "Cover Letter evidence is invalid.";
inline constexpr std::string_view kInvalidLetterInput = "Invalid letter input.";

// "Cover Letter failed: {code}. Recover pending results before retrying uncertain work."
std::string generation_failure_text(std::string_view code);
// "Cover Letter recovery: {code}. Accounting remains server-owned."
std::string recovery_failure_text(std::string_view code);

using LetterList = std::vector<scan::SavedCoverLetter>;

// The job's letters, newest first, once the new letter is stored; or one text.
// `settings` builds the service connection (the program's own, or a test's).
Result<LetterList> generate_cover_letter(const app::App& app, app::CollectionSlot& slot, std::string_view credential,
                                         std::int64_t job_id, std::int64_t evidence_id, scan::ReviewLanguage language,
                                         const scan::ConnectionSettings& settings);

// Settles the job's pending letter request with one GET of its key, then answers the
// job's letters; with nothing pending it sends nothing and answers them at once. A GET
// refused for lack of credit is asked once more while the balance covers a letter, and
// a key the service refused itself is marked failed (credit_refusal.hpp).
Result<LetterList> recover_cover_letter(const app::App& app, app::CollectionSlot& slot, std::string_view credential,
                                        std::int64_t job_id, const scan::ConnectionSettings& settings);

}  // namespace qob::letters
