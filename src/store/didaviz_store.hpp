#pragma once
// The local database file: opening it (with every idempotent migration step), and
// the collected jobs that the rest of the program stores and reads back.
//
// There is no long-lived connection: each caller opens one with open_store for the
// duration of one call, on its own thread, and drops it before returning.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/sqlite.hpp"

namespace qob::store {

inline constexpr std::string_view kDatabaseFileName = "qob.sqlite3";
inline constexpr int kBusyTimeoutMs = 5000;

// Failure texts of this module, shown to the user as they stand.
inline constexpr std::string_view kCreateFolderError =
    "QOB could not create its local data folder. Check that the Application Support folder is writable.";
inline constexpr std::string_view kOpenError =
    "QOB could not open its local database. Check that the QOB data folder is writable.";
inline constexpr std::string_view kBusyTimeoutError = "QOB could not configure local database waiting.";
inline constexpr std::string_view kConfigureError =
    "QOB could not configure its local database. Restart QOB and try again.";
inline constexpr std::string_view kUpdateError =
    "QOB could not update its local database. Your saved jobs were not changed; restart QOB and try again.";
inline constexpr std::string_view kSaveJobError = "QOB could not save this job to local storage. No job was saved.";
inline constexpr std::string_view kReadJobError = "QOB could not read the saved job. Restart QOB and try again.";
inline constexpr std::string_view kReadJobsError = "QOB could not read saved jobs. Restart QOB and try again.";
inline constexpr std::string_view kReopenSavedJdError = "QOB could not reopen the saved JD.";

// A job read from the job board and not yet stored.
struct CollectedJob {
  std::string source;
  std::optional<std::string> external_id;
  std::string canonical_url;
  std::string title;
  std::optional<std::string> company;
  std::optional<std::string> location;
  std::optional<std::string> employment_type;
  std::optional<std::string> salary;
  std::optional<std::string> posted_date;
  std::optional<std::string> short_description;
  std::string description;

  friend bool operator==(const CollectedJob&, const CollectedJob&) = default;
};

// A stored job as the page sees it. Rows are never changed once inserted.
struct SavedJob {
  std::int64_t id = 0;
  std::string source;
  std::optional<std::string> source_external_id;
  std::string canonical_url;
  std::string title;
  std::optional<std::string> company;
  std::optional<std::string> location;
  std::optional<std::string> employment_type;
  std::optional<std::string> salary;
  std::optional<std::string> posted_at;
  std::optional<std::string> short_description;
  std::string description;
  std::string created_at;  // UTC, "YYYY-MM-DDTHH:MM:SS.mmmZ"
  std::string updated_at;  // equal to created_at

  friend bool operator==(const SavedJob&, const SavedJob&) = default;
};

// The reply of the saved-jobs command: {"jobs": [...]}, newest first.
struct SavedJobList {
  std::vector<SavedJob> jobs;
};

// Compact JSON in declaration order; an absent optional is written as null.
json::Ordered to_json(const CollectedJob& job);
json::Ordered to_json(const SavedJob& job);
json::Ordered to_json(const SavedJobList& list);

// Creates the folder (mode 0700, with its parents), opens or creates the database
// file in it, configures the connection and brings the schema up to date. The
// failure is one of the five fixed texts above.
Result<sqlite::Connection> open_store(const std::filesystem::path& folder);

// Inserts one job and returns the stored row. No job (and nothing written) when the
// row was refused by a constraint, in practice because its identity is stored.
Result<std::optional<SavedJob>> insert_collected_job(sqlite::Connection& connection, const CollectedJob& job);
Result<SavedJob> read_collected_job(sqlite::Connection& connection, std::int64_t id);
// Every stored job, newest created_at first.
Result<std::vector<SavedJob>> list_collected_jobs(sqlite::Connection& connection);
// Opens the store in `folder`, lists its jobs and closes it again.
Result<std::vector<SavedJob>> list_saved_jobs(const std::filesystem::path& folder);
// The saved-jobs reply, json::dump(to_json(SavedJobList{list_collected_jobs(...)}))
// byte for byte, written straight from the rows as SQLite steps through them: a
// store of thousands of long descriptions is held once, as the reply, and never as
// a list of jobs. A row that does not map fails with kReadJobsError and no text.
Result<std::string> saved_job_list_json(sqlite::Connection& connection);
// Opens the store in `folder`, writes its saved-jobs reply and closes it again: the
// body of the saved-jobs command.
Result<std::string> saved_job_list_json(const std::filesystem::path& folder);

// For each of `urls` that a stored job has as its canonical URL (byte for byte), the
// newest such job: what a walk of every stored job newest first would find, reading
// at most one row per URL. Failure: kReadJobsError.
Result<std::unordered_map<std::string, SavedJob>> newest_jobs_by_url(sqlite::Connection& connection,
                                                                    const std::vector<std::string>& urls);

// The stored row that holds the identity `job` would clash with: the row with the
// same source and external id when the job has one, else the row without external
// id that has the same canonical URL (whatever its source, as the unique index
// has it). None when no row holds it. Failure: kReadJobsError.
Result<std::optional<SavedJob>> find_conflicting_job(sqlite::Connection& connection, const CollectedJob& job);

// The newest stored job that a search card of `source` names: with the card's
// external id, the row of that source with that external id (whatever its URL);
// without one, a row of that source whose canonical URL is `url` byte for byte
// (whatever its external id). None when no row does. Failure: kReadJobsError.
Result<std::optional<SavedJob>> find_stored_job_by_identity(sqlite::Connection& connection, std::string_view source,
                                                            const std::optional<std::string>& external_id,
                                                            std::string_view url);

// Turns one row of the job SELECTs (the 14 columns in table order) into a SavedJob;
// a NULL in a required column or a value of another storage class fails.
sqlite::SqlResult<SavedJob> map_saved_job_row(const sqlite::Statement& row);

// Records a migration version with the current time (versions 1 and 2).
sqlite::SqlStatus record_schema_version(sqlite::Connection& connection, std::int64_t version);

}  // namespace qob::store
