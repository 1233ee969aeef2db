#include "platform/http_date.hpp"

#include <gtest/gtest.h>

namespace qob {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

const system_clock::time_point kNov6 = sys_days{year{1994} / 11 / 6} + 8h + 49min + 37s;

TEST(HttpDate, TheThreeFormsOfOneInstant) {
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994", "Sun Nov 06 08:49:37 1994"}) {
    auto parsed = parse_http_date(text, kNov6);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(*parsed, kNov6) << text;
  }
}

TEST(HttpDate, StrictAboutEverythingElse) {
  const char* refused[] = {
      "",
      "Sun, 06 Nov 1994 08:49:37 GMT ",  // trailing space
      " Sun, 06 Nov 1994 08:49:37 GMT",  // leading space
      "Sun, 06 Nov 1994 08:49:37 UTC",   // only GMT
      "Sun, 06 Nov 1994 08:49:37 gmt",   // case-sensitive
      "sun, 06 Nov 1994 08:49:37 GMT",
      "Sun, 06 nov 1994 08:49:37 GMT",
      "Sun, 6 Nov 1994 08:49:37 GMT",    // two-digit day
      "Sun,  06 Nov 1994 08:49:37 GMT",  // two spaces
      "Sun, 06 Nov 94 08:49:37 GMT",     // four-digit year
      "Sun, 06 Nov 1994 8:49:37 GMT",
      "Sun, 06 Nov 1994 08:49 GMT",
      "Mon, 06 Nov 1994 08:49:37 GMT",  // wrong weekday
      "Sun, 31 Nov 1994 08:49:37 GMT",  // no such day
      "Tue, 29 Feb 1994 08:49:37 GMT",
      "Sun, 06 Nov 1994 24:00:00 GMT",
      "Sun, 06 Nov 1994 08:60:00 GMT",
      "Sun, 06 Nov 1994 08:49:61 GMT",
      "Sun, 06 Foo 1994 08:49:37 GMT",
      "Sunday, 06 Nov 1994 08:49:37 GMT",  // long day name with the fixdate body
      "Sun, 06-Nov-94 08:49:37 GMT",       // short day name with the RFC 850 body
      "Sunday, 06-Nov-1994 08:49:37 GMT",
      "Sun Nov 6 08:49:37 1994",  // asctime pads a one-digit day with a space
      "Sun Nov  6 08:49:37 1994 GMT",
      "1994-11-06T08:49:37Z",
      "5",
  };
  for (const char* text : refused) EXPECT_FALSE(parse_http_date(text, kNov6).has_value()) << text;
}

TEST(HttpDate, CalendarEdges) {
  auto leap_day = parse_http_date("Thu, 29 Feb 2024 00:00:00 GMT", kNov6);
  ASSERT_TRUE(leap_day.has_value());
  EXPECT_EQ(*leap_day, sys_days{year{2024} / 2 / 29});
  // The grammar's leap second counts as the next second.
  auto leap_second = parse_http_date("Sat, 31 Dec 2016 23:59:60 GMT", kNov6);
  ASSERT_TRUE(leap_second.has_value());
  EXPECT_EQ(*leap_second, sys_days{year{2017} / 1 / 1});
}

TEST(HttpDate, TwoDigitYearsNeverLieMoreThanFiftyYearsAhead) {
  const auto now = sys_days{year{2025} / 6 / 1} + 0s;
  struct Case {
    const char* text;
    int year;
  };
  const Case cases[] = {
      {"Tuesday, 01-Jan-30 00:00:00 GMT", 2030},
      {"Tuesday, 01-Jan-75 00:00:00 GMT", 2075},   // 50 years ahead is still ahead
      {"Thursday, 01-Jan-76 00:00:00 GMT", 1976},  // 51 years ahead: the past year instead
      {"Friday, 01-Jan-99 00:00:00 GMT", 1999},
      {"Wednesday, 01-Jan-25 00:00:00 GMT", 2025},
  };
  for (const auto& c : cases) {
    auto parsed = parse_http_date(c.text, now);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, sys_days{year{c.year} / 1 / 1}) << c.text;
  }
}

}  // namespace
}  // namespace qob
