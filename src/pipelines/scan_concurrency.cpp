/*
 * Turns the QOB_SCAN_CONCURRENCY text into a count. Unset or non-UTF-8 text gives 3; otherwise it
 * is parsed as a decimal that may carry a leading plus. For example, "+4" gives 4, while "0" or
 * "abc" give the error.
 */
#include "pipelines/scan_concurrency.hpp"

#include <cstdlib>

#include "platform/text.hpp"

namespace qob::pipelines {

Result<unsigned> scan_concurrency_from(std::optional<std::string_view> value) {
  constexpr unsigned kDefault = 3;
  if (!value || !text::is_valid_utf8(*value)) return kDefault;
  auto parsed = text::parse_decimal(*value, 16, text::LeadingPlus::allowed);
  if (!parsed || *parsed < 1) return fail(kScanConcurrencyError);
  return static_cast<unsigned>(*parsed);
}

Result<unsigned> scan_concurrency() {
  const char* value = std::getenv("QOB_SCAN_CONCURRENCY");
  return scan_concurrency_from(value ? std::optional<std::string_view>(value) : std::nullopt);
}

}  // namespace qob::pipelines
