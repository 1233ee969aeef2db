/*
 * Maps ReviewLanguage to its tag and back, using the enum value as the index into kTags.
 */
#include "records/review_language.hpp"

#include <array>

namespace qob::scan {

namespace {
constexpr std::array<std::string_view, 2> kTags{"en", "zh-TW"};
}

std::string_view to_text(ReviewLanguage language) { return kTags[static_cast<std::size_t>(language)]; }

Result<ReviewLanguage> deserialize_review_language(const json::Document& doc, const json::Value& value) {
  auto tag = json::read_variant(doc, value, kTags);
  if (!tag) return tag.failure();
  // read_variant yields only one of kTags, so anything other than the first tag is zh_tw.
  return *tag == kTags[0] ? ReviewLanguage::en : ReviewLanguage::zh_tw;
}

}  // namespace qob::scan
