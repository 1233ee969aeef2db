/*
 * Checks the JSON writer and readers for scan records. Written text must keep a fixed key order,
 * with nulls and escapes, and must read back equal. The readers take either an object with
 * exact-case keys in any order, or an array whose positions follow the writer's key order. They
 * refuse unknown, repeated or missing keys, trailing content and numbers outside 0 to 255. The
 * body reader also refuses ill-formed UTF-8 in strings and keeps well-formed multi-byte text as
 * its bytes.
 */
#include "records/scan_records.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qob::scan {
namespace {

// Field order is claim, jdQuote, candidateQuote, candidateSource, as the expected writer output
// shows; only the claim varies, so conflicts can be told apart from evidence.
Evidence evidence(std::string claim = "Leads teams") {
  return {std::move(claim), "lead a team", "led five engineers", "cv"};
}

// Leaves configured_model empty so the expected text proves it is written as null rather than
// dropped, and gaps empty so an empty list is written as [].
ScanResult sample_result() {
  ScanResult result;
  result.prompt_version = "p-7";
  result.configured_model = std::nullopt;
  result.review.schema_version = 2;
  result.review.evidence = {evidence()};
  result.review.score = 82;
  result.review.summary = "Good fit";
  result.review.key_requirements = {"C++", "SQL"};
  result.review.matches = {"C++"};
  result.review.gaps = {};
  result.review.unknowns = {"visa"};
  result.match_level = "strong_match";
  result.model = "m-1";
  return result;
}

// A JobReview object with every key; `score` and `extra` vary per case.
std::string review_text(const std::string& score = "82", const std::string& extra = "") {
  // extra is spliced in after the last key, so it must start with a comma; score goes in unquoted,
  // which lets a case pass quoted text or non-integers.
  return R"({"schemaVersion":2,"evidence":[],"constraintConflicts":[],"score":)" + score +
         R"(,"summary":"s","keyRequirements":[],"matches":[],"gaps":[],"unknowns":[])" + extra + "}";
}

// Both optional top-level keys are null here; extra again needs a leading comma.
std::string result_text(const std::string& review, const std::string& extra = "") {
  return R"({"promptVersion":null,"configuredModel":null,"review":)" + review +
         R"(,"matchLevel":"strong_match","model":"m")" + extra + "}";
}

TEST(ScanRecordsWriter, WritesKeysInOrderWithNullsAndJsonEscapes) {
  ScanResult result = sample_result();
  // Exact comparison pins the order: promptVersion, configuredModel, review, matchLevel, model at
  // the top; schemaVersion, evidence, constraintConflicts, score, then the text fields inside the
  // review; no white space anywhere.
  EXPECT_EQ(serialize_scan_result(result),
            R"({"promptVersion":"p-7","configuredModel":null,"review":{"schemaVersion":2,"evidence":[{"claim":)"
            R"("Leads teams","jdQuote":"lead a team","candidateQuote":"led five engineers","candidateSource":"cv"}],)"
            R"("constraintConflicts":[],"score":82,"summary":"Good fit","keyRequirements":["C++","SQL"],)"
            R"("matches":["C++"],"gaps":[],"unknowns":["visa"]},"matchLevel":"strong_match","model":"m-1"})");

  // Quotation mark, backslash, the five short escapes, other control characters as
  // \u00xx in lower case, and everything else (DEL, '/', non-ASCII) as its bytes.
  ScanInput input{"q\"b\\s/\b\t\n\f\r", std::string("\x01\x1f\x7f", 3), "\xE8\x81\xB7 \xC3\xA9", ReviewLanguage::zh_tw};
  // Input keys are written as cv, supplemental, jd, language, and ReviewLanguage::zh_tw is written
  // as the text zh-TW.
  EXPECT_EQ(serialize_scan_input(input),
            "{\"cv\":\"q\\\"b\\\\s/\\b\\t\\n\\f\\r\",\"supplemental\":\"\\u0001\\u001f\x7f\","
            "\"jd\":\"\xE8\x81\xB7 \xC3\xA9\",\"language\":\"zh-TW\"}");
}

TEST(ScanRecordsReader, WrittenRecordsReadBackUnchanged) {
  ScanResult result = sample_result();
  // Filling the conflicts and configured_model covers the two parts sample_result leaves empty, so
  // the round trip touches every field.
  result.review.constraint_conflicts = {evidence("Needs a licence")};
  result.configured_model = "cm";
  auto read = deserialize_scan_result(serialize_scan_result(result));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, result);

