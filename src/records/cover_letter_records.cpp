/*
 * Writes the Cover Letter records as JSON with a fixed key order, reads service answers back under
 * strict key rules, and checks letters and the Reviews they rest on. Each reader parses the text,
 * opens the root as a keyed record, then reads the required fields by index into its key array,
 * prefixing any read failure with the field's name. The grounding check walks evidence, then
 * conflicts, looking for each quote as a raw byte run in the job description and in the chosen
 * candidate text. The context check runs the scan-input rules, then the Review rules, the schema
 * version and grounding, and stops at the first failure.
 */
#include "records/cover_letter_records.hpp"

#include <string.h>

#include <array>
#include <limits>

#include "records/scan_validation.hpp"

namespace qob::scan {

namespace {

// The position of each key is the index that required() takes and the name used in failure texts,
// so reordering either array changes which field is read where.
constexpr std::array<std::string_view, 4> kLetterKeys{"text", "model", "configuredModel", "promptVersion"};
constexpr std::array<std::string_view, 2> kPolicyKeys{"model", "creditCost"};

// A byte-exact contiguous search; an empty quote occurs in every text.
bool occurs_in(std::string_view text, std::string_view quote) {
  // Answered here, so memmem is never called with an empty needle.
  if (quote.empty()) return true;
  return ::memmem(text.data(), text.size(), quote.data(), quote.size()) != nullptr;
}

bool grounded(const Evidence& item, const ScanInput& candidate) {
  if (!occurs_in(candidate.jd, item.jd_quote)) return false;
  // Any source other than exactly "cv", such as "CV" or "", selects the supplemental text.
  const std::string& quoted = item.candidate_source == "cv" ? candidate.cv : candidate.supplemental;
  return occurs_in(quoted, item.candidate_quote);
}

Result<std::int32_t> read_i32(const json::Value& value) {
  auto wide = json::read_i64(value);
  if (!wide) return wide.failure();
  // The range is checked before narrowing: 2147483648 fails with its value in the text, while
  // -2147483648 passes.
  if (*wide < std::numeric_limits<std::int32_t>::min() || *wide > std::numeric_limits<std::int32_t>::max()) {
    return fail("invalid value: integer `" + std::to_string(*wide) + "`, expected i32");
  }
  return static_cast<std::int32_t>(*wide);
}

}  // namespace

json::Ordered to_json(const ReviewPair& pair) {
  json::Ordered out = json::Ordered::object();
  out["candidate"] = to_json(pair.candidate);
  out["review"] = to_json(pair.review);
  return out;
}

json::Ordered to_json(const CoverLetterResult& result) {
  json::Ordered out = json::Ordered::object();
  out["text"] = result.text;
  out["model"] = result.model;
  out["configuredModel"] = result.configured_model;
  out["promptVersion"] = result.prompt_version;
  return out;
}

json::Ordered to_json(const CoverLetterPolicy& policy) {
  json::Ordered out = json::Ordered::object();
  out["model"] = policy.model;
  out["creditCost"] = policy.credit_cost;
  return out;
}

json::Ordered to_json(const SavedCoverLetter& letter) {
  json::Ordered out = json::Ordered::object();
  out["id"] = letter.id;
  out["jobId"] = letter.job_id;
  out["candidateHash"] = letter.candidate_hash;
  out["result"] = to_json(letter.result);
  return out;
}

json::Ordered to_json(const std::vector<SavedCoverLetter>& letters) {
  json::Ordered out = json::Ordered::array();
  for (const auto& letter : letters) out.push_back(to_json(letter));
  return out;
}

std::optional<std::string> serialize_review_pair(const ReviewPair& pair) { return dump_exact(to_json(pair)); }

std::optional<std::string> serialize_cover_letter_result(const CoverLetterResult& result) {
  return dump_exact(to_json(result));
}

Result<CoverLetterResult> deserialize_cover_letter_result(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return doc.failure();
  // With refuse, one unexpected key fails the whole letter instead of being ignored.
  auto record = json::Record::open(*doc, doc->root(), "CoverLetterResult", kLetterKeys, json::UnknownKeys::refuse);
  if (!record) return record.failure();
  CoverLetterResult result;
  // These pointers line up with kLetterKeys by index; a mismatch would silently store a field in
  // the wrong member.
  std::string* targets[] = {&result.text, &result.model, &result.configured_model, &result.prompt_version};
  for (std::size_t i = 0; i < kLetterKeys.size(); ++i) {
    auto value = record->required(i);
    if (!value) return value.failure();
    auto read = json::read_string(**value);
    // The field name goes in front, so the failure says which of the four strings was wrong.
    if (!read) return fail("field `" + std::string(kLetterKeys[i]) + "`: " + read.error());
    *targets[i] = std::move(*read);
  }
  return result;
}

Result<std::optional<CoverLetterPolicy>> deserialize_cover_letter_policy(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return doc.failure();
  // Null is tested before the record is opened, so it yields an empty optional and never meets the
  // key rules.
  if (doc->root().is_null()) return std::optional<CoverLetterPolicy>();
  auto record = json::Record::open(*doc, doc->root(), "CoverLetterPolicy", kPolicyKeys, json::UnknownKeys::skip);
  if (!record) return record.failure();
  auto model_value = record->required(0);
  if (!model_value) return model_value.failure();
  auto model = json::read_string(**model_value);
  if (!model) return fail("field `model`: " + model.error());
  auto cost_value = record->required(1);
  if (!cost_value) return cost_value.failure();
  // Through read_i32, so 3000000000 fails although it is a valid 64-bit integer.
  auto cost = read_i32(**cost_value);
  if (!cost) return fail("field `creditCost`: " + cost.error());
  return std::optional<CoverLetterPolicy>(CoverLetterPolicy{std::move(*model), *cost});
}

std::optional<ScanError> find_cover_letter_result_error(const CoverLetterResult& result) {
  // Every failure gives the same invalid_output without naming the field; the prompt version must
  // match byte for byte, so a trailing space fails.
  const bool passes = filled_within(result.text, kMaxLetterTextBytes) && filled_within(result.model, kMaxModelBytes) &&
                      filled_within(result.configured_model, kMaxModelBytes) &&
                      result.prompt_version == kLetterPromptVersion;
  if (!passes) return invalid_output();
  return std::nullopt;
}

std::optional<ScanError> find_letter_context_error(const ReviewPair& pair) {
  // Input errors come first, so a bad candidate reports invalid_input even when the Review is also
  // bad.
  if (auto refused = find_scan_input_error(pair.candidate)) return refused;
  return find_grounded_review_error(pair.review, pair.candidate);
}

std::optional<ScanError> find_grounded_review_error(const JobReview& review, const ScanInput& candidate) {
  if (auto refused = find_job_review_error(review)) return refused;
  // Checked after find_job_review_error, so that function's own error wins; any version other than
  // 2 gives invalid_output.
  if (review.schema_version != 2) return invalid_output();
  if (!check_quote_grounding(review.evidence, review.constraint_conflicts, candidate)) return invalid_output();
  return std::nullopt;
}

bool check_quote_grounding(const std::vector<Evidence>& evidence, const std::vector<Evidence>& constraint_conflicts,
                           const ScanInput& candidate) {
  // One loop covers both lists through pointers, evidence first; when both lists are empty, the
  // result is true.
  for (const auto* list : {&evidence, &constraint_conflicts}) {
    for (const auto& item : *list) {
      if (!grounded(item, candidate)) return false;
    }
  }
  return true;
}

}  // namespace qob::scan
