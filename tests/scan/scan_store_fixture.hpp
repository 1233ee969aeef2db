#pragma once
// A real store file for the Job Scan, Review status and recovery tests: jobs,
// evidence, Profiles, operations and Reviews written with plain SQL (a legacy row or
// an aged one is set up exactly as it would be found), and a scriptable service.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "records/scan_records.hpp"
#include "records/scan_validation.hpp"
#include "scan/scan_operations.hpp"
#include "store/content_identity.hpp"
#include "store/didaviz_store.hpp"
#include "store/review_fixtures.hpp"
#include "store/store_support.hpp"
#include "support/api_test_support.hpp"
#include "support/fake_http_server.hpp"

namespace qob::scan::testing {

using store::testing::column;
using store::testing::exec_or_throw;
using store::testing::rows;
using store::testing::run_sql;
using Rows = std::vector<std::vector<std::string>>;

// A result that passes its checks, with the metadata a comparison reads.
inline ScanResult scan_result(int score, std::optional<std::string> configured_model = "model-1",
                              std::string model = "model-1", std::optional<std::string> prompt_version = "prompt-1") {
  ScanResult result;
  result.prompt_version = std::move(prompt_version);
  result.configured_model = std::move(configured_model);
  result.review.schema_version = 2;
  result.review.score = static_cast<std::uint8_t>(score);
  result.review.summary = "Summary of " + std::to_string(score);
  result.review.matches = {"SQL"};
  result.match_level = std::string(match_band(static_cast<std::uint8_t>(score)));
  result.model = std::move(model);
  return result;
}

inline ::qob::testing::ScriptedResponse result_answer(const ScanResult& result) {
  return ::qob::testing::ScriptedResponse::json(200, serialize_scan_result(result));
}

// The credit balance as the service reports it.
inline ::qob::testing::ScriptedResponse balance_answer(int remaining) {
  return ::qob::testing::ScriptedResponse::json(200, R"({"remaining":)" + std::to_string(remaining) + R"(,"reserved":0})");
}

inline ::qob::testing::ScriptedResponse error_answer(int status, const std::string& code, bool retryable) {
  return ::qob::testing::ScriptedResponse::json(
      status, R"({"code":")" + code + R"(","retryable":)" + (retryable ? "true" : "false") + "}");
}

class ScanStore {
 public:
  ScanStore() {
    // The schema comes from the code under test; everything else from plain SQL.
    if (auto opened = store::open_store(temp_.path()); !opened) throw std::runtime_error(opened.error());
  }

  const std::filesystem::path& folder() const { return temp_.path(); }
  sqlite::Connection& raw() { return raw_; }

  void job(std::int64_t id, std::string_view description = "Build the data platform.") {
    store::testing::add_job(raw_, id, description);
  }
  void change_description(std::int64_t id, std::string_view description) {
    run_sql(raw_, "UPDATE collected_jobs SET description = ?2 WHERE id = ?1", id, description);
  }
  // Evidence `id` with its Profile `id`, in `language`.
  SelectedProfile profile(std::int64_t id, std::string_view language = "en") {
    const std::string cv = "CV " + std::to_string(id);
    store::testing::add_evidence(raw_, id, cv, "notes");
    run_sql(raw_,
            "INSERT INTO job_scan_profiles(id, name, evidence_id, language, archived) VALUES (?1, 'P', ?1, ?2, 0)", id,
            language);
    return {cv, "notes", id, language == "en" ? ReviewLanguage::en : ReviewLanguage::zh_tw};
  }
  void select(std::int64_t profile_id) {
    run_sql(raw_, "UPDATE selected_job_scan_profile SET profile_id = ?1 WHERE singleton = 1", profile_id);
  }
  void consent() { exec_or_throw(raw_, "UPDATE ai_transfer_consent SET consent = 1"); }

  // An operation `age` seconds old; NULL identity columns when not given (a row from
  // before they existed).
  void operation(const std::string& key, std::int64_t job_id, std::int64_t evidence_id, const std::string& status,
                 const std::string& request = "", std::int64_t age = 60,
                 const std::optional<std::string>& jd_hash = std::nullopt,
                 const std::optional<std::string>& language = std::nullopt) {
    auto statement = raw_.prepare(
        "INSERT INTO scan_operations(operation_key, job_id, evidence_id, request, status, created_at, jd_hash, "
        "language) VALUES (?1, ?2, ?3, ?4, ?5, unixepoch() - ?6, ?7, ?8)");
    if (!statement ||
        !sqlite::bind_all(*statement, key, job_id, evidence_id, request, status, age, jd_hash, language) ||
        !statement->run()) {
      throw std::runtime_error("could not insert the operation " + key);
    }
  }
  // A pending operation with the request a new Job Scan of the pair would record.
  std::string pending(const std::string& key, std::int64_t job_id, const SelectedProfile& evidence,
                      std::string_view description, std::int64_t age = 60) {
    const std::string request =
        serialize_scan_input({evidence.cv, evidence.supplemental, std::string(description), evidence.language});
    operation(key, job_id, evidence.evidence_id, "pending", request, age, store::compute_jd_hash(description),
              std::string(to_text(evidence.language)));
    return request;
  }
  void review(std::int64_t id, std::int64_t job_id, std::int64_t evidence_id, const std::string& key,
              const ScanResult& result) {
    run_sql(raw_, "INSERT INTO job_reviews(id, job_id, evidence_id, operation_key, result) VALUES (?1, ?2, ?3, ?4, ?5)",
            id, job_id, evidence_id, key, serialize_scan_result(result));
  }
  // A complete operation with its Review, carrying the comparison metadata given.
  void reviewed(std::int64_t review_id, std::int64_t job_id, std::int64_t evidence_id, const ScanResult& result,
                const std::optional<std::string>& jd_hash, const std::optional<std::string>& language) {
    const std::string key = "op-" + std::to_string(review_id);
    operation(key, job_id, evidence_id, "complete", "", 60, jd_hash, language);
    review(review_id, job_id, evidence_id, key, result);
  }

  Rows operations() {
    return rows(raw_, "SELECT operation_key, status, request<>'' FROM scan_operations ORDER BY rowid");
  }
  Rows reviews() { return rows(raw_, "SELECT id, job_id, evidence_id, operation_key FROM job_reviews ORDER BY id"); }
  std::string status_of(const std::string& key) {
    auto found = rows(raw_, "SELECT status FROM scan_operations WHERE operation_key = '" + key + "'");
    return found.empty() ? "none" : found.at(0).at(0);
  }

 private:
  store::testing::TempFolder temp_;
  sqlite::Connection raw_ = store::testing::raw_connection(temp_.database());
};

}  // namespace qob::scan::testing