  // The line feed checks that an escaped control character reads back as itself, and the empty
  // supplemental that an empty string stays empty.
  ScanInput input{"cv\n", "", "jd", ReviewLanguage::en};
  auto input_read = deserialize_scan_input(serialize_scan_input(input));
  ASSERT_TRUE(input_read) << input_read.error();
  EXPECT_EQ(*input_read, input);
}

TEST(ScanRecordsReader, AbsentOptionalKeysTakeTheirDefaultsAndAreWrittenOut) {
  // The review lacks schemaVersion, evidence and constraintConflicts, and the top lacks both
  // optional keys; all may be absent.
  auto read = deserialize_scan_result(
      R"({"review":{"score":40,"summary":"s","keyRequirements":[],"matches":[],"gaps":[],"unknowns":[]},)"
      R"("matchLevel":"low_match","model":"m"})");
  ASSERT_TRUE(read) << read.error();
  // A missing schemaVersion reads as 1, not the 2 the writer's sample carries.
  EXPECT_EQ(read->review.schema_version, 1);
  EXPECT_TRUE(read->review.evidence.empty());
  EXPECT_TRUE(read->review.constraint_conflicts.empty());
  EXPECT_EQ(read->prompt_version, std::nullopt);
  EXPECT_EQ(read->configured_model, std::nullopt);
  // Writing back emits every key, so one read-and-write pass turns a short record into the full
  // form.
  EXPECT_EQ(serialize_scan_result(*read),
            R"({"promptVersion":null,"configuredModel":null,"review":{"schemaVersion":1,"evidence":[],)"
            R"("constraintConflicts":[],"score":40,"summary":"s","keyRequirements":[],"matches":[],"gaps":[],)"
            R"("unknowns":[]},"matchLevel":"low_match","model":"m"})");
}

struct ReadCase {
  const char* name;
  std::string text;
};

TEST(ScanRecordsReader, AcceptsEveryAdmittedForm) {
  // Array forms take five positions for a result, nine for a review and four for an evidence item,
  // in the writer's key order, and each nested value may be an object or an array on its own.
  // Scores 101 and 255 read while 256 and -1 are refused, so the reader admits 0 to 255 and leaves
  // the 0 to 100 rule and the schema version to the validation checks.
  const ReadCase cases[] = {
      {"keys in any order", R"({"model":"m","matchLevel":"strong_match","review":)" + review_text() + "}"},
      {"white space around the value", " \t\r\n" + result_text(review_text()) + " \n\r\t"},
      {"score above 100 is left to the checks", result_text(review_text("101"))},
      {"score 255", result_text(review_text("255"))},
      {"unknown schema version is left to the checks",
       result_text(R"({"schemaVersion":3,"score":1,"summary":"s","keyRequirements":[],"matches":[],"gaps":[],)"
                   R"("unknowns":[]})")},
      {"array forms throughout",
       R"([null,"cm",[1,[["c","j","q","cv"]],[],5,"s",["k"],[],[],[]],"low_match","m"])"},
      {"nested evidence as an object inside an array-form review",
       R"([null,null,[2,[{"claim":"c","jdQuote":"j","candidateQuote":"q","candidateSource":"x"}],[],5,"s",[],[],[],[]],"low_match",""])"},
  };
  for (const auto& c : cases) {
    auto read = deserialize_scan_result(c.text);
    EXPECT_TRUE(read) << c.name << ": " << (read ? "" : read.error());
  }
  // cases[5] is the array-forms entry; this index must follow it if the table changes.
  auto array_form = deserialize_scan_result(cases[5].text);
  ASSERT_TRUE(array_form);
  EXPECT_EQ(array_form->configured_model, "cm");
  EXPECT_EQ(array_form->review.evidence.at(0).candidate_quote, "q");
  EXPECT_EQ(array_form->review.key_requirements, (std::vector<std::string>{"k"}));
}

