#include "platform/text.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qob::text
