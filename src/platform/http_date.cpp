#include "platform/http_date.hpp"

#include <algorithm>
#include <array>

#include "platform/text.hpp"

namespace qob {

namespace {

using namespace std::chrono;

constexpr std::array<std::string_view, 7> kDays{"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays{"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                    "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads the text left to right; any mismatch leaves it failed.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : rest_(text) {}
  bool ok() const { return ok_; }
  bool at_end() const { return ok_ && rest_.empty(); }

  void literal(std::string_view expected) {
    if (ok_ && rest_.substr(0, expected.size()) == expected) {
      rest_.remove_prefix(expected.size());
    } else {
      ok_ = false;
    }
  }
  int digits(std::size_t count) {
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (!ok_ || rest_.empty() || !text::is_ascii_digit(rest_[0])) {
        ok_ = false;
        return 0;
      }
      value = value * 10 + (rest_[0] - '0');
      rest_.remove_prefix(1);
    }
    return value;
  }
  // Index of the name in `names` that the text continues with (names of one list
  // never prefix each other), or -1.
  template <std::size_t N>
  int name(const std::array<std::string_view, N>& names) {
    if (!ok_) return -1;
    for (std::size_t i = 0; i < N; ++i) {
      if (rest_.substr(0, names[i].size()) == names[i]) {
        rest_.remove_prefix(names[i].size());
        return static_cast<int>(i);
      }
    }
    ok_ = false;
    return -1;
  }
  bool next_is(char c) const { return ok_ && !rest_.empty() && rest_[0] == c; }

 private:
  std::string_view rest_;
  bool ok_ = true;
};

struct Fields {
  int weekday = -1;  // 0 = Monday
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0;
};

void time_of_day(Cursor& in, Fields& f) {
  f.hour = in.digits(2);
  in.literal(":");
  f.minute = in.digits(2);
  in.literal(":");
  f.second = in.digits(2);
}

std::optional<sys_seconds> to_instant(const Fields& f) {
  // 23:59:60 is the grammar's leap second; it counts as the next second.
  if (f.hour > 23 || f.minute > 59 || f.second > 60) return std::nullopt;
  if (f.month < 1 || f.month > 12) return std::nullopt;
  year_month_day date{year{f.year}, month{static_cast<unsigned>(f.month)}, day{static_cast<unsigned>(f.day)}};
  if (!date.ok()) return std::nullopt;
  sys_days days{date};
  // A date on the wrong weekday contradicts itself.
  if (weekday{days}.iso_encoding() != static_cast<unsigned>(f.weekday + 1)) return std::nullopt;
  return sys_seconds{days} + hours{f.hour} + minutes{f.minute} + seconds{f.second};
}

// Sun, 06 Nov 1994 08:49:37 GMT
std::optional<Fields> imf_fixdate(std::string_view text) {
  Cursor in(text);
  Fields f;
  f.weekday = in.name(kDays);
  in.literal(", ");
  f.day = in.digits(2);
  in.literal(" ");
  f.month = in.name(kMonths) + 1;
  in.literal(" ");
  f.year = in.digits(4);
  in.literal(" ");
  time_of_day(in, f);
  in.literal(" GMT");
  if (!in.at_end()) return std::nullopt;
  return f;
}

// Sunday, 06-Nov-94 08:49:37 GMT
std::optional<Fields> rfc850_date(std::string_view text, int current_year) {
  Cursor in(text);
  Fields f;
  f.weekday = in.name(kLongDays);
  in.literal(", ");
  f.day = in.digits(2);
  in.literal("-");
  f.month = in.name(kMonths) + 1;
  in.literal("-");
  int two_digits = in.digits(2);
  in.literal(" ");
  time_of_day(in, f);
  in.literal(" GMT");
  if (!in.at_end()) return std::nullopt;
  // Same century as now, unless that lies more than 50 years ahead.
  f.year = current_year - current_year % 100 + two_digits;
  if (f.year > current_year + 50) f.year -= 100;
  return f;
}

// Sun Nov  6 08:49:37 1994
std::optional<Fields> asctime_date(std::string_view text) {
  Cursor in(text);
  Fields f;
  f.weekday = in.name(kDays);
  in.literal(" ");
  f.month = in.name(kMonths) + 1;
  in.literal(" ");
  if (in.next_is(' ')) {
    in.literal(" ");
    f.day = in.digits(1);
  } else {
    f.day = in.digits(2);
  }
  in.literal(" ");
  time_of_day(in, f);
  in.literal(" ");
  f.year = in.digits(4);
  if (!in.at_end()) return std::nullopt;
  return f;
}

}  // namespace

std::optional<sys_seconds> parse_http_date(std::string_view text, system_clock::time_point now) {
  std::optional<Fields> fields;
  // The weekday alone tells the forms apart: "Sun," / "Sunday," / "Sun ".
  if (text.size() > 3 && text[3] == ',') {
    fields = imf_fixdate(text);
  } else if (text.size() > 3 && text[3] == ' ') {
    fields = asctime_date(text);
  } else {
    const int current_year = static_cast<int>(year_month_day{floor<days>(now)}.year());
    fields = rfc850_date(text, current_year);
  }
  if (!fields) return std::nullopt;
  return to_instant(*fields);
}

nanoseconds time_until(sys_seconds date, system_clock::time_point now, nanoseconds longest) {
  // Both sides in whole seconds first: the dates of the grammar and any reading of a
  // nanosecond clock lie within a few hundred billion seconds of 1970.
  const sys_seconds now_seconds = floor<seconds>(now);
  const seconds whole_ahead = date - now_seconds;
  if (whole_ahead <= seconds::zero()) return nanoseconds::zero();
  if (whole_ahead > ceil<seconds>(longest) + seconds(1)) return longest;
  // Now within a few seconds of `longest`, so nanoseconds hold it.
  const nanoseconds ahead = nanoseconds(whole_ahead) - (now - now_seconds);
  return std::clamp(ahead, nanoseconds::zero(), longest);
}

}  // namespace qob
