#pragma once
// The user's one-time confirmation that the CV, the supplemental text and the job
// description go to the scan service for AI analysis. Once given it stays given.
// Every path that sends candidate texts reads it first and refuses to start
// without it.
#include "platform/result.hpp"
#include "platform/sqlite.hpp"

namespace qob::scan {

// True once given. A failure (the row missing included) is the Reviews store text,
// never "not given": the caller stops with the text.
Result<bool> read_ai_transfer_consent(sqlite::Connection& connection);
// Granting again changes nothing and succeeds.
Result<void> grant_ai_transfer_consent(sqlite::Connection& connection);

}  // namespace qob::scan
