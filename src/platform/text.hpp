#pragma once
// UTF-8 text helpers. Limits in this program are counted in UTF-8 bytes of the
// untrimmed text; "blank" means nothing is left after trimming Unicode White_Space.
// Also the ASCII character classes and decimal numbers that formats (URLs, HTTP,
// `.env`, settings) define byte by byte, the same in every locale.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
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

// ASCII classes: no byte of 0x80 and above is in any of them.
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_alphanumeric(char c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
constexpr bool is_ascii_hex_digit(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// The value of a hexadecimal digit, or -1 for any other byte.
constexpr int hex_digit_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// At least one byte, and every byte an ASCII digit.
bool is_ascii_digits(std::string_view s);

enum class LeadingPlus { refused, allowed };

// A decimal number: ASCII digits only (at least one; leading zeros are fine), after
// one "+" when `plus` allows it, whose value is at most `max`. Anything else gives
// none: a "-", white space anywhere, any other byte, or a value above `max`, which is
// never wrapped however many digits it has.
std::optional<std::uint64_t> parse_decimal(std::string_view text,
                                           std::uint64_t max = std::numeric_limits<std::uint64_t>::max(),
                                           LeadingPlus plus = LeadingPlus::refused);

}  // namespace qob::text
