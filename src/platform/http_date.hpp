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
std::optional<std::chrono::system_clock::time_point> parse_http_date(
    std::string_view text, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace qob
