#include "records/cover_letter_records.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "letters/letter_fixtures.hpp"
#include "platform/json.hpp"

namespace qob::scan {
namespace {

using letters::testing::evidence;
using letters::testing::grounded_pair;
using letters::testing::letter;

// ---- find_letter_context_error ----

struct ContextCase {
  const char* name;
  std::function<void(ReviewPair&)> change;
  std::optional<ScanError> expected;
};
void PrintTo(const ContextCase& c, std::ostream* os) { *os << c.name; }

class LetterContext : public ::testing::TestWithParam<ContextCase> {};

TEST_P(LetterContext, RefusesExactlyWhatIsNotGroundedByteForByte) {
  ReviewPair pair = grounded_pair();
  GetParam().change(pair);
  EXPECT_EQ(find_letter_context_error(pair), GetParam().expected);
}

const std::optional<ScanError> kPasses;
const std::optional<ScanError> kInvalidOutput = ScanError{"invalid_output", false};
const std::optional<ScanError> kInvalidInput = ScanError{"invalid_input", false};

INSTANTIATE_TEST_SUITE_P(
    Cases, LetterContext,
    ::testing::Values(
        ContextCase{"grounded", [](ReviewPair&) {}, kPasses},
        ContextCase{"empty_lists_are_grounded",
                    [](ReviewPair& p) {
                      p.review.evidence.clear();
                      p.review.constraint_conflicts.clear();
                    },
                    kPasses},
        ContextCase{"blank_supplemental_without_supplemental_quotes",
                    [](ReviewPair& p) {
                      p.candidate.supplemental = " \n";
                      p.review.evidence.pop_back();
                    },
                    kPasses},
        ContextCase{"jd_quote_differs_in_case", [](ReviewPair& p) { p.review.evidence[0].jd_quote = "Data platform"; },
                    kInvalidOutput},
        ContextCase{"jd_quote_with_a_trailing_space_the_jd_lacks",
                    [](ReviewPair& p) { p.review.evidence[1].jd_quote = "Postgres experience required. "; },
                    kInvalidOutput},
        ContextCase{"jd_quote_lf_where_the_jd_has_crlf",
                    [](ReviewPair& p) { p.review.evidence[0].jd_quote = "data platform.\nPostgres"; },
                    kInvalidOutput},
        ContextCase{"jd_quote_crlf_as_the_jd_has_it",
                    [](ReviewPair& p) { p.review.evidence[0].jd_quote = "data platform.\r\nPostgres"; }, kPasses},
        ContextCase{"cv_quote_crlf_where_the_cv_has_lf",
                    [](ReviewPair& p) { p.review.evidence[0].candidate_quote = "team.\r\nShipped"; }, kInvalidOutput},
        ContextCase{"supplemental_quote_found_only_in_the_cv",
                    [](ReviewPair& p) { p.review.evidence[1].candidate_quote = "Shipped Postgres"; }, kInvalidOutput},
        ContextCase{"cv_quote_found_only_in_the_supplemental",
                    [](ReviewPair& p) { p.review.evidence[0].candidate_quote = "Code Club"; }, kInvalidOutput},
        ContextCase{"evidence_found_but_one_conflict_missing",
                    [](ReviewPair& p) { p.review.constraint_conflicts.push_back(evidence("lead", "Managed")); },
                    kInvalidOutput},
        ContextCase{"version_1_with_every_quote_present", [](ReviewPair& p) { p.review.schema_version = 1; },
                    kInvalidOutput},
        ContextCase{"review_that_fails_its_own_checks", [](ReviewPair& p) { p.review.score = 101; },
                    kInvalidOutput},
        ContextCase{"empty_cv_before_the_review_is_looked_at",
                    [](ReviewPair& p) {
                      p.candidate.cv.clear();
                      p.review.schema_version = 1;
                    },
                    kInvalidInput},
        ContextCase{"oversized_supplemental", [](ReviewPair& p) { p.candidate.supplemental.assign(65'537, 's'); },
                    kInvalidInput}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LetterContextReading, AReviewStoredWithoutSchemaVersionReadsAsVersionOneAndIsRefused) {
  ReviewPair pair = grounded_pair();
  json::Ordered stored = to_json(pair.review);
  stored.erase("schemaVersion");
  auto doc = json::parse(json::dump(stored));
  ASSERT_TRUE(doc);
  auto review = read_job_review(*doc, doc->root());
  ASSERT_TRUE(review) << review.error();
  pair.review = *review;
  EXPECT_EQ(find_letter_context_error(pair), kInvalidOutput);
  pair.review.schema_version = 2;
  EXPECT_EQ(find_letter_context_error(pair), kPasses);
}

TEST(QuoteGrounding, StopsAtTheFirstMissAndComparesMultiByteTextExactly) {
  ScanInput input{"Café au lait", "", "Résumé required", ReviewLanguage::en};
  // "e" plus a combining accent looks the same as "é" and is not the same bytes.
  EXPECT_FALSE(check_quote_grounding({evidence("Re\xCC\x81sume\xCC\x81", "Café")}, {}, input));
  EXPECT_TRUE(check_quote_grounding({evidence("Résumé", "Café")}, {}, input));
  // A quote longer than the text it claims to be from.
  EXPECT_FALSE(check_quote_grounding({evidence("Résumé required!", "Café")}, {}, input));
  EXPECT_FALSE(check_quote_grounding({}, {evidence("Résumé", "au lait", "supplemental")}, input));
}

// ---- find_cover_letter_result_error and reading ----

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

struct LetterCase {
  const char* name;
  std::function<void(CoverLetterResult&)> change;
  bool passes;
};
void PrintTo(const LetterCase& c, std::ostream* os) { *os << c.name; }

class LetterCheck : public ::testing::TestWithParam<LetterCase> {};

TEST_P(LetterCheck, HoldsTheLimitsOfEveryField) {
  CoverLetterResult result = letter();
  GetParam().change(result);
  auto refused = find_cover_letter_result_error(result);
  if (GetParam().passes) {
    EXPECT_FALSE(refused);
  } else {
    EXPECT_EQ(refused, (ScanError{"invalid_output", false}));
  }
  // Whatever the check says, the letter reads back as written: the reader judges no limits.
  auto text = serialize_cover_letter_result(result);
  ASSERT_TRUE(text);
  auto read = deserialize_cover_letter_result(*text);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, result);
}

// 21,845 three-byte characters are 65,535 bytes.
const std::string kCjk = repeat("\xE8\xAA\x9E", 21'845);

INSTANTIATE_TEST_SUITE_P(
    Cases, LetterCheck,
    ::testing::Values(
        LetterCase{"text_65536_bytes_mostly_three_byte", [](CoverLetterResult& r) { r.text = kCjk + "x"; }, true},
        LetterCase{"text_65537_bytes_mostly_three_byte", [](CoverLetterResult& r) { r.text = kCjk + "xy"; }, false},
        LetterCase{"text_of_ideographic_spaces_only",
                   [](CoverLetterResult& r) { r.text = repeat("\xE3\x80\x80", 10); }, false},
        LetterCase{"text_of_spaces_tabs_and_line_breaks", [](CoverLetterResult& r) { r.text = " \t\r\n "; }, false},
        LetterCase{"text_with_surrounding_white_space", [](CoverLetterResult& r) { r.text = "\n Dear team, \n"; },
                   true},
        LetterCase{"model_256_bytes", [](CoverLetterResult& r) { r.model.assign(256, 'm'); }, true},
        LetterCase{"model_257_bytes", [](CoverLetterResult& r) { r.model.assign(257, 'm'); }, false},
        LetterCase{"configured_model_256_bytes", [](CoverLetterResult& r) { r.configured_model.assign(256, 'c'); },
                   true},
        LetterCase{"configured_model_257_bytes", [](CoverLetterResult& r) { r.configured_model.assign(257, 'c'); },
                   false},
        LetterCase{"model_blank", [](CoverLetterResult& r) { r.model = "\xC2\xA0"; }, false},
        LetterCase{"configured_model_blank", [](CoverLetterResult& r) { r.configured_model = ""; }, false},
        LetterCase{"prompt_version_in_upper_case", [](CoverLetterResult& r) { r.prompt_version = "Cover-Letter-v1"; },
                   false},
        LetterCase{"prompt_version_with_a_leading_space",
                   [](CoverLetterResult& r) { r.prompt_version = " cover-letter-v1"; }, false},
        LetterCase{"prompt_version_with_a_trailing_space",
                   [](CoverLetterResult& r) { r.prompt_version = "cover-letter-v1 "; }, false},
        LetterCase{"prompt_version_2", [](CoverLetterResult& r) { r.prompt_version = "cover-letter-v2"; }, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct ReadCase {
  const char* name;
  std::string text;
  bool reads;
};
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class LetterReading : public ::testing::TestWithParam<ReadCase> {};

TEST_P(LetterReading, TakesFourStringsAndNothingElse) {
  auto read = deserialize_cover_letter_result(GetParam().text);
  EXPECT_EQ(static_cast<bool>(read), GetParam().reads) << (read ? "" : read.error());
  if (read) {
    EXPECT_EQ(*read, (CoverLetterResult{"T", "m", "c", "cover-letter-v1"}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LetterReading,
    ::testing::Values(
        ReadCase{"object_in_another_order",
                 R"( {"promptVersion":"cover-letter-v1","configuredModel":"c","model":"m","text":"T"} )", true},
        ReadCase{"array_of_four", R"(["T","m","c","cover-letter-v1"])", true},
        ReadCase{"array_of_three", R"(["T","m","c"])", false},
        ReadCase{"array_of_five", R"(["T","m","c","cover-letter-v1","x"])", false},
        ReadCase{"fifth_key",
                 R"({"text":"T","model":"m","configuredModel":"c","promptVersion":"cover-letter-v1","id":1})", false},
        ReadCase{"repeated_key",
                 R"({"text":"T","model":"m","model":"m","configuredModel":"c","promptVersion":"cover-letter-v1"})",
                 false},
        ReadCase{"missing_key", R"({"text":"T","model":"m","configuredModel":"c"})", false},
        ReadCase{"null_text", R"({"text":null,"model":"m","configuredModel":"c","promptVersion":"cover-letter-v1"})",
                 false},
        ReadCase{"null_configured_model",
                 R"({"text":"T","model":"m","configuredModel":null,"promptVersion":"cover-letter-v1"})", false},
        ReadCase{"number_prompt_version", R"({"text":"T","model":"m","configuredModel":"c","promptVersion":1})",
                 false},
        ReadCase{"literal_null", "null", false},
        ReadCase{"trailing_text", R"(["T","m","c","cover-letter-v1"] x)", false},
        ReadCase{"invalid_utf8_in_a_string", "[\"T\xC3\",\"m\",\"c\",\"cover-letter-v1\"]", false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the policy reader ----

struct PolicyCase {
  const char* name;
  std::string text;
  std::optional<std::optional<CoverLetterPolicy>> expected;  // outer none: the reading fails
};
void PrintTo(const PolicyCase& c, std::ostream* os) { *os << c.name; }

class PolicyReading : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(PolicyReading, SkipsUnknownKeysAndReadsCreditCostAsA32BitInteger) {
  auto read = deserialize_cover_letter_policy(GetParam().text);
  ASSERT_EQ(static_cast<bool>(read), GetParam().expected.has_value()) << (read ? "" : read.error());
  if (read) {
    EXPECT_EQ(*read, *GetParam().expected);
  }
}

std::optional<std::optional<CoverLetterPolicy>> reads_as(std::string model, std::int32_t cost) {
  return std::optional<CoverLetterPolicy>(CoverLetterPolicy{std::move(model), cost});
}
const std::optional<std::optional<CoverLetterPolicy>> kNoPolicy = std::optional<CoverLetterPolicy>();
const std::optional<std::optional<CoverLetterPolicy>> kUnreadable;

INSTANTIATE_TEST_SUITE_P(
    Cases, PolicyReading,
    ::testing::Values(
        PolicyCase{"cost_9", R"({"model":"m","creditCost":9})", reads_as("m", 9)},
        PolicyCase{"cost_0", R"({"creditCost":0,"model":"m"})", reads_as("m", 0)},
        PolicyCase{"cost_minus_1", R"({"model":"m","creditCost":-1})", reads_as("m", -1)},
        PolicyCase{"cost_lowest_i32", R"({"model":"m","creditCost":-2147483648})", reads_as("m", INT32_MIN)},
        PolicyCase{"cost_2_to_31", R"({"model":"m","creditCost":2147483648})", kUnreadable},
        PolicyCase{"cost_below_i32", R"({"model":"m","creditCost":-2147483649})", kUnreadable},
        PolicyCase{"cost_with_a_fraction", R"({"model":"m","creditCost":1.0})", kUnreadable},
        PolicyCase{"cost_in_exponent_form", R"({"model":"m","creditCost":1e0})", kUnreadable},
        PolicyCase{"cost_as_text", R"({"model":"m","creditCost":"1"})", kUnreadable},
        PolicyCase{"model_kept_untrimmed", R"({"model":" m ","creditCost":1})", reads_as(" m ", 1)},
        PolicyCase{"unknown_keys_nested_and_repeated",
                   R"({"tier":{"a":1,"a":[1,{"b":null,"b":2}]},"model":"m","tier":"x","creditCost":1,"note":null})",
                   reads_as("m", 1)},
        PolicyCase{"repeated_model", R"({"model":"m","creditCost":1,"model":"m"})", kUnreadable},
        PolicyCase{"repeated_cost", R"({"model":"m","creditCost":1,"creditCost":1})", kUnreadable},
        PolicyCase{"missing_cost", R"({"model":"m"})", kUnreadable},
        PolicyCase{"null_model", R"({"model":null,"creditCost":1})", kUnreadable},
        PolicyCase{"array_form", R"(["m",9])", reads_as("m", 9)},
        PolicyCase{"array_in_the_wrong_order", R"([9,"m"])", kUnreadable},
        PolicyCase{"literal_null", " null\n", kNoPolicy},
        PolicyCase{"null_and_more", "null null", kUnreadable},
        PolicyCase{"a_number", "9", kUnreadable}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- writers ----

TEST(LetterWriters, WriteEveryKeyInOrderAndRefuseTextThatIsNotUtf8) {
  EXPECT_EQ(json::dump(to_json(CoverLetterPolicy{" m ", -1})), R"({"model":" m ","creditCost":-1})");
  SavedCoverLetter saved{7, 3, "v1:abc", CoverLetterResult{"Hi\x01\"", "m", "c", "cover-letter-v1"}};
  EXPECT_EQ(json::dump(to_json(saved)),
            R"({"id":7,"jobId":3,"candidateHash":"v1:abc","result":{"text":"Hi\u0001\"","model":"m",)"
            R"("configuredModel":"c","promptVersion":"cover-letter-v1"}})");

  ReviewPair pair = grounded_pair();
  auto written = serialize_review_pair(pair);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, R"({"candidate":)" + serialize_scan_input(pair.candidate) + R"(,"review":)" +
                          json::dump(to_json(pair.review)) + "}");
  pair.review.evidence[0].claim = "bad \xFF byte";
  EXPECT_FALSE(serialize_review_pair(pair));
  EXPECT_FALSE(serialize_cover_letter_result(CoverLetterResult{"\xC3", "m", "c", "cover-letter-v1"}));
}

}  // namespace
}  // namespace qob::scan
