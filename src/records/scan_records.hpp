#pragma once
// What a Job Scan sends (ScanInput) and receives (ScanResult with its JobReview and
// quoted Evidence), each with one JSON writer used for every channel (service,
// database, page) and strict readers: unknown, repeated or missing keys fail, as do
// values of the wrong type. A record may also be read from an array of its values in
// key order. The readers judge no limits; the payload checks do.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "records/review_language.hpp"

namespace qob::scan {

struct ScanInput {
  std::string cv;
  std::string supplemental;
  std::string jd;
  ReviewLanguage language = ReviewLanguage::en;

  friend bool operator==(const ScanInput&, const ScanInput&) = default;
};

struct Evidence {
  std::string claim;
  std::string jd_quote;
  std::string candidate_quote;
  std::string candidate_source;  // "cv" or "supplemental" once checked

  friend bool operator==(const Evidence&, const Evidence&) = default;
};

struct JobReview {
  std::uint8_t schema_version = 1;
  std::vector<Evidence> evidence;
  std::vector<Evidence> constraint_conflicts;
  std::uint8_t score = 0;
  std::string summary;
  std::vector<std::string> key_requirements;
  std::vector<std::string> matches;
  std::vector<std::string> gaps;
  std::vector<std::string> unknowns;

  friend bool operator==(const JobReview&, const JobReview&) = default;
};

struct ScanResult {
  std::optional<std::string> prompt_version;
  std::optional<std::string> configured_model;
  JobReview review;
  std::string match_level;
  std::string model;

  friend bool operator==(const ScanResult&, const ScanResult&) = default;
};

// Writers: the JSON value (for embedding in a larger reply or request) and its
// compact text, which is also what the database stores.
json::Ordered to_json(const ScanInput& input);
json::Ordered to_json(const Evidence& evidence);
json::Ordered to_json(const JobReview& review);
json::Ordered to_json(const ScanResult& result);
std::string serialize_scan_input(const ScanInput& input);
std::string serialize_scan_result(const ScanResult& result);
// The compact text of any record's JSON, or none when a text in it is not UTF-8: such
// a text cannot be written as JSON without changing it, so a record that holds one does
// not serialise, and what is stored is always what is (or was) sent.
std::optional<std::string> dump_exact(const json::Ordered& value);

// Readers of one JSON text: exactly one value, optionally surrounded by white space.
Result<ScanInput> deserialize_scan_input(std::string_view text);
Result<ScanResult> deserialize_scan_result(std::string_view text);
// The raw bytes of a service response; every string in them must be valid UTF-8.
Result<ScanResult> deserialize_scan_result_body(std::string_view bytes);

// Readers of a value inside an already parsed document (repeated keys are only
// visible through the document).
Result<ScanInput> read_scan_input(const json::Document& doc, const json::Value& value);
Result<Evidence> read_evidence(const json::Document& doc, const json::Value& value);
Result<JobReview> read_job_review(const json::Document& doc, const json::Value& value);
Result<ScanResult> read_scan_result(const json::Document& doc, const json::Value& value);

}  // namespace qob::scan
