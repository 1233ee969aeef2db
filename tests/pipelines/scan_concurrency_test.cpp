/*
 * Runs scan_concurrency_from over a table of raw values and checks each result. An unset value
 * gives the default of 3. A value is accepted only when the whole text is a decimal number from 1
 * to 16, with at most one leading plus and any leading zeros, and no spaces or trailing text.
 * Every refusal, overflow included, carries the same error text.
 */
#include "pipelines/scan_concurrency.hpp"

#include <gtest/gtest.h>

namespace qob::pipelines {
namespace {

TEST(ScanConcurrency, ReadsTheWholeValueStrictly) {
  struct Case {
    std::optional<std::string_view> value;
    unsigned expected;  // 0: refused
  };
  const Case cases[] = {
      {std::nullopt, 3}, {"1", 1},   {"16", 16}, {"+4", 4},  {"007", 7},  {"0", 0},  {"17", 0},
      {"-1", 0},         {"+", 0},   {"", 0},    {" 3", 0},  {"3 ", 0},   {"++3", 0}, {"3a", 0},
      {"99999999999999999999999", 0}, {"\xff", 3},  // not UTF-8: as if unset
  };
  for (const auto& c : cases) {
    auto result = scan_concurrency_from(c.value);
    std::string shown = c.value ? std::string(*c.value) : "<unset>";
    if (c.expected == 0) {
      ASSERT_FALSE(result.ok()) << shown;
      EXPECT_EQ(result.error(), "QOB_SCAN_CONCURRENCY must be an integer between 1 and 16") << shown;
    } else {
      ASSERT_TRUE(result.ok()) << shown;
      EXPECT_EQ(*result, c.expected) << shown;
    }
  }
}

}  // namespace
}  // namespace qob::pipelines
