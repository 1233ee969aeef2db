/*
 * Tests the JSON layer. parse builds a document whose root Value is read by the read_* helpers,
 * Record::open checks an object or array against a fixed list of field names, and dump and
 * append_string write JSON back. Errors are compared as exact message strings, so rewording any
 * message breaks these tests. The last tests require append_string to match dump byte for byte, on
 * listed cases and on every short mix of boundary bytes.
 */
#include "platform/json.hpp"

#include <array>
#include <iterator>
#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace qob::json {
namespace {

TEST(JsonParse, AcceptsOneValueWithSurroundingWhiteSpaceOnly) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Exactly one value with white space around it: trailing text, a second value, a trailing comma,
  // comments and a byte-order mark are refused. Nesting 100 arrays deep passes and 200 fails, so
  // the depth limit lies between those two.
  const Case cases[] = {
      {" {\"a\":1}\r\n\t ", true},
      {"[1,2] ", true},
      {"{\"a\":1} x", false},
      {"{\"a\":1}{\"a\":1}", false},
      {"1 2", false},
      {"", false},
      {"{\"a\":1,}", false},
      {"// c\n1", false},
      {"\"\xff\"", false},              // invalid UTF-8 inside a string
      {"\"\xed\xa0\x80\"", false},      // an encoded surrogate
      {"\"caf\xc3\xa9\"", true},
      {"\xef\xbb\xbf{}", false},        // a byte-order mark is not white space
      {std::string(200, '[') + std::string(200, ']'), false},  // deeper than the limit
      {std::string(100, '[') + std::string(100, ']'), true},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.text);
    EXPECT_EQ(parsed.ok(), c.ok) << c.text << (parsed.ok() ? "" : " -> " + parsed.error());
  }
}

TEST(JsonParse, TellsIntegersFromFractionsAndExponents) {
  // 3.0 and 3e0 stay floating point and are refused as i64 although they are integral.
  // 18446744073709551615 is 2^64 - 1, readable as u64 but not as i64; one more exceeds 64 bits. -0
  // reads as integer 0.
  auto doc = parse(R"([3, -3, 3.0, 3e0, 18446744073709551615, 18446744073709551616, -0])");
  ASSERT_TRUE(doc.ok());
  const Value& v = doc->root();
  EXPECT_EQ(*read_i64(v[0]), 3);
  EXPECT_EQ(*read_i64(v[1]), -3);
  EXPECT_EQ(read_i64(v[2]).error(), "invalid type: floating point `3.0`, expected i64");
  EXPECT_FALSE(read_i64(v[3]).ok());
  EXPECT_EQ(*read_u64(v[4]), 18446744073709551615ULL);
  EXPECT_EQ(read_i64(v[4]).error(), "invalid value: integer `18446744073709551615`, expected i64");
  EXPECT_FALSE(read_u64(v[5]).ok());  // beyond 64 bits
  EXPECT_EQ(*read_i64(v[6]), 0);
}

TEST(JsonRead, IntegerWidths) {
  struct Case {
    const char* text;
    bool u8, u32, u64;
  };
  // u8 stops at 255 and u32 at 4294967295. Negatives fail every unsigned reader, and fraction or
  // exponent forms, strings and null fail all three.
  const Case cases[] = {
      {"0", true, true, true},          {"255", true, true, true},     {"256", false, true, true},
      {"-1", false, false, false},      {"4294967295", false, true, true},
      {"4294967296", false, false, true}, {"80.0", false, false, false}, {"8e1", false, false, false},
      {"\"8\"", false, false, false},   {"null", false, false, false},
  };
  for (const auto& c : cases) {
    auto doc = parse(c.text);
    ASSERT_TRUE(doc.ok()) << c.text;
    EXPECT_EQ(read_u8(doc->root()).ok(), c.u8) << c.text;
    EXPECT_EQ(read_u32(doc->root()).ok(), c.u32) << c.text;
    EXPECT_EQ(read_u64(doc->root()).ok(), c.u64) << c.text;
  }
}

// Field list of struct R for the record tests; Record::required takes an index into it.
constexpr std::array<std::string_view, 3> kKeys{"a", "b", "c"};

