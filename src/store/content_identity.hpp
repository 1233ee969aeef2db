#pragma once
// The two text identities that tell, long after a Job Scan, whether a Review's
// inputs are still the ones the user has now, and the expand migrations that bring
// them (and the other additive schema steps) into an existing database file.
//
// Hash text: "v1:" and the 64 lower-case hex digits of a SHA-256 digest.
#include <string>
#include <string_view>

#include "platform/sqlite.hpp"

namespace qob::store {

// Names one Profile's candidate evidence: SHA-256 over the tag "qob-candidate-v1",
// then each text preceded by its byte length as an unsigned 64-bit big-endian
// integer, so that ("ab", "c") and ("a", "bc") differ. Texts are taken byte for byte.
std::string compute_content_hash(std::string_view cv, std::string_view supplemental);

// Names a job-description text: SHA-256 over its bytes alone.
std::string compute_jd_hash(std::string_view jd);

// The additive steps every open runs after the first schema transaction: content
// and scan-identity columns with their backfills (version 6), job protection
// (version 9), the scan-identity backfill with the 1,800-second clean-up of stale
// pending requests, and the Review id sequence (version 10). One transaction;
// nothing of it remains when a step fails.
sqlite::SqlStatus run_expand_migrations(sqlite::Connection& connection);

// Fills missing jd_hash and language of scan operations from their stored requests
// (a request that does not decode is skipped) and empties the request of pending
// operations created 1,800 seconds or more ago. Runs inside the expand transaction.
sqlite::SqlStatus backfill_scan_identity(sqlite::Connection& connection);

// Whether the file holds SQLite's AUTOINCREMENT counter table.
sqlite::SqlResult<bool> sqlite_sequence_exists(sqlite::Connection& connection);

}  // namespace qob::store
