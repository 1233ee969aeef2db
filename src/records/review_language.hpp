#pragma once
// The Review language of a Profile, a scan and a letter.
#include <string_view>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace qob::scan {

enum class ReviewLanguage { en, zh_tw };

std::string_view to_text(ReviewLanguage language);

// "en" or "zh-TW" exactly, or the one-entry map form {"zh-TW": null}; `doc` holds `value`.
Result<ReviewLanguage> deserialize_review_language(const json::Document& doc, const json::Value& value);

}  // namespace qob::scan
