#pragma once
// Rows of jobs, Profiles, scan operations and Reviews written straight into a store
// with plain SQL, so that tests of maintenance and clean-up set up exactly the data
// they judge without going through the code that normally writes it.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/sqlite.hpp"
#include "records/scan_records.hpp"
#include "records/scan_validation.hpp"
#include "store/content_identity.hpp"

namespace qob::store::testing {

// Runs one statement with its parameters bound in order (text or integer).
template <typename... Args>
void run_sql(sqlite::Connection& db, std::string_view sql, const Args&... args) {
  auto statement = db.prepare(sql);
  if (!statement) throw std::runtime_error(statement.error().message + " in: " + std::string(sql));
  int index = 0;
  bool bound = (... && static_cast<bool>(statement->bind(++index, args)));
  if (!bound) throw std::runtime_error("bind failed in: " + std::string(sql));
  if (auto ran = statement->run(); !ran) throw std::runtime_error(ran.error().message + " in: " + std::string(sql));
}

// A stored result that passes validation: the band agrees with the score. `marker`
// lands in the summary, so a test can look for the Review's bytes in the file;
// `padding` more bytes of list entries make it larger.
inline std::string review_result(int score, std::string_view marker = "", std::size_t padding = 0) {
  scan::ScanResult result;
  result.review.schema_version = 2;
  result.review.score = static_cast<std::uint8_t>(score);
  result.review.summary = "Summary " + std::string(marker);
  result.review.key_requirements = {"Requirement"};
  result.review.matches = {"Match"};
  while (padding > 0) {
    std::size_t size = padding < scan::kMaxListEntryBytes ? padding : scan::kMaxListEntryBytes;
    result.review.gaps.push_back(std::string(size, 'g'));
    padding -= size;
  }
  result.match_level = std::string(scan::match_band(static_cast<std::uint8_t>(score)));
  result.model = "model-1";
  return scan::serialize_scan_result(result);
}

inline void add_job(sqlite::Connection& db, std::int64_t id, std::string_view description = "A job.") {
  run_sql(db,
          "INSERT INTO collected_jobs VALUES (?1, 'seek', ?2, 'https://www.seek.com.au/job/' || ?2, 'Job ' || ?2, "
          "NULL, NULL, NULL, NULL, NULL, NULL, ?3, '2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z')",
          id, std::to_string(id), description);
}

// Evidence with its correct content hash.
inline void add_evidence(sqlite::Connection& db, std::int64_t id, std::string_view cv,
                         std::string_view supplemental = "") {
  run_sql(db, "INSERT INTO candidate_evidence(id, cv, supplemental, content_hash) VALUES (?1, ?2, ?3, ?4)", id, cv,
          supplemental, compute_content_hash(cv, supplemental));
}

inline void add_profile(sqlite::Connection& db, std::int64_t id, std::int64_t evidence_id, bool archived = false) {
  run_sql(db, "INSERT INTO job_scan_profiles(id, name, evidence_id, language, archived) VALUES (?1, 'P', ?2, 'en', ?3)",
          id, evidence_id, archived ? 1 : 0);
}

inline void add_operation(sqlite::Connection& db, std::string_view key, std::int64_t job_id, std::int64_t evidence_id,
                          std::string_view status) {
  run_sql(db, "INSERT INTO scan_operations(operation_key, job_id, evidence_id, request, status, created_at) "
              "VALUES (?1, ?2, ?3, '', ?4, unixepoch())",
          key, job_id, evidence_id, status);
}

// A Review with its complete operation "op-<id>".
inline void add_review(sqlite::Connection& db, std::int64_t id, std::int64_t job_id, std::int64_t evidence_id,
                       const std::string& result) {
  const std::string key = "op-" + std::to_string(id);
  add_operation(db, key, job_id, evidence_id, "complete");
  run_sql(db, "INSERT INTO job_reviews(id, job_id, evidence_id, operation_key, result) VALUES (?1, ?2, ?3, ?4, ?5)",
          id, job_id, evidence_id, key, result);
}

inline void protect(sqlite::Connection& db, std::int64_t job_id, bool is_protected) {
  run_sql(db, "INSERT OR REPLACE INTO job_protection(job_id, protected) VALUES (?1, ?2)", job_id,
          is_protected ? 1 : 0);
}

}  // namespace qob::store::testing
