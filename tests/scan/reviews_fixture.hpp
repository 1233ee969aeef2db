/*
 * Shared set-up for the Review and scan-operation tests, all run on one real store file.
 * ReviewsTest holds two connections to that file. db is opened the way the program opens the store
 * and is passed to the code under test; raw seeds rows with plain SQL and reads tables back
 * without going through that code. The seeding helpers insert positional VALUES, so they follow
 * each table's column order. snapshot gathers every row a scan operation call may write, and
 * at_a_steady_second reruns a timed scenario until the database clock holds still across it.
 */
#pragma once
// The Review and scan-operation stores on a real store file: the shared set-up of
// their tests.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "records/scan_validation.hpp"
#include "scan/saved_reviews.hpp"
#include "scan/scan_operations.hpp"
#include "store/content_identity.hpp"
#include "store/store_support.hpp"

namespace qob::scan::fixtures {

using namespace std::chrono_literals;
using store::testing::column;
using store::testing::exec_or_throw;
using store::testing::raw_connection;
using store::testing::rows;
using store::testing::TempFolder;
using Rows = std::vector<std::vector<std::string>>;

// match_level comes from match_band(score), so the result passes the check that ties level to
// score. Tests that want an invalid result override match_level afterwards.
inline ScanResult result_with(std::uint8_t score, std::string summary = "Fits well") {
  ScanResult result;
  result.prompt_version = "prompt-3";
  result.configured_model = "model-a";
  result.review.score = score;
  result.review.summary = std::move(summary);
  result.review.matches = {"SQL"};
  result.match_level = std::string(match_band(score));
  result.model = "model-a";
  return result;
}

// Wraps text in single quotes to form an SQL string literal for the seeding helpers.
inline std::string quoted(const std::string& text) { return "'" + text + "'"; }

class ReviewsTest : public ::testing::Test {
 protected:
  TempFolder temp;
  // Members initialise in declaration order: temp makes the folder, db creates the store in it,
  // and only then does raw open the database file.
  sqlite::Connection db = open();
  sqlite::Connection raw = raw_connection(temp.database());

  sqlite::Connection open() { return store::testing::open_store_or_throw(temp.path()); }

  // Stores the job through insert_collected_job and throws when that fails or gives back no job,
  // so a test cannot go on without its row.
  store::SavedJob job(const std::string& id, std::string description = "Build the data platform.") {
    store::CollectedJob collected;
    collected.source = "seek";
    collected.external_id = id;
    collected.canonical_url = "https://www.example.test/job/" + id;
    collected.title = "Engineer " + id;
    collected.description = std::move(description);
    auto stored = store::insert_collected_job(db, collected);
    if (!stored || !*stored) throw std::runtime_error("could not store a job");
    return **stored;
  }

  // Evidence rows straight into the table: what begin_or_resume_scan needs is an id
  // with its texts.
  SelectedProfile evidence(const std::string& cv, ReviewLanguage language = ReviewLanguage::en) {
    // The content hash is computed from the CV and the fixed supplemental text, so it equals what
    // the code under test derives for this evidence. The new row's id comes from
    // last_insert_rowid.
    exec_or_throw(raw, "INSERT INTO candidate_evidence(cv, supplemental, content_hash) VALUES (" + quoted(cv) +
                           ", 'extra', " + quoted(store::compute_content_hash(cv, "extra")) + ")");
    return {cv, "extra", raw.last_insert_rowid(), language};
  }

  // An operation row written directly, `age` seconds old.
  void operation(const std::string& key, std::int64_t job_id, std::int64_t evidence_id, const std::string& status,
                 const std::string& request = "", std::int64_t age = 60) {
    // Columns follow table order: key, job, evidence, request, status, created_at, JD hash and
    // language. created_at is unixepoch() minus age, so a negative age dates the row in the
    // future. The JD hash reads v1:jd- followed by the key.
    exec_or_throw(raw, "INSERT INTO scan_operations VALUES (" + quoted(key) + ", " + std::to_string(job_id) + ", " +
                           std::to_string(evidence_id) + ", " + quoted(request) + ", " + quoted(status) +
                           ", unixepoch() - " + std::to_string(age) + ", 'v1:jd-" + key + "', 'en')");
  }

  void review(std::int64_t id, std::int64_t job_id, std::int64_t evidence_id, const std::string& key,
              const std::string& result) {
    exec_or_throw(raw, "INSERT INTO job_reviews VALUES (" + std::to_string(id) + ", " + std::to_string(job_id) + ", " +
                           std::to_string(evidence_id) + ", " + quoted(key) + ", " + quoted(result) + ")");
  }

  Rows operations() { return rows(raw, "SELECT operation_key, status, request FROM scan_operations ORDER BY rowid"); }
  Rows reviews() {
    return rows(raw, "SELECT id, job_id, evidence_id, operation_key, result FROM job_reviews ORDER BY id");
  }
  // .at(0) throws if the sequence table has no row.
  std::string last_id() { return column(raw, "SELECT last_id FROM review_id_sequence").at(0); }
  // Everything a scan operation call may write.
  Rows snapshot() {
    Rows out = rows(raw, "SELECT * FROM scan_operations ORDER BY rowid");
    for (auto& row : reviews()) out.push_back(row);
    out.push_back({last_id()});
    return out;
  }
};

// Runs `scenario` until the database clock did not pass a second boundary while it
// ran, so that an age of 1,799 seconds is what the code under test saw.
template <typename Scenario>
void at_a_steady_second(sqlite::Connection& raw, Scenario scenario) {
  // Makes up to five tries, each comparing unixepoch() before and after the scenario. FAIL ends
  // the function once all five have crossed a boundary.
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto before = column(raw, "SELECT unixepoch()");
    scenario();
    if (column(raw, "SELECT unixepoch()") == before) return;
  }
  FAIL() << "the clock kept crossing second boundaries";
}

}  // namespace qob::scan::fixtures
