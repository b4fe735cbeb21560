/*
 * Locale-free ASCII helpers: case-insensitive comparison, whitespace trimming and bounded decimal
 * parsing, where the parsers trim and strip a sign before handing the bare digits to one shared
 * overflow-checked loop.
 */
#include "core/ascii.h"

namespace korvel::core::ascii {
namespace {

// Digits only, at least one, at most `max`.
std::optional<uint64_t> digits(std::string_view s, uint64_t max) {
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // This refuses before multiplying, so n never passes max. With max 255 and n 25, a digit 6
    // fails since 25 > 249 / 10, while a 5 passes since 25 is not above 25.
    if (n > (max - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::optional<uint64_t> parse_unsigned(std::string_view s, uint64_t max) {
  s = trim(s);
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  return digits(s, max);
}

std::optional<int32_t> parse_int32(std::string_view s) {
  s = trim(s);
  const bool negative = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  // The negative bound is one larger so that -2147483648 parses; the negation below goes through
  // int64 because that magnitude does not fit int32.
  const auto n = digits(s, negative ? uint64_t{INT32_MAX} + 1 : uint64_t{INT32_MAX});
  if (!n) return std::nullopt;
  return static_cast<int32_t>(negative ? -static_cast<int64_t>(*n) : static_cast<int64_t>(*n));
}

}  // namespace korvel::core::ascii
