#include "pipelines/scan_concurrency.hpp"

#include <charconv>
#include <cstdint>
#include <cstdlib>

#include "platform/text.hpp"

namespace qob::pipelines {

Result<unsigned> scan_concurrency_from(std::optional<std::string_view> value) {
  constexpr unsigned kDefault = 3;
  if (!value || !text::is_valid_utf8(*value)) return kDefault;
  std::string_view digits = *value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // from_chars alone would accept a leading '-' and stop early; insist on digits only.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return fail(kScanConcurrencyError);
  }
  std::uint64_t parsed = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
  if (error != std::errc() || end != digits.data() + digits.size() || parsed < 1 || parsed > 16) {
    return fail(kScanConcurrencyError);
  }
  return static_cast<unsigned>(parsed);
}

Result<unsigned> scan_concurrency() {
  const char* value = std::getenv("QOB_SCAN_CONCURRENCY");
  return scan_concurrency_from(value ? std::optional<std::string_view>(value) : std::nullopt);
}

}  // namespace qob::pipelines