TEST(ScanRecordsReader, RefusesEachBreachOfTheReadingRules) {
  // Keys match exactly and once: a repeat is refused even with the same value, and another case
  // counts as an unknown key. Keys that may be absent may still not be null. Numbers must be plain
  // integers, so -0, fractions and exponents fail. Nothing but white space may follow the value,
  // not even after a NUL, which is why that case sets the string length explicitly.
  const ReadCase cases[] = {
      {"unknown key at the top", result_text(review_text(), R"(,"reused":false)")},
      {"unknown key in the review", result_text(review_text("82", R"(,"extra":1)"))},
      {"unknown key in an evidence item",
       result_text(R"({"evidence":[{"claim":"c","jdQuote":"j","candidateQuote":"q","candidateSource":"cv","x":1}],)"
                   R"("score":1,"summary":"s","keyRequirements":[],"matches":[],"gaps":[],"unknowns":[]})")},
      {"key in another case", result_text(review_text(), R"(,"Model":"m")")},
      {"key repeated with the same value", result_text(review_text("70", R"(,"score":70)"))},
      {"top-level key repeated", result_text(review_text(), R"(,"model":"m")")},
      {"missing score", result_text(R"({"summary":"s","keyRequirements":[],"matches":[],"gaps":[],"unknowns":[]})")},
      {"missing gaps", result_text(R"({"score":1,"summary":"s","keyRequirements":[],"matches":[],"unknowns":[]})")},
      {"missing candidateSource",
       result_text(R"({"evidence":[{"claim":"c","jdQuote":"j","candidateQuote":"q"}],"score":1,"summary":"s",)"
                   R"("keyRequirements":[],"matches":[],"gaps":[],"unknowns":[]})")},
      {"missing model", R"({"review":)" + review_text() + R"(,"matchLevel":"strong_match"})"},
      {"missing review", R"({"matchLevel":"strong_match","model":"m"})"},
      {"score 256", result_text(review_text("256"))},
      {"score -1", result_text(review_text("-1"))},
      {"score -0", result_text(review_text("-0"))},
      {"a NUL after the record", result_text(review_text()) + std::string("\0garbage", 8)},
      {"score 80.0", result_text(review_text("80.0"))},
      {"score 8e1", result_text(review_text("8e1"))},
      {"score as text", result_text(review_text("\"80\""))},
      {"null schema version", result_text(R"({"schemaVersion":null,"score":1,"summary":"s","keyRequirements":[],)"
                                          R"("matches":[],"gaps":[],"unknowns":[]})")},
      {"null evidence list", result_text(R"({"evidence":null,"score":1,"summary":"s","keyRequirements":[],)"
                                         R"("matches":[],"gaps":[],"unknowns":[]})")},
      {"null match level", R"({"review":)" + review_text() + R"(,"matchLevel":null,"model":"m"})"},
      {"number in a text list", result_text(R"({"score":1,"summary":"s","keyRequirements":[1],"matches":[],)"
                                            R"("gaps":[],"unknowns":[]})")},
      {"review given as text", result_text("\"review\"")},
      {"result array of 4", R"([null,null,)" + review_text() + R"(,"strong_match"])"},
      {"result array of 6", R"([null,null,)" + review_text() + R"(,"strong_match","m",null])"},
      {"review array of 8", result_text(R"([1,[],[],5,"s",[],[],[]])")},
      {"evidence array of 3", result_text(R"({"evidence":[["c","j","q"]],"score":1,"summary":"s",)"
                                          R"("keyRequirements":[],"matches":[],"gaps":[],"unknowns":[]})")},
      {"text after the value", result_text(review_text()) + " x"},
      {"a second value", result_text(review_text()) + " {}"},
      {"two values in a row", result_text(review_text()) + result_text(review_text())},
      {"empty text", ""},
      {"not JSON", "review"},
      {"evidence item as a number", result_text(R"({"evidence":[1],"score":1,"summary":"s","keyRequirements":[],)"
                                                R"("matches":[],"gaps":[],"unknowns":[]})")},
  };
  for (const auto& c : cases) {
    // Each case runs through both readers, so they must agree on every refusal.
    EXPECT_FALSE(deserialize_scan_result(c.text)) << c.name;
    EXPECT_FALSE(deserialize_scan_result_body(c.text)) << c.name;
  }
}

