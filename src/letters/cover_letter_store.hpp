#pragma once
// The local record of every Cover Letter request and every letter received: one
// cover_letter_operations row per request, written pending before the request leaves
// and ended complete or failed, and one cover_letters row per completed operation.
// A request whose outcome is uncertain stays pending, with no time limit, until a
// recovery settles it under the same key; at most one request per job is pending.
//
// The operations that take a data folder open their own connection for the one call
// and close it on every path; the others work on the caller's connection.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "platform/sqlite.hpp"
#include "records/cover_letter_records.hpp"
#include "records/scan_error.hpp"

namespace qob::letters {

inline constexpr std::string_view kCoverLetterStoreError =
    "Could not read or save Cover Letters. Retry after pending work finishes.";
inline constexpr std::string_view kInvalidCoverLetterResult = "Invalid Cover Letter result.";
inline constexpr std::string_view kPendingLetterIdentityMissing = "Pending Cover Letter identity is missing.";
inline constexpr std::string_view kInvalidLetterResult = "Invalid letter result.";
inline constexpr std::string_view kSavedCoverLetterInvalid = "Saved Cover Letter is invalid.";

// Every SQLite failure of these operations; SQLite's own error is never shown.
inline Failure cover_letter_store_error() { return fail(std::string(kCoverLetterStoreError)); }

// Inserts the pending operation (committed on its own); a second pending operation
// for the job, a used key or an unknown job fails with SQLite's constraint error.
sqlite::SqlResult<int> insert_pending_cover_letter_operation(sqlite::Connection& connection,
                                                             std::string_view operation_key, std::int64_t job_id,
                                                             std::string_view candidate_hash, std::string_view request);

// The key of the job's pending operation, if it has one.
sqlite::SqlResult<std::optional<std::string>> find_pending_cover_letter_operation(sqlite::Connection& connection,
                                                                                  std::int64_t job_id);

// Whether the prepared existence query finds an operation of any status for the key.
sqlite::SqlResult<bool> cover_letter_operation_exists(sqlite::Statement& statement, std::string_view operation_key);

// Checks the letter (not opening the store when it fails), then stores it and
// completes the operation in one transaction. A key that already has a letter keeps
// it and succeeds; a failed operation turns complete.
Result<void> complete_cover_letter_operation(const std::filesystem::path& data_dir, std::string_view operation_key,
                                             const scan::CoverLetterResult& result);
// The transaction alone, on an open connection; the letter is not checked again.
Result<void> complete_cover_letter_operation(sqlite::Connection& connection, std::string_view operation_key,
                                             const scan::CoverLetterResult& result);

// The codes that end a letter request for good when the service says they are not
// retryable. Every other code may still have a letter behind it.
bool is_terminal_cover_letter_error(const scan::ScanError& error);

// Marks the operation failed when the error is terminal and not retryable; otherwise
// does nothing and does not open the store. An unknown key changes nothing.
Result<void> fail_cover_letter_operation(const std::filesystem::path& data_dir, std::string_view operation_key,
                                         const scan::ScanError& error);
// Marks the operation failed whatever the error: for the outcomes that prove the
// service never took the request.
Result<void> mark_cover_letter_operation_failed(const std::filesystem::path& data_dir,
                                                std::string_view operation_key);

// The job's letters, newest first, each with the job id asked for. A stored letter
// that does not read fails the whole list; the letters are not checked otherwise.
Result<std::vector<scan::SavedCoverLetter>> list_cover_letters(const std::filesystem::path& data_dir,
                                                               std::int64_t job_id);

// One row of the listing, its result not yet read.
struct CoverLetterRow {
  std::int64_t id = 0;
  std::string candidate_hash;
  std::string result;
};
sqlite::SqlResult<CoverLetterRow> map_cover_letter_row(const sqlite::Statement& row);
Result<scan::SavedCoverLetter> decode_saved_cover_letter(CoverLetterRow row, std::int64_t job_id);

}  // namespace qob::letters
