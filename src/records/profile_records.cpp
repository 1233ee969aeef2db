/*
 * Reads the two Profile records, ProfileInput and ExpectedContext, from a value inside an already
 * parsed document. Each function opens a record with a fixed key list that refuses unknown keys.
 * It then reads every field by its position in that list and returns the first failure as it came,
 * with no field name added. Both pass the same document to deserialize_review_language for their
 * language field.
 */
#include "records/profile_records.hpp"

#include <array>

namespace qob::scan {

namespace {
// Key positions are the indices given to required below. Positions 0 to 2 fill name, cv and
// supplemental through the loop, and 3 is the language, so reordering the keys moves values
// between fields.
constexpr std::array<std::string_view, 4> kProfileInputKeys{"name", "cv", "supplemental", "language"};
constexpr std::array<std::string_view, 2> kExpectedContextKeys{"evidenceId", "language"};
}  // namespace

Result<ProfileInput> deserialize_profile_input(const json::Document& doc, const json::Value& value) {
  auto record = json::Record::open(doc, value, "ProfileInput", kProfileInputKeys, json::UnknownKeys::refuse);
  if (!record) return record.failure();
  ProfileInput input;
  std::string* texts[] = {&input.name, &input.cv, &input.supplemental};
  for (std::size_t i = 0; i < 3; ++i) {
    auto field = record->required(i);
    if (!field) return field.failure();
    auto text = json::read_string(**field);
    if (!text) return text.failure();
    *texts[i] = std::move(*text);
  }
  auto field = record->required(3);
  if (!field) return field.failure();
  auto language = deserialize_review_language(doc, **field);
  if (!language) return language.failure();
  input.language = *language;
  return input;
}

Result<ExpectedContext> deserialize_expected_context(const json::Document& doc, const json::Value& value) {
  auto record =
      json::Record::open(doc, value, "ExpectedContext", kExpectedContextKeys, json::UnknownKeys::refuse);
  if (!record) return record.failure();
  ExpectedContext context;
  auto id_field = record->required(0);
  if (!id_field) return id_field.failure();
  auto id = json::read_i64(**id_field);
  if (!id) return id.failure();
  context.evidence_id = *id;
  auto language_field = record->required(1);
  if (!language_field) return language_field.failure();
  auto language = deserialize_review_language(doc, **language_field);
  if (!language) return language.failure();
  context.language = *language;
  return context;
}

}  // namespace qob::scan
