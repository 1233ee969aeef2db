/*
 * Stores and reads Job Scan Profiles: each Profile pairs a name and Review language with one
 * candidate_evidence row holding the CV and supplemental text, and a one-row selection table
 * points at the active Profile. Every read runs the same join of Profiles with evidence and maps
 * each row through map_profile_row, which recomputes the content hash from the texts. Writes check
 * their input first, then run in an immediate transaction: save upserts the evidence by content
 * hash, looks its id up again, updates or inserts the Profile and calls scrub_unused_evidence.
 * Archiving also clears the selection of that Profile.
 */
#include "scan/job_scan_profiles.hpp"

#include "platform/text.hpp"
#include "records/scan_validation.hpp"
#include "store/content_identity.hpp"

namespace qob::scan {

namespace {

// Column order is what map_profile_row reads by index (0 id through 6 archived). The inner join
// drops any Profile whose evidence row is missing, and every tail added by profile_query must
// begin with a space.
constexpr std::string_view kProfileQuery =
    "SELECT p.id, p.name, p.evidence_id, e.cv, e.supplemental, p.language, p.archived FROM job_scan_profiles p "
    "JOIN candidate_evidence e ON e.id = p.evidence_id";

std::string profile_query(std::string_view tail) { return std::string(kProfileQuery) + std::string(tail); }

// Conversion problems are reported as SQLite misuse errors so that they travel through SqlResult
// and are handled like database failures.
sqlite::Error conversion_failure(std::string message) { return sqlite::Connection::misuse(std::move(message)); }

// The next Profile row of `query` (already bound), or none at its end.
Result<std::optional<JobScanProfile>> next_profile(sqlite::Statement& query) {
  auto row = query.step();
  if (!row) return profile_store_error();
  if (!*row) return std::optional<JobScanProfile>();
  // A step error and a row that fails to map both become profile_store_error; a finished statement
  // answers none.
  auto profile = map_profile_row(query);
  if (!profile) return profile_store_error();
  return std::optional<JobScanProfile>(std::move(*profile));
}

// The name as stored (trimmed), or none when it is empty or too long.
std::optional<std::string> checked_name(std::string_view name) {
  // Trimming comes first, so a name of only spaces becomes empty and is refused, and "  Ana  " is
  // stored as "Ana".
  std::string_view trimmed = text::trim(name);
  if (trimmed.empty() || text::char_count(trimmed) > kMaxProfileNameChars) return std::nullopt;
  return std::string(trimmed);
}

// Steps inside the save transaction; the id of the saved Profile.
sqlite::SqlResult<std::int64_t> write_profile(sqlite::Connection& connection, std::optional<std::int64_t> id,
                                              const std::string& name, const ProfileInput& input) {
  // The hash covers cv and supplemental together, so Profiles with identical texts share one
  // evidence row through the ON CONFLICT branch.
  const std::string hash = store::compute_content_hash(input.cv, input.supplemental);
  {
    // On a hash conflict the existing row keeps its id and only has its texts rewritten.
    auto upsert = connection.prepare(
        "INSERT INTO candidate_evidence(cv, supplemental,content_hash) VALUES(?1, ?2,?3) ON CONFLICT(content_hash) "
        "DO UPDATE SET cv=excluded.cv,supplemental=excluded.supplemental");
    if (!upsert) return upsert.error();
    if (auto bound = sqlite::bind_all(*upsert, input.cv, input.supplemental, hash); !bound) return bound.error();
    if (auto ran = upsert->run(); !ran) return ran.error();
  }
  // By hash: after the DO UPDATE branch the last inserted row id is not this row's.
  auto evidence_id = candidate_evidence_id_by_hash(connection, hash);
  if (!evidence_id) return evidence_id.error();

  // Stored as the same text that parse_review_language reads back.
  const std::string_view language = to_text(input.language);
  std::int64_t profile_id = 0;
  if (id) {
    auto update = connection.prepare(
        "UPDATE job_scan_profiles SET name = ?1, evidence_id = ?2, language = ?3 WHERE id = ?4");
    if (!update) return update.error();
    if (auto bound = sqlite::bind_all(*update, name, *evidence_id, language, *id); !bound) return bound.error();
    if (auto ran = update->run(); !ran) return ran.error();
    profile_id = *id;
  } else {
    auto insert = connection.prepare("INSERT INTO job_scan_profiles(name, evidence_id, language) VALUES(?1, ?2, ?3)");
    if (!insert) return insert.error();
    if (auto bound = sqlite::bind_all(*insert, name, *evidence_id, language); !bound) return bound.error();
    if (auto ran = insert->run(); !ran) return ran.error();
    // Valid only because the plain INSERT just ran on this connection inside the transaction.
    profile_id = connection.last_insert_rowid();
  }

  // Runs last, after the Profile already points at its evidence row; its failure fails the whole
  // save, which the caller then rolls back.
  if (auto scrubbed = scrub_unused_evidence(connection); !scrubbed) return scrubbed.error();
  return profile_id;
}

// Steps inside the archive transaction. False when no Profile has the id.
sqlite::SqlResult<bool> write_archived(sqlite::Connection& connection, std::int64_t id, bool archived) {
  {
    auto update = connection.prepare("UPDATE job_scan_profiles SET archived = ?1 WHERE id = ?2");
    if (!update) return update.error();
    if (auto bound = sqlite::bind_all(*update, archived ? 1 : 0, id); !bound) return bound.error();
    if (auto ran = update->run(); !ran) return ran.error();
    // No row has the id: answer false before touching the selection, and the caller's transaction
    // is rolled back.
    if (connection.changes() != 1) return false;
  }
  // Archiving the selected Profile leaves no selection, so load_selected_profile then answers
  // kNoSelectedProfile; unarchiving selects nothing.
  if (archived) {
    auto clear = connection.prepare("UPDATE selected_job_scan_profile SET profile_id = NULL WHERE profile_id = ?1");
    if (!clear) return clear.error();
    if (auto bound = clear->bind(1, id); !bound) return bound.error();
    if (auto ran = clear->run(); !ran) return ran.error();
  }
  return true;
}

}  // namespace

// ---- Records ----

json::Ordered to_json(const JobScanProfile& profile) {
  json::Ordered out = json::Ordered::object();
  // Keys are written in this order, contentHash first.
  out["contentHash"] = profile.content_hash;
  out["id"] = profile.id;
  out["name"] = profile.name;
  out["evidenceId"] = profile.evidence_id;
  out["cv"] = profile.cv;
  out["supplemental"] = profile.supplemental;
  out["language"] = std::string(to_text(profile.language));
  out["archived"] = profile.archived;
  return out;
}

json::Ordered to_json(const ProfileList& list) {
  json::Ordered profiles = json::Ordered::array();
  for (const auto& profile : list.profiles) profiles.push_back(to_json(profile));
  json::Ordered out = json::Ordered::object();
  out["profiles"] = std::move(profiles);
  // No selection is written as null.
  out["selectedId"] = json::or_null(list.selected_id);
  return out;
}

// Only the two known texts map; any other stored value gives none, which map_profile_row turns
// into a failure of the whole read.
std::optional<ReviewLanguage> parse_review_language(std::string_view stored) {
  if (stored == to_text(ReviewLanguage::en)) return ReviewLanguage::en;
  if (stored == to_text(ReviewLanguage::zh_tw)) return ReviewLanguage::zh_tw;
  return std::nullopt;
}

sqlite::SqlResult<JobScanProfile> map_profile_row(const sqlite::Statement& row) {
  JobScanProfile profile;
  auto id = row.column_i64(0);
  if (!id) return id.error();
  auto name = row.column_text(1);
  if (!name) return name.error();
  auto evidence_id = row.column_i64(2);
  if (!evidence_id) return evidence_id.error();
  auto cv = row.column_text(3);
  if (!cv) return cv.error();
  auto supplemental = row.column_text(4);
  if (!supplemental) return supplemental.error();
  auto language_text = row.column_text(5);
  if (!language_text) return language_text.error();
  auto language = parse_review_language(*language_text);
  if (!language) return conversion_failure("unknown Review language");
  auto archived = row.column_i64(6);
  if (!archived) return archived.error();

  // Recomputed from the texts just read rather than taken from the content_hash column.
  profile.content_hash = store::compute_content_hash(*cv, *supplemental);
  profile.id = *id;
  profile.name = std::move(*name);
  profile.evidence_id = *evidence_id;
  profile.cv = std::move(*cv);
  profile.supplemental = std::move(*supplemental);
  profile.language = *language;
  // Any nonzero value counts as archived.
  profile.archived = *archived != 0;
  return profile;
}

sqlite::SqlResult<std::int64_t> candidate_evidence_id_by_hash(sqlite::Connection& connection,
                                                              std::string_view content_hash) {
  auto query = connection.prepare("SELECT id FROM candidate_evidence WHERE content_hash = ?1");
  if (!query) return query.error();
  if (auto bound = query->bind(1, content_hash); !bound) return bound.error();
  auto row = query->step();
  if (!row) return row.error();
  // A missing row is reported as a misuse error, so the save that asked fails like a database
  // error.
  if (!*row) return conversion_failure("no evidence row has the content hash");
  return query->column_i64(0);
}

// ---- Reads ----

Result<ProfileList> list_profiles(sqlite::Connection& connection) {
  ProfileList list;
  {
    // Active Profiles (archived 0) come before archived ones, each group in id order.
    auto query = connection.prepare(profile_query(" ORDER BY p.archived, p.id"));
    if (!query) return profile_store_error();
    for (;;) {
      auto profile = next_profile(*query);
      if (!profile) return profile.failure();
      if (!*profile) break;
      list.profiles.push_back(std::move(**profile));
    }
  }
  auto selected = connection.prepare("SELECT profile_id FROM selected_job_scan_profile WHERE singleton = 1");
  if (!selected) return profile_store_error();
  auto row = selected->step();
  // The singleton selection row must exist, or the read fails; a NULL profile_id in it only leaves
  // selected_id empty.
  if (!row || !*row) return profile_store_error();
  auto id = selected->column_optional_i64(0);
  if (!id) return profile_store_error();
  list.selected_id = *id;
  return list;
}

Result<JobScanProfile> load_profile(sqlite::Connection& connection, std::int64_t id) {
  auto query = connection.prepare(profile_query(" WHERE p.id = ?1"));
  // A bind failure answers the store text as well; a missing id answers kProfileMissing.
  if (!query || !query->bind(1, id)) return profile_store_error();
  auto profile = next_profile(*query);
  if (!profile) return profile.failure();
  if (!*profile) return fail(std::string(kProfileMissing));
  return std::move(**profile);
}

Result<SelectedProfile> load_selected_profile(sqlite::Connection& connection) {
  // The join yields a row only when the selection points at an active Profile, so a selected
  // Profile that is archived answers kNoSelectedProfile.
  auto query = connection.prepare(profile_query(
      " JOIN selected_job_scan_profile s ON s.profile_id = p.id WHERE s.singleton = 1 AND p.archived = 0"));
  if (!query) return profile_store_error();
  auto profile = next_profile(*query);
  if (!profile) return profile.failure();
  if (!*profile) return fail(std::string(kNoSelectedProfile));
  auto& found = **profile;
  return SelectedProfile{std::move(found.cv), std::move(found.supplemental), found.evidence_id, found.language};
}

Result<SelectedProfile> check_selected_profile(sqlite::Connection& connection, std::int64_t expected_evidence_id,
                                               ReviewLanguage expected_language) {
  auto selected = load_selected_profile(connection);
  if (!selected) return selected.failure();
  // Either mismatch fails: for example, another Profile was selected or the language was changed
  // after the caller read the selection.
  if (selected->evidence_id != expected_evidence_id || selected->language != expected_language) {
    return fail(std::string(kSelectedProfileChanged));
  }
  return selected;
}

// ---- Writes ----

Result<JobScanProfile> save_profile(sqlite::Connection& connection, std::optional<std::int64_t> id,
                                    const ProfileInput& input) {
  auto name = checked_name(input.name);
  if (!name) return fail(std::string(kProfileNameError));
  // The CV limit counts bytes through size(), while the name limit counts with text::char_count.
  if (text::is_blank(input.cv) || input.cv.size() > kMaxCvBytes) return fail(std::string(kProfileCvError));
  if (input.supplemental.size() > kMaxSupplementalBytes) return fail(std::string(kProfileSupplementalError));
  // The id is checked before the transaction, so updating an unknown Profile answers
  // kProfileMissing and writes nothing.
  if (id) {
    if (auto existing = load_profile(connection, *id); !existing) return existing.failure();
  }

  std::int64_t saved_id = 0;
  {
    // Immediate: a deferred transaction that upgrades to a write fails at once when
    // another connection writes, instead of waiting out the busy timeout.
    auto transaction = sqlite::Transaction::begin(connection, sqlite::TransactionMode::immediate);
    if (!transaction) return profile_store_error();
    auto written = write_profile(connection, id, *name, input);
    if (!written) return profile_store_error();  // rolled back as the transaction goes
    if (!transaction->commit()) return profile_store_error();
    saved_id = *written;
  }
  // Read again after the commit so that the answer shows the row as stored, its content hash
  // included.
  return load_profile(connection, saved_id);
}

Result<void> select_profile(sqlite::Connection& connection, std::int64_t id) {
  // ?1 is bound once and used twice. The row changes only when the id names an active Profile;
  // reselecting the current one still counts as one change in SQLite.
  auto update = connection.prepare(
      "UPDATE selected_job_scan_profile SET profile_id = ?1 WHERE singleton = 1 AND EXISTS(SELECT 1 FROM "
      "job_scan_profiles WHERE id = ?1 AND archived = 0)");
  if (!update || !update->bind(1, id) || !update->run()) return profile_store_error();
  // Zero changes covers both an unknown id and an archived one.
  if (connection.changes() != 1) return fail(std::string(kChooseActiveProfile));
  return {};
}

Result<void> set_profile_archived(sqlite::Connection& connection, std::int64_t id, bool archived) {
  // Immediate for the same reason as in save_profile, so that the archive flag and the cleared
  // selection commit or roll back together.
  auto transaction = sqlite::Transaction::begin(connection, sqlite::TransactionMode::immediate);
  if (!transaction) return profile_store_error();
  auto written = write_archived(connection, id, archived);
  if (!written) return profile_store_error();
  if (!*written) return fail(std::string(kProfileMissing));
  if (!transaction->commit()) return profile_store_error();
  return {};
}

}  // namespace qob::scan
