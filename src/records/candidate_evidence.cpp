/*
 * Prepares and runs the evidence scrub statement, returning a preparation failure or the run's
 * status.
 */
#include "records/candidate_evidence.hpp"

namespace qob::scan {

sqlite::SqlStatus scrub_unused_evidence(sqlite::Connection& connection) {
  auto scrub = connection.prepare(kScrubUnusedEvidenceSql);
  if (!scrub) return scrub.error();
  return scrub->run();
}

}  // namespace qob::scan
