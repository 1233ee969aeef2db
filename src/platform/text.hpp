#pragma once
// UTF-8 text helpers. Limits in this program are counted in UTF-8 bytes of the
// untrimmed text; "blank" means nothing is left after trimming Unicode White_Space.
#include <cstddef>
#include <string>
#include <string_view>

namespace qob::text {

bool is_valid_utf8(std::string_view bytes);

// Trims the characters with the Unicode White_Space property from both ends
// (not the C locale's isspace). Invalid UTF-8 at an end is left in place.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
inline bool is_blank(std::string_view s) { return trim(s).empty(); }

// Number of Unicode scalar values in valid UTF-8 text.
std::size_t char_count(std::string_view utf8);

// Invalid UTF-8 made valid, so the text can go anywhere text goes: each maximal
// subpart of an ill-formed sequence (the longest start of a valid sequence found
// there, or a single byte that can start none) becomes one U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace qob::text
