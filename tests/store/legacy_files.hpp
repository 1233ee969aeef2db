/*
 * Builds SQLite files that record only older schema versions, so migration tests can start from a
 * known state without going through the store's own opening or migration code. Each function opens
 * a raw connection on the given path and runs SQL that creates the schema_migrations ledger with
 * its recorded versions and the tables of that schema. The functions share no state. Calling one
 * on a path whose file already holds these tables makes the script fail at its first CREATE TABLE,
 * since none uses IF NOT EXISTS.
 */
#pragma once
// Database files as earlier versions of the program left them, written with plain
// SQL so that they do not depend on the code under test.
#include <filesystem>

#include "store/store_support.hpp"

namespace qob::store::testing {

// Only version 1 recorded, from before the fallback index existed.
inline void write_version1_file(const std::filesystem::path& file) {
  auto db = raw_connection(file);
  // One script creates the ledger with only version 1 recorded, the jobs table, and the partial
  // unique index on (source, source_external_id). It adds one job that has an external id. Rows
  // with a NULL source_external_id fall under no unique index in this schema.
  exec_or_throw(db, R"sql(
    CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL);
    INSERT INTO schema_migrations VALUES (1, '2024-01-02 03:04:05');
    CREATE TABLE collected_jobs (id INTEGER PRIMARY KEY, source TEXT NOT NULL, source_external_id TEXT,
      canonical_url TEXT NOT NULL, title TEXT NOT NULL, company TEXT, location TEXT, employment_type TEXT,
      salary TEXT, posted_at TEXT, short_description TEXT, description TEXT NOT NULL,
      created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
    CREATE UNIQUE INDEX collected_jobs_source_external_id_unique ON collected_jobs(source, source_external_id)
      WHERE source_external_id IS NOT NULL;
    INSERT INTO collected_jobs VALUES (1, 'seek', '111', 'https://example.test/job/111', 'Old job', NULL, NULL,
      NULL, NULL, NULL, NULL, 'Old description', '2024-01-02T03:04:05.000Z', '2024-01-02T03:04:05.000Z');
  )sql");
}

// Versions 1, 2, 4 and 5 recorded: no content hash, no scan identity, no protection,
// no Review id sequence, no Cover Letter tables. `autoincrement_reviews` makes
// job_reviews keep SQLite's AUTOINCREMENT counter, as one earlier schema did.
inline void write_version5_file(const std::filesystem::path& file, bool autoincrement_reviews = false) {
  auto db = raw_connection(file);
  // Versions 3 and 6 to 10 are absent from the ledger, so a migration keyed on any of them counts
  // as not yet applied. Each singleton table gets its one row here (no selected Profile, consent
  // 1), because CHECK(singleton = 1) admits no second row. pending_scan_unique allows at most one
  // pending scan per (job, evidence) pair, while finished scans of a pair may be many.
  exec_or_throw(db, R"sql(
    CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL);
    INSERT INTO schema_migrations VALUES (1, '2024-01-02 03:04:05'), (2, '2024-01-02 03:04:05'),
      (4, '2024-02-02 03:04:05'), (5, '2024-03-02 03:04:05');
    CREATE TABLE collected_jobs (id INTEGER PRIMARY KEY, source TEXT NOT NULL, source_external_id TEXT,
      canonical_url TEXT NOT NULL, title TEXT NOT NULL, company TEXT, location TEXT, employment_type TEXT,
      salary TEXT, posted_at TEXT, short_description TEXT, description TEXT NOT NULL,
      created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
    CREATE UNIQUE INDEX collected_jobs_source_external_id_unique ON collected_jobs(source, source_external_id)
      WHERE source_external_id IS NOT NULL;
    CREATE UNIQUE INDEX collected_jobs_canonical_url_fallback_unique ON collected_jobs(canonical_url)
      WHERE source_external_id IS NULL;
    CREATE TABLE candidate_evidence (id INTEGER PRIMARY KEY, cv TEXT NOT NULL, supplemental TEXT NOT NULL,
      UNIQUE(cv, supplemental));
    CREATE TABLE job_scan_profiles (id INTEGER PRIMARY KEY, name TEXT NOT NULL,
      evidence_id INTEGER NOT NULL REFERENCES candidate_evidence(id),
      language TEXT NOT NULL CHECK(language IN ('en', 'zh-TW')),
      archived INTEGER NOT NULL DEFAULT 0 CHECK(archived IN (0, 1)));
    CREATE TABLE selected_job_scan_profile (singleton INTEGER PRIMARY KEY CHECK(singleton = 1),
      profile_id INTEGER REFERENCES job_scan_profiles(id));
    INSERT INTO selected_job_scan_profile VALUES (1, NULL);
    CREATE TABLE ai_transfer_consent(singleton INTEGER PRIMARY KEY CHECK(singleton = 1),
      consent INTEGER NOT NULL DEFAULT 0);
    INSERT INTO ai_transfer_consent VALUES (1, 1);
    CREATE TABLE scan_operations(operation_key TEXT PRIMARY KEY, job_id INTEGER NOT NULL REFERENCES collected_jobs(id),
      evidence_id INTEGER NOT NULL REFERENCES candidate_evidence(id), request TEXT NOT NULL, status TEXT NOT NULL,
      created_at INTEGER NOT NULL);
    CREATE UNIQUE INDEX pending_scan_unique ON scan_operations(job_id, evidence_id) WHERE status = 'pending';
  )sql");
  // With autoincrement_reviews, job_reviews uses AUTOINCREMENT and carries no REFERENCES clauses,
  // so SQLite also keeps a sqlite_sequence row for it. Without the flag, the table has foreign
  // keys to jobs, evidence and scan operations and no sequence. Neither variant inserts a Review.
  exec_or_throw(db, autoincrement_reviews
                        ? "CREATE TABLE job_reviews(id INTEGER PRIMARY KEY AUTOINCREMENT, job_id INTEGER NOT NULL, "
                          "evidence_id INTEGER NOT NULL, operation_key TEXT NOT NULL UNIQUE, result TEXT NOT NULL)"
                        : "CREATE TABLE job_reviews(id INTEGER PRIMARY KEY, job_id INTEGER NOT NULL REFERENCES "
                          "collected_jobs(id), evidence_id INTEGER NOT NULL REFERENCES candidate_evidence(id), "
                          "operation_key TEXT NOT NULL UNIQUE REFERENCES scan_operations(operation_key), result TEXT "
                          "NOT NULL)");
}

}  // namespace qob::store::testing
