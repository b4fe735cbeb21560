// ASCII character tests, case folding, trimming and decimal parsing for protocol text
// (header values, enum names, digits in bodies), where locale-dependent <cctype> must not
// decide.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvel::core::ascii {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_hex_digit(char c) { return is_digit(c) || static_cast<unsigned char>((c | 0x20) - 'a') < 6; }
// The value of a hex digit of either case, or -1.
inline int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return is_hex_digit(c) ? (c | 0x20) - 'a' + 10 : -1;
}
inline bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}
inline char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Case-insensitive equality, for header names and tokens.
bool iequals(std::string_view a, std::string_view b);

// `s` without surrounding whitespace.
std::string_view trim(std::string_view s);

// Unsigned decimal: surrounding whitespace allowed, then an optional '+', then at least one
// digit and nothing else; values above `max` are refused.
std::optional<uint64_t> parse_unsigned(std::string_view s, uint64_t max);

// Signed decimal in int32 range: as parse_unsigned, with '-' allowed as well.
std::optional<int32_t> parse_int32(std::string_view s);

}  // namespace korvel::core::ascii