TEST(ScanRecordsReader, BodyReaderRefusesInvalidUtf8InStrings) {
  // The first quoted s in this text is the summary value, as the final read confirms, so each
  // replacement touches only that string.
  std::string body = result_text(review_text());
  ASSERT_TRUE(deserialize_scan_result_body(body));
  std::string broken = body;
  // 0xC3 opens a two-byte sequence, but 0x28 is not a continuation byte.
  broken.replace(broken.find("\"s\""), 3, "\"s\xC3\x28\"");
  EXPECT_FALSE(deserialize_scan_result_body(broken));
  EXPECT_FALSE(deserialize_scan_result(broken));
  std::string overlong = body;
  // C0 AF is an overlong two-byte form and is refused.
  overlong.replace(overlong.find("\"s\""), 3, "\"\xC0\xAF\"");
  EXPECT_FALSE(deserialize_scan_result_body(overlong));
  std::string non_ascii = body;
  non_ascii.replace(non_ascii.find("\"s\""), 3, "\"\xE8\x81\xB7\"");
  auto read = deserialize_scan_result_body(non_ascii);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->review.summary, "\xE8\x81\xB7");
}

TEST(ScanInputReader, ReadsObjectAndArrayFormsAndRefusesEveryOtherShape) {
  // Language may be a string or an object with exactly one key whose value is null; the array form
  // takes exactly four positions in cv, supplemental, jd, language order.
  const std::pair<const char*, ReviewLanguage> accepted[] = {
      {R"({"cv":"c","supplemental":"","jd":"j","language":"en"})", ReviewLanguage::en},
      {R"({"language":"zh-TW","jd":"j","supplemental":"s","cv":"c"})", ReviewLanguage::zh_tw},
      {R"(["c","","j","en"])", ReviewLanguage::en},
      {R"({"cv":"c","supplemental":"","jd":"j","language":{"en":null}})", ReviewLanguage::en},
      {R"(["c","","j",{"zh-TW":null}])", ReviewLanguage::zh_tw},
  };
  for (const auto& [text, language] : accepted) {
    auto read = deserialize_scan_input(text);
    ASSERT_TRUE(read) << text << ": " << read.error();
    EXPECT_EQ(read->language, language) << text;
    EXPECT_EQ(read->cv, "c");
    EXPECT_EQ(read->jd, "j");
  }

  // Language text must match exactly, supplemental must be present and non-null even when empty,
  // and the key and trailing-content rules for results apply here too.
  const ReadCase refused[] = {
      {"array of 3", R"(["c","","j"])"},
      {"array of 5", R"(["c","","j","en","x"])"},
      {"upper-case language", R"({"cv":"c","supplemental":"","jd":"j","language":"EN"})"},
      {"language with a space", R"({"cv":"c","supplemental":"","jd":"j","language":"en "})"},
      {"null language", R"({"cv":"c","supplemental":"","jd":"j","language":null})"},
      {"map language with a value", R"({"cv":"c","supplemental":"","jd":"j","language":{"en":1}})"},
      {"map language with two keys", R"({"cv":"c","supplemental":"","jd":"j","language":{"en":null,"zh-TW":null}})"},
      {"map language with a repeated key", R"({"cv":"c","supplemental":"","jd":"j","language":{"en":null,"en":null}})"},
      {"a NUL after the request", std::string(R"({"cv":"c","supplemental":"","jd":"j","language":"en"})") +
                                      std::string("\0garbage", 8)},
      {"missing supplemental", R"({"cv":"c","jd":"j","language":"en"})"},
      {"null supplemental", R"({"cv":"c","supplemental":null,"jd":"j","language":"en"})"},
      {"unknown key", R"({"cv":"c","supplemental":"","jd":"j","language":"en","x":1})"},
      {"repeated key", R"({"cv":"c","supplemental":"","jd":"j","language":"en","cv":"c"})"},
      {"not an object", R"("c")"},
  };
  for (const auto& c : refused) EXPECT_FALSE(deserialize_scan_input(c.text)) << c.name;

  // The check only looks for this phrase somewhere in the message, so surrounding text may change.
  auto unknown = deserialize_scan_input(R"({"cv":"c","supplemental":"","jd":"j","language":"fr"})");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().find("unknown variant `fr`, expected `en` or `zh-TW`"), std::string::npos)
      << unknown.error();
}

}  // namespace
}  // namespace qob::scan
