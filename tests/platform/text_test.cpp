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
  EXPECT_EQ(to_valid_utf8("a\xffz"), "a\xEF\xBF\xBDz");
}

}  // namespace
}  // namespace qob::text