TEST(JsonRecord, ObjectAndArrayForms) {
  struct Case {
    const char* text;
    UnknownKeys unknown;
    std::string error;  // empty: opens
  };
  // The object form accepts any key order, and the array form is positional, needing exactly three
  // elements. A repeated known key fails under either policy, while a repeated unknown key passes
  // under skip.
  const Case cases[] = {
      {R"({"c":3,"a":1,"b":2})", UnknownKeys::refuse, ""},
      {R"([1,2,3])", UnknownKeys::refuse, ""},
      {R"([1,2])", UnknownKeys::refuse, "invalid length 2, expected struct R with 3 elements"},
      {R"([1,2,3,4])", UnknownKeys::refuse, "invalid length 4, expected struct R with 3 elements"},
      {R"({"a":1,"a":1})", UnknownKeys::refuse, "duplicate field `a`"},
      {R"({"a":1,"a":1})", UnknownKeys::skip, "duplicate field `a`"},
      {R"({"a":1,"z":1})", UnknownKeys::refuse, "unknown field `z`, expected one of `a`, `b`, `c`"},
      {R"({"a":1,"z":1})", UnknownKeys::skip, ""},
      {R"({"a":1,"z":1,"z":2})", UnknownKeys::skip, ""},
      {R"(null)", UnknownKeys::refuse, "invalid type: null, expected struct R"},
      {R"("abc")", UnknownKeys::refuse, "invalid type: string \"abc\", expected struct R"},
  };
  for (const auto& c : cases) {
    auto doc = parse(c.text);
    ASSERT_TRUE(doc.ok()) << c.text;
    auto record = Record::open(*doc, doc->root(), "R", kKeys, c.unknown);
    if (c.error.empty()) {
      EXPECT_TRUE(record.ok()) << c.text << " -> " << record.error();
    } else {
      ASSERT_FALSE(record.ok()) << c.text;
      EXPECT_EQ(record.error(), c.error) << c.text;
    }
  }
}

TEST(JsonRecord, RepeatedKeysAreSeenAtAnyDepthAndTheLastValueKept) {
  auto doc = parse(R"({"outer":{"a":1,"b":{"x":1,"x":2},"a":{"c":1,"c":2},"z":0,"z":1}})");
  ASSERT_TRUE(doc.ok());
  const Value& outer = doc->root()["outer"];
  // Only repeats at this object's own level are listed, in order of first appearance; the repeats
  // inside b and a are not.
  EXPECT_EQ(doc->repeated_keys(outer), (std::vector<std::string>{"a", "z"}));
  // The last occurrence wins, and inside it the repeated c also keeps its last value.
  EXPECT_EQ(outer["a"], Value::parse(R"({"c":2})"));
  EXPECT_EQ(outer["b"]["x"], 2);
  EXPECT_EQ(doc->repeated_keys(outer["b"]), std::vector<std::string>{"x"});
  EXPECT_TRUE(doc->repeated_keys(doc->root()).empty());

  // A repeated known key fails even after a repeated unknown one was skipped.
  constexpr std::array<std::string_view, 2> kCards{"kind", "cards"};
  auto envelope = parse(R"({"x":1,"x":2,"kind":"searchCards","cards":[],"cards":[]})");
  ASSERT_TRUE(envelope.ok());
  // The unknown x is skipped, but the repeated cards is still caught after it.
  auto record = Record::open(*envelope, envelope->root(), "R", kCards, UnknownKeys::skip);
  ASSERT_FALSE(record.ok());
  EXPECT_EQ(record.error(), "duplicate field `cards`");
}

TEST(JsonRecord, MissingFieldNamesIt) {
  auto doc = parse(R"({"a":1})");
  ASSERT_TRUE(doc.ok());
  // Opening succeeds with b absent; the missing field is reported only when required asks for
  // index 1.
  auto record = Record::open(*doc, doc->root(), "R", kKeys, UnknownKeys::refuse);
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->required(1).error(), "missing field `b`");
  EXPECT_TRUE(record->required(0).ok());
}

