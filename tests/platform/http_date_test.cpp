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

// Years far from 1970 lie outside what a nanosecond clock can hold; the instant is
// still read exactly, to the second.
TEST(HttpDate, YearsFarFromNowAreReadExactly) {
  struct Case {
    const char* text;
    sys_days day;
    seconds time;
  };
  const Case cases[] = {
      {"Mon, 06 Nov 0997 08:49:37 GMT", year{997} / 11 / 6, 8h + 49min + 37s},
      {"Sun Nov 06 08:49:37 9194", year{9194} / 11 / 6, 8h + 49min + 37s},
      {"Fri, 01 Jan 3672 00:00:00 GMT", year{3672} / 1 / 1, 0s},
      {"Fri, 31 Dec 9999 23:59:59 GMT", year{9999} / 12 / 31, 23h + 59min + 59s},
      {"Sat, 01 Jan 0000 00:00:00 GMT", year{0} / 1 / 1, 0s},
      {"Fri, 01 Jan 1677 00:00:00 GMT", year{1677} / 1 / 1, 0s},
      {"Thu, 01 Jan 2263 00:00:00 GMT", year{2263} / 1 / 1, 0s},
  };
  for (const auto& c : cases) {
    auto parsed = parse_http_date(c.text, kNov6);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    // Compared as counts of seconds, so that the check itself cannot overflow.
    EXPECT_EQ(floor<seconds>(*parsed).time_since_epoch().count(), (c.day + c.time).time_since_epoch().count())
        << c.text;
  }
}

TEST(HttpDate, TimeUntilADateStaysWithinZeroAndTheLongestWait) {
  const system_clock::time_point now = kNov6 + 500ms;
  struct Case {
    const char* date;
    nanoseconds want;
  };
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:51:08 GMT", 90500ms},  // exact, fractions kept
      {"Sun, 06 Nov 1994 08:49:38 GMT", 500ms},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 0ns},  // half a second ago
      {"Sun, 06 Nov 1994 08:59:37 GMT", 599500ms},
      {"Sun, 06 Nov 1994 08:59:38 GMT", 600s},  // half a second beyond the longest wait
      {"Fri, 31 Dec 9999 23:59:59 GMT", 600s},
      {"Sun Nov 06 08:49:37 9194", 600s},
      {"Fri, 01 Jan 3672 00:00:00 GMT", 600s},
      {"Mon, 06 Nov 0997 08:49:37 GMT", 0ns},
      {"Sat, 01 Jan 0000 00:00:00 GMT", 0ns},
  };
  for (const auto& c : cases) {
    auto date = parse_http_date(c.date, now);
    ASSERT_TRUE(date.has_value()) << c.date;
    EXPECT_EQ(time_until(*date, now, 600s), c.want) << c.date;
  }
  // A clock far from 1970 does not overflow it either.
  const auto far_now = time_point_cast<system_clock::duration>(sys_days{year{2262} / 1 / 1});
  EXPECT_EQ(time_until(*parse_http_date("Fri, 31 Dec 9999 23:59:59 GMT", far_now), far_now, 120s), 120s);
  EXPECT_EQ(time_until(*parse_http_date("Sat, 01 Jan 0000 00:00:00 GMT", far_now), far_now, 120s), 0ns);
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
