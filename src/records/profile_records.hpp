#pragma once
// The Profile fields a user saves, and the Profile identity and language a command
// expects to be selected. Read as an object with exactly their keys or as an array
// of their values in field order.
#include <cstdint>
#include <string>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "records/review_language.hpp"

namespace qob::scan {

struct ProfileInput {
  std::string name;
  std::string cv;
  std::string supplemental;
  ReviewLanguage language = ReviewLanguage::en;
};

struct ExpectedContext {
  std::int64_t evidence_id = 0;
  ReviewLanguage language = ReviewLanguage::en;
};

// Nothing is trimmed or measured here; the Profile operations judge the values.
Result<ProfileInput> deserialize_profile_input(const json::Document& doc, const json::Value& value);
Result<ExpectedContext> deserialize_expected_context(const json::Document& doc, const json::Value& value);

}  // namespace qob::scan
