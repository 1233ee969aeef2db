#include "platform/text.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

namespace qob::text {
namespace {

TEST(Text, TrimsUnicodeWhiteSpaceNotJustAscii) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {" \t\n\v\f\r abc \r\n", "abc"},
      {"\xC2\xA0" "abc" "\xE3\x80\x80", "abc"},             // NO-BREAK SPACE, IDEOGRAPHIC SPACE
      {"\xE2\x80\xA8" "a b" "\xC2\x85", "a b"},             // LINE SEPARATOR, NEXT LINE
      {"\xE2\x80\x8B" "abc", "\xE2\x80\x8B" "abc"},         // ZERO WIDTH SPACE is not White_Space
      {"\xEF\xBB\xBF" "abc", "\xEF\xBB\xBF" "abc"},         // nor is the byte-order mark
      {"   ", ""},
      {"", ""},
      {"x\xff ", "x\xff"},                                  // invalid bytes are kept
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
  EXPECT_TRUE(is_blank("\xE2\x80\x83\t"));
  EXPECT_FALSE(is_blank("\xE2\x80\x8B"));
}

TEST(Text, Utf8ValidityAndCounts) {
  EXPECT_TRUE(is_valid_utf8("plain"));
  EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // beyond U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xE2\x82"));          // cut short
  EXPECT_EQ(char_count("a\xC3\xA9\xF0\x9F\x98\x80"), 3u);
}

// Each maximal part of a valid sequence that is cut short or broken becomes one
// U+FFFD; a byte that can start no sequence is one on its own.
TEST(Text, ToValidUtf8ReplacesEachMaximalInvalidSubpart) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain \xC3\xA9 \xF0\x9F\x98\x80", "plain \xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\xffz", "a" + r + "z"},
      {"24.\xE2\x82", "24." + r},                      // cut short at the end
      {"\xE2\x82z", r + "z"},                          // cut short before ASCII
      {"\xE2\x82\xE2\x82\xAC", r + "\xE2\x82\xAC"},    // cut short before a whole character
      {"\xF0\x9F\x98", r},                            // three of four bytes
      {"\xF0\x9F\x98\xF0\x9F\x98", r + r},
      {"\xC0\xAF", r + r},                             // C0 starts nothing; AF stands alone
      {"\xE0\x80\xAF", r + r + r},                     // overlong: E0 takes only A0..BF next
      {"\xED\xA0\x80", r + r + r},                     // surrogate: ED takes only 80..9F next
      {"\xED\x9F", r},                                 // ED 9F is the start of U+D7C0..
      {"\xF4\x90\x80\x80", r + r + r + r},               // beyond U+10FFFF
      {"\xF4\x8F\xBF", r},                             // the start of U+10FFFF, cut short
      {"\xF5\x80", r + r},
      {"\x80\xBF", r + r},                             // lone continuation bytes
  };
  for (const auto& c : cases) EXPECT_EQ(to_valid_utf8(c.in), c.out) << c.in;
}

TEST(AsciiText, DecimalNumbersAreDigitsOnlyWithinTheirRange) {
  constexpr std::uint64_t kAny = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* text;
    std::uint64_t max;
    LeadingPlus plus;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {"0", kAny, LeadingPlus::refused, 0},
      {"007", kAny, LeadingPlus::refused, 7},
      {"18446744073709551615", kAny, LeadingPlus::refused, kAny},
      {"18446744073709551616", kAny, LeadingPlus::refused, std::nullopt},
      {"99999999999999999999999", kAny, LeadingPlus::refused, std::nullopt},
      {"16", 16, LeadingPlus::refused, 16},
      {"17", 16, LeadingPlus::refused, std::nullopt},
      {"000000000000000000000000016", 16, LeadingPlus::refused, 16},  // leading zeros never overflow
      {"7", 5, LeadingPlus::refused, std::nullopt},                    // a single digit above the range
      {"0", 0, LeadingPlus::refused, 0},
      {"+7", kAny, LeadingPlus::refused, std::nullopt},
      {"+7", kAny, LeadingPlus::allowed, 7},
      {"+", kAny, LeadingPlus::allowed, std::nullopt},
      {"++7", kAny, LeadingPlus::allowed, std::nullopt},
      {"-0", kAny, LeadingPlus::allowed, std::nullopt},
      {"", kAny, LeadingPlus::allowed, std::nullopt},
      {" 7", kAny, LeadingPlus::refused, std::nullopt},
      {"7 ", kAny, LeadingPlus::refused, std::nullopt},
      {"7a", kAny, LeadingPlus::refused, std::nullopt},
      {"0x1", kAny, LeadingPlus::refused, std::nullopt},
      {"\xD9\xA1", kAny, LeadingPlus::refused, std::nullopt},  // ARABIC-INDIC DIGIT ONE
      {"\xEF\xBC\x97", kAny, LeadingPlus::refused, std::nullopt},  // FULLWIDTH DIGIT SEVEN
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_decimal(c.text, c.max, c.plus), c.want) << c.text << " up to " << c.max;
  }
}

TEST(AsciiText, ClassesHoldOnlyTheirAsciiBytes) {
  const std::string_view digits = "0123456789";
  const std::string_view letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  const std::string_view hex = "0123456789abcdefABCDEF";
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    SCOPED_TRACE(byte);
    EXPECT_EQ(is_ascii_digit(c), digits.find(c) != std::string_view::npos);
    EXPECT_EQ(is_ascii_alpha(c), letters.find(c) != std::string_view::npos);
    EXPECT_EQ(is_ascii_hex_digit(c), hex.find(c) != std::string_view::npos);
    const auto at = hex.find(c);
    EXPECT_EQ(hex_digit_value(c), at == std::string_view::npos ? -1 : static_cast<int>(at < 16 ? at : at - 6));
    EXPECT_EQ(ascii_lower(c), byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte + 32) : c);
  }
  EXPECT_TRUE(is_ascii_digits("0042"));
  EXPECT_FALSE(is_ascii_digits(""));
  EXPECT_FALSE(is_ascii_digits("4 2"));
}

}  // namespace
}  // namespace qob::text