TEST(JsonRead, VariantsAndTexts) {
  constexpr std::array<std::string_view, 2> kTags{"en", "zh-TW"};
  struct Case {
    const char* text;
    std::string result;  // "!" + error
  };
  // A variant is either a bare tag string or an object with exactly one tag key whose value is
  // null. Tags are matched case-sensitively.
  const Case cases[] = {
      {R"("en")", "en"},
      {R"({"zh-TW":null})", "zh-TW"},
      {R"("EN")", "!unknown variant `EN`, expected `en` or `zh-TW`"},
      {R"({"en":1})", "!invalid type: integer `1`, expected unit variant"},
      {R"({"en":null,"zh-TW":null})", "!invalid value: map, expected map with a single key"},
      {R"(null)", "!invalid type: null, expected variant identifier"},
      {R"(["en"])", "!invalid type: sequence, expected variant identifier"},
  };
  for (const auto& c : cases) {
    auto doc = parse(c.text);
    ASSERT_TRUE(doc.ok());
    auto read = read_variant(doc->root(), kTags);
    EXPECT_EQ(read.ok() ? *read : "!" + read.error(), c.result) << c.text;
  }
  auto list = parse(R"(["a", 1])");
  EXPECT_EQ(read_string_list(list->root()).error(), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(read_string(parse("true")->root()).error(), "invalid type: boolean `true`, expected a string");
}

TEST(JsonWrite, DeclarationOrderNullsAndEscapes) {
  Ordered record = Ordered::object();
  record["zeta"] = "a\"b\\c\b\f\n\r\t\x01\x1f\x7f é";
  record["alpha"] = nullptr;
  record["list"] = Ordered::array();
  // Keys keep insertion order, so zeta comes before alpha.
  EXPECT_EQ(dump(record), "{\"zeta\":\"a\\\"b\\\\c\\b\\f\\n\\r\\t\\u0001\\u001f\x7f é\",\"alpha\":null,\"list\":[]}");
}

TEST(JsonWrite, InvalidUtf8NeverThrows) {
  Ordered value = std::string("ok\xff\xfe");
  std::string written;
  EXPECT_NO_THROW(written = dump(value));
  // Each of the two bad bytes becomes its own replacement character instead of throwing.
  EXPECT_EQ(written, "\"ok\xEF\xBF\xBD\xEF\xBF\xBD\"");
}

// What dump writes for one string value, for the appending writer to match.
std::string dumped(std::string_view text) { return dump(Ordered(std::string(text))); }
// Starts from "[" so append_string is checked appending to existing text, not only filling an
// empty string.
std::string appended(std::string_view text) {
  std::string out = "[";
  append_string(out, text);
  return out;
}

TEST(JsonAppendString, WritesEscapesAndReplacementsAsDumpDoes) {
  struct Case {
    std::string_view text;
    std::string_view written;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"", R"("")"},
      {"plain / text \x7f", "\"plain / text \x7f\""},
      {"\"\\\b\f\n\r\t", R"("\"\\\b\f\n\r\t")"},
      {"\0a\x01\x0b\x1f"sv, R"("\u0000a\u0001\u000b\u001f")"},
      {"caf\xC3\xA9 \xE8\x81\xB7 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE8\x81\xB7 \xF0\x9F\x98\x80\""},
      // One U+FFFD per maximal ill-formed subpart; the byte that broke a sequence starts afresh.
      {"\x80", "\"\xEF\xBF\xBD\""},
      {"\xC0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xE2\x82" "A", "\"\xEF\xBF\xBD" "A\""},
      {"\xE2\x82\n", "\"\xEF\xBF\xBD\\n\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xF0\x9F\x98", "\"\xEF\xBF\xBD\""},
      {"a\xFF\xFE", "\"a\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    // Each case is checked against both writers, so the table also pins dump's output.
    EXPECT_EQ(appended(c.text), "[" + std::string(c.written)) << testing::PrintToString(std::string(c.text));
    EXPECT_EQ(dumped(c.text), c.written) << testing::PrintToString(std::string(c.text));
  }
}

TEST(JsonAppendString, MatchesDumpOnEveryShortMixOfBoundaryBytes) {
  // Every string of up to three bytes from the edges of each UTF-8 and escape range,
  // then longer random mixes of them.
  const unsigned char edges[] = {0x00, 0x01, 0x08, 0x09, 0x0A, 0x0C, 0x0D, 0x1F, 0x20, 0x22, 0x2F, 0x5C,
                                 0x61, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,
                                 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  // Only the first five mismatches are reported to keep the output short; the final check counts
  // them all.
  std::size_t mismatches = 0;
  auto check = [&](const std::string& text) {
    if (appended(text) != "[" + dumped(text) && ++mismatches <= 5) {
      ADD_FAILURE() << "differs from dump for " << testing::PrintToString(text);
    }
  };
  std::string text;
  // 36 edge bytes give 36 + 1,296 + 46,656 = 47,988 strings of one to three bytes.
  for (unsigned char a : edges) {
    check(std::string(1, static_cast<char>(a)));
    for (unsigned char b : edges) {
      check({static_cast<char>(a), static_cast<char>(b)});
      for (unsigned char c : edges) check({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
    }
  }
  // A fixed seed makes the random strings the same on every run, so a failure can be reproduced.
  std::mt19937 random(7);
  for (int i = 0; i < 20000; ++i) {
    // Lengths run from 0 to 11 bytes.
    text.assign(random() % 12, '\0');
    for (char& byte : text) byte = static_cast<char>(edges[random() % std::size(edges)]);
    check(text);
  }
  EXPECT_EQ(mismatches, 0u);
}

}  // namespace
}  // namespace qob::json
