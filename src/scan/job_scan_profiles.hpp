#pragma once
// Job Scan Profiles: a name, a Review language and the candidate evidence (CV and
// supplemental text) they point at, one of them selected. Job Scans, the scan
// pipelines and Cover Letters take their candidate texts from the selected Profile
// and refuse to start when it is no longer the one the page showed.
//
// Every operation works on a connection its caller opened with open_store and
// answers its result or one of the texts below. Profiles are never deleted; the
// selection is NULL or names a Profile that is not archived.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/sqlite.hpp"
#include "records/candidate_evidence.hpp"
#include "records/profile_records.hpp"
#include "records/review_language.hpp"

namespace qob::scan {

inline constexpr std::size_t kMaxProfileNameChars = 128;

inline constexpr std::string_view kProfileNameError = "Enter a Profile name of 1 to 128 characters.";
inline constexpr std::string_view kProfileCvError = "Paste a CV of at most 256 KiB.";
inline constexpr std::string_view kProfileSupplementalError = "Supplemental text must be at most 64 KiB.";
inline constexpr std::string_view kProfileMissing = "Profile no longer exists.";
inline constexpr std::string_view kChooseActiveProfile = "Choose an active Profile.";
inline constexpr std::string_view kNoSelectedProfile = "Select a Profile before starting a Job Scan.";
inline constexpr std::string_view kSelectedProfileChanged = "The selected Profile changed. Review it and start again.";
inline constexpr std::string_view kProfileStoreError =
    "QOB could not update or read local Profiles. Restart and try again.";

// One Profile as the page sees it. contentHash is computed from the texts each time
// the row is read; the stored column is not consulted.
struct JobScanProfile {
  std::string content_hash;
  std::int64_t id = 0;
  std::string name;
  std::int64_t evidence_id = 0;
  std::string cv;
  std::string supplemental;
  ReviewLanguage language = ReviewLanguage::en;
  bool archived = false;

  friend bool operator==(const JobScanProfile&, const JobScanProfile&) = default;
};

// Active Profiles first, then archived ones, each by ascending id.
struct ProfileList {
  std::vector<JobScanProfile> profiles;
  std::optional<std::int64_t> selected_id;
};

// The selected Profile's evidence and language: what a Job Scan sends. Never written
// as JSON.
struct SelectedProfile {
  std::string cv;
  std::string supplemental;
  std::int64_t evidence_id = 0;
  ReviewLanguage language = ReviewLanguage::en;

  friend bool operator==(const SelectedProfile&, const SelectedProfile&) = default;
};

// Keys in this order, always present.
json::Ordered to_json(const JobScanProfile& profile);
json::Ordered to_json(const ProfileList& list);
inline std::string serialize_job_scan_profile(const JobScanProfile& profile) { return json::dump(to_json(profile)); }

Result<ProfileList> list_profiles(sqlite::Connection& connection);
// Creates a Profile (no id) or edits one (archived or not). The name, CV and
// supplemental text are judged before anything is read; the evidence, the Profile
// and the scrub are one transaction. Answers the Profile as read after the commit.
Result<JobScanProfile> save_profile(sqlite::Connection& connection, std::optional<std::int64_t> id,
                                    const ProfileInput& input);
Result<void> select_profile(sqlite::Connection& connection, std::int64_t id);
// Archiving the selected Profile also clears the selection; restoring never selects.
Result<void> set_profile_archived(sqlite::Connection& connection, std::int64_t id, bool archived);
Result<JobScanProfile> load_profile(sqlite::Connection& connection, std::int64_t id);
Result<SelectedProfile> load_selected_profile(sqlite::Connection& connection);
// The selected Profile, provided it still has the evidence id and language the
// caller's page showed.
Result<SelectedProfile> check_selected_profile(sqlite::Connection& connection, std::int64_t expected_evidence_id,
                                               ReviewLanguage expected_language);

// The evidence row that holds `content_hash`; no row is a failure.
sqlite::SqlResult<std::int64_t> candidate_evidence_id_by_hash(sqlite::Connection& connection,
                                                              std::string_view content_hash);
// One row of the Profile query (id, name, evidence_id, cv, supplemental, language,
// archived); a value of another type or a language other than the two is a failure.
sqlite::SqlResult<JobScanProfile> map_profile_row(const sqlite::Statement& row);
// A stored language: exactly "en" or "zh-TW".
std::optional<ReviewLanguage> parse_review_language(std::string_view stored);
inline Failure profile_store_error() { return fail(std::string(kProfileStoreError)); }

}  // namespace qob::scan
