#pragma once
// HTTP dates as Retry-After and similar fields carry them: the preferred
// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") and the two obsolete forms that
// recipients must still accept, RFC 850 ("Sunday, 06-Nov-94 08:49:37 GMT") and
// asctime ("Sun Nov  6 08:49:37 1994"). Strict: exact spacing, case-sensitive
// names, no surrounding white space, a real calendar date on its right weekday.
#include <chrono>
#include <optional>
#include <string_view>

namespace qob {

// The instant the text names (UTC), or none when it is not an HTTP-date. `now`
// decides the century of an RFC 850 two-digit year: a year that would lie more
// than 50 years ahead of it is taken as the most recent past year with those digits.
// Whole seconds: every year from 0000 to 9999 fits, while a nanosecond clock holds
// only about 1678 to 2262.
std::optional<std::chrono::sys_seconds> parse_http_date(
    std::string_view text, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// How long from `now` until `date`: zero when the date is not later, `longest` when
// it lies further ahead, and otherwise the exact difference, fractions of a second
// included. Worked out in seconds first, so no date or clock reading overflows it.
std::chrono::nanoseconds time_until(std::chrono::sys_seconds date, std::chrono::system_clock::time_point now,
                                    std::chrono::nanoseconds longest);

}  // namespace qob
