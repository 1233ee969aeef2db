/*
 * Writes the Job Scan records to JSON and reads them back strictly. Each writer sets its keys in
 * the same order as the key list its reader opens, and the text forms are the dump of those same
 * values. Each reader opens a record with unknown keys refused and reads each field by its index
 * in the key list. It stops at the first failure, and the local required helper adds the field
 * name to the message. read_scan_result nests read_job_review, which nests read_evidence_list and
 * read_evidence, all with the same document, so repeated keys are caught at every depth.
 */
#include "records/scan_records.hpp"

#include <array>

namespace qob::scan {

namespace {

// Key order is the field index the readers use, and the value order when a record arrives as an
// array.
constexpr std::array<std::string_view, 4> kScanInputKeys{"cv", "supplemental", "jd", "language"};
constexpr std::array<std::string_view, 4> kEvidenceKeys{"claim", "jdQuote", "candidateQuote", "candidateSource"};
// Indices 0 to 2 are optional in read_job_review and 3 to 8 are required. Indices 5 to 8 are read
// in a loop by position, so the four string lists must stay last and in this order.
constexpr std::array<std::string_view, 9> kJobReviewKeys{
    "schemaVersion", "evidence", "constraintConflicts", "score", "summary",
    "keyRequirements", "matches", "gaps", "unknowns"};
// Indices 0 and 1 may be absent or null. Indices 2 to 4 are required.
constexpr std::array<std::string_view, 5> kScanResultKeys{"promptVersion", "configuredModel", "review",
                                                          "matchLevel", "model"};

// An empty vector still gives an empty JSON array, so the key is present in the output.
json::Ordered string_list(const std::vector<std::string>& items) {
  json::Ordered out = json::Ordered::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

json::Ordered evidence_list(const std::vector<Evidence>& items) {
  json::Ordered out = json::Ordered::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

// Reads a required field through `reader`, naming the field in the failure.
template <typename Reader>
auto required(const json::Record& record, std::size_t index, std::string_view key, Reader reader)
    -> decltype(reader(std::declval<const json::Value&>())) {
  // A missing field returns record.required's own failure without the prefix; only a failure of
  // the reader gets the "field `key`: " prefix. The return type is the reader's own Result, so a
  // success passes through untouched.
  auto value = record.required(index);
  if (!value) return value.failure();
  auto read = reader(**value);
  if (!read) return fail("field `" + std::string(key) + "`: " + read.error());
  return read;
}

Result<std::vector<Evidence>> read_evidence_list(const json::Document& doc, const json::Value& value) {
  // Only an array counts as a list here; any other JSON type, null included, fails with the type
  // error.
  if (!value.is_array()) return fail(json::invalid_type(value, "a sequence"));
  std::vector<Evidence> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    auto evidence = read_evidence(doc, item);
    // The first bad item ends the whole list, and its error does not say which item it was.
    if (!evidence) return evidence.failure();
    out.push_back(std::move(*evidence));
  }
  return out;
}

Result<std::optional<std::string>> read_optional_string(const json::Value& value) {
  // JSON null gives an empty optional, while any string, even an empty one, gives a present value.
  if (value.is_null()) return std::optional<std::string>();
  auto text = json::read_string(value);
  if (!text) return text.failure();
  return std::optional<std::string>(std::move(*text));
}

}  // namespace

// ---- Writers ----

json::Ordered to_json(const ScanInput& input) {
  json::Ordered out = json::Ordered::object();
  out["cv"] = input.cv;
  out["supplemental"] = input.supplemental;
  out["jd"] = input.jd;
  // The language is written as its tag, the same text deserialize_review_language accepts back.
  out["language"] = std::string(to_text(input.language));
  return out;
}

json::Ordered to_json(const Evidence& evidence) {
  json::Ordered out = json::Ordered::object();
  out["claim"] = evidence.claim;
  out["jdQuote"] = evidence.jd_quote;
  out["candidateQuote"] = evidence.candidate_quote;
  out["candidateSource"] = evidence.candidate_source;
  return out;
}

json::Ordered to_json(const JobReview& review) {
  json::Ordered out = json::Ordered::object();
  // All nine keys are always written, empty lists included, so every key read_job_review knows is
  // present on reading.
  out["schemaVersion"] = review.schema_version;
  out["evidence"] = evidence_list(review.evidence);
  out["constraintConflicts"] = evidence_list(review.constraint_conflicts);
  out["score"] = review.score;
  out["summary"] = review.summary;
  out["keyRequirements"] = string_list(review.key_requirements);
  out["matches"] = string_list(review.matches);
  out["gaps"] = string_list(review.gaps);
  out["unknowns"] = string_list(review.unknowns);
  return out;
}

json::Ordered to_json(const ScanResult& result) {
  json::Ordered out = json::Ordered::object();
  // read_scan_result reads both null and an absent key as none for these two fields.
  out["promptVersion"] = json::or_null(result.prompt_version);
  out["configuredModel"] = json::or_null(result.configured_model);
  out["review"] = to_json(result.review);
  out["matchLevel"] = result.match_level;
  out["model"] = result.model;
  return out;
}

// The stored and sent text is the dump of the same value the embedding writers return.
std::string serialize_scan_input(const ScanInput& input) { return json::dump(to_json(input)); }

std::string serialize_scan_result(const ScanResult& result) { return json::dump(to_json(result)); }

std::optional<std::string> dump_exact(const json::Ordered& value) {
  try {
    // An indent of -1 gives compact text, and false keeps non-ASCII characters as raw UTF-8. The
    // strict handler throws on an invalid UTF-8 string, and the catch below turns that into none.
    return value.dump(-1, ' ', false, json::Ordered::error_handler_t::strict);
  } catch (const json::Ordered::exception&) {
    return std::nullopt;
  }
}

// ---- Readers ----

Result<ScanInput> read_scan_input(const json::Document& doc, const json::Value& value) {
  auto record = json::Record::open(doc, value, "ScanInput", kScanInputKeys, json::UnknownKeys::refuse);
  if (!record) return record.failure();
  ScanInput input;
  auto cv = required(*record, 0, "cv", json::read_string);
  if (!cv) return cv.failure();
  auto supplemental = required(*record, 1, "supplemental", json::read_string);
  if (!supplemental) return supplemental.failure();
  auto jd = required(*record, 2, "jd", json::read_string);
  if (!jd) return jd.failure();
  // The language reader needs the document, so a lambda binds doc to give the one-argument shape
  // that required calls.
  auto language = required(*record, 3, "language",
                           [&doc](const json::Value& v) { return deserialize_review_language(doc, v); });
  if (!language) return language.failure();
  // All four fields are read before any is moved, so an input is filled only once every field has
  // passed.
  input.cv = std::move(*cv);
  input.supplemental = std::move(*supplemental);
  input.jd = std::move(*jd);
  input.language = *language;
  return input;
}

Result<Evidence> read_evidence(const json::Document& doc, const json::Value& value) {
  auto record = json::Record::open(doc, value, "Evidence", kEvidenceKeys, json::UnknownKeys::refuse);
  if (!record) return record.failure();
  Evidence evidence;
  std::string* targets[] = {&evidence.claim, &evidence.jd_quote, &evidence.candidate_quote,
                            &evidence.candidate_source};
  // The same index selects the key name and the target, so targets must list the fields in
  // kEvidenceKeys order.
  for (std::size_t i = 0; i < kEvidenceKeys.size(); ++i) {
    auto text = required(*record, i, kEvidenceKeys[i], json::read_string);
    if (!text) return text.failure();
    *targets[i] = std::move(*text);
  }
  return evidence;
}

Result<JobReview> read_job_review(const json::Document& doc, const json::Value& value) {
  auto record = json::Record::open(doc, value, "JobReview", kJobReviewKeys, json::UnknownKeys::refuse);
  if (!record) return record.failure();
  JobReview review;

  // schemaVersion is optional, and when it is absent the default of 1 stays. When present it is
  // read into the byte field, and versions other than 1 and 2 are refused only later, by
  // find_job_review_error.
  if (const auto* version = record->field(0)) {
    auto read = json::read_u8(*version);
    if (!read) return fail("field `schemaVersion`: " + read.error());
    review.schema_version = *read;
  }
  // Shared by the two evidence lists. An absent key leaves the vector empty, a present one must
  // read as a full list, and a failure is prefixed with kJobReviewKeys[index].
  auto evidence_list_field = [&](std::size_t index, std::vector<Evidence>& target) -> Result<void> {
    const auto* field = record->field(index);
    if (field == nullptr) return {};  // absent reads as an empty list
    auto read = read_evidence_list(doc, *field);
    if (!read) return fail("field `" + std::string(kJobReviewKeys[index]) + "`: " + read.error());
    target = std::move(*read);
    return {};
  };
  if (auto read = evidence_list_field(1, review.evidence); !read) return read.failure();
  if (auto read = evidence_list_field(2, review.constraint_conflicts); !read) return read.failure();

  // score is required here, but its upper limit of 100 is judged by the validation, not by this
  // reader.
  auto score = required(*record, 3, "score", json::read_u8);
  if (!score) return score.failure();
  review.score = *score;
  auto summary = required(*record, 4, "summary", json::read_string);
  if (!summary) return summary.failure();
  review.summary = std::move(*summary);

  // Indices 5 to 8 of kJobReviewKeys match these four lists in this order.
  std::vector<std::string>* lists[] = {&review.key_requirements, &review.matches, &review.gaps, &review.unknowns};
  for (std::size_t i = 0; i < 4; ++i) {
    auto list = required(*record, 5 + i, kJobReviewKeys[5 + i], json::read_string_list);
    if (!list) return list.failure();
    *lists[i] = std::move(*list);
  }
  return review;
}

Result<ScanResult> read_scan_result(const json::Document& doc, const json::Value& value) {
  auto record = json::Record::open(doc, value, "ScanResult", kScanResultKeys, json::UnknownKeys::refuse);
  if (!record) return record.failure();
  ScanResult result;
  // Keys 0 and 1 are optional and nullable. The conditional below stores index 0 in prompt_version
  // and index 1 in configured_model.
  for (std::size_t i = 0; i < 2; ++i) {
    const auto* field = record->field(i);
    if (field == nullptr) continue;  // absent reads as none
    auto text = read_optional_string(*field);
    if (!text) return fail("field `" + std::string(kScanResultKeys[i]) + "`: " + text.error());
    (i == 0 ? result.prompt_version : result.configured_model) = std::move(*text);
  }
  auto review_field = record->required(2);
  if (!review_field) return review_field.failure();
  auto review = read_job_review(doc, **review_field);
  // A review failure gets its own prefix on top of any inner one, e.g. "field `review`: field
  // `score`: " followed by the reader's message.
  if (!review) return fail("field `review`: " + review.error());
  result.review = std::move(*review);
  auto match_level = required(*record, 3, "matchLevel", json::read_string);
  if (!match_level) return match_level.failure();
  result.match_level = std::move(*match_level);
  auto model = required(*record, 4, "model", json::read_string);
  if (!model) return model.failure();
  result.model = std::move(*model);
  return result;
}

Result<ScanInput> deserialize_scan_input(std::string_view text) {
  // A text that does not parse as exactly one JSON value fails here, before any record is opened.
  auto doc = json::parse(text);
  if (!doc) return doc.failure();
  return read_scan_input(*doc, doc->root());
}

Result<ScanResult> deserialize_scan_result(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return doc.failure();
  return read_scan_result(*doc, doc->root());
}

Result<ScanResult> deserialize_scan_result_body(std::string_view bytes) {
  // The parser already refuses a string that is not valid UTF-8, and bytes outside
  // strings can only be JSON's own ASCII grammar, so the text reader serves.
  return deserialize_scan_result(bytes);
}

}  // namespace qob::scan
