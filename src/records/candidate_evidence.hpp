#pragma once
// Candidate evidence rows are shared by content and keep their id for as long as they
// exist. Evidence that no Profile refers to any more is scrubbed: its texts are
// erased, but its id and content hash stay, so that Reviews of older content remain
// identifiable and an edit back to that content finds the same id again.
//
// Here rather than beside the Profiles because the store's start-up contract runs
// the same scrub once.
#include <string_view>

#include "platform/sqlite.hpp"

namespace qob::scan {

// Scrubbed: cv '' and supplemental = the row's own content hash, which keeps
// UNIQUE(cv, supplemental) true among many scrubbed rows. Saves never write an empty
// cv, so an empty cv marks a scrubbed row; those are skipped.
inline constexpr std::string_view kScrubUnusedEvidenceSql =
    "UPDATE candidate_evidence SET cv='',supplemental=content_hash WHERE id NOT IN (SELECT evidence_id FROM "
    "job_scan_profiles) AND cv<>''";

// Scrubs every evidence row that no Profile (archived ones included) refers to.
sqlite::SqlStatus scrub_unused_evidence(sqlite::Connection& connection);

}  // namespace qob::scan
