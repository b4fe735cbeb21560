/*
 * Implements the checks declared in the header without allocating: each function reads the
 * candidate text and answers yes or no. The two decimal helpers serve the SSN and IPv4 checks, and
 * valid_ipv6 reaches valid_ipv4 through ipv6_groups when an address ends in a dotted tail.
 */
#include "pii/validators.h"

#include <cstdint>

#include "core/ascii.h"

namespace korvel::pii {
namespace {

// Also true for an empty string; callers that need at least one digit check the size first.
bool all_digits(std::string_view s) {
  for (char c : s) {
    if (!core::ascii::is_digit(c)) return false;
  }
  return true;
}

// Value of a string of at most a few decimal digits.
int small_number(std::string_view s) {
  // No digit check and no overflow guard: callers pass at most four bytes already checked by
  // all_digits, so the value stays below 10000.
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// The ':'-separated hex groups of one side of an IPv6 address; `allow_v4_tail` lets the
// last piece be a dotted IPv4 address, which counts as two groups. -1 when malformed.
int ipv6_groups(std::string_view side, bool allow_v4_tail) {
  // An empty side has no groups, e.g. "::1" gives an empty head and 0.
  if (side.empty()) return 0;
  int groups = 0;
  size_t pos = 0;
  while (true) {
    size_t colon = side.find(':', pos);
    std::string_view piece = side.substr(pos, colon == std::string_view::npos ? side.npos : colon - pos);
    const bool last = colon == std::string_view::npos;
    if (last && allow_v4_tail && piece.find('.') != std::string_view::npos) {
      if (!valid_ipv4(piece)) return -1;
      return groups + 2;
    }
    // An empty piece means a stray colon, e.g. "1:::2" splits at the first "::" and leaves the
    // tail ":2", which fails here.
    if (piece.empty() || piece.size() > 4) return -1;
    for (char c : piece) {
      if (!core::ascii::is_hex_digit(c)) return -1;
    }
    ++groups;
    if (last) return groups;
    pos = colon + 1;
  }
}

}  // namespace

// Walks from the right so the rightmost digit is never doubled and every second one is; doubling 7
// gives 14, reduced to 5 by subtracting 9. Separators are skipped without counting, so "4111 1111
// 1111 1111" is summed as sixteen digits.
bool valid_card_number(std::string_view text) {
  int digits = 0, sum = 0;
  for (size_t i = text.size(); i-- > 0;) {
    if (!core::ascii::is_digit(text[i])) continue;
    int d = text[i] - '0';
    if (digits % 2 == 1) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
    ++digits;
  }
  return digits >= 13 && digits <= 19 && sum % 10 == 0;
}

bool valid_ssn(std::string_view text) {
  // Shape first: positions 3 and 6 hold the dashes and the rest must be digits, as in
  // "123-45-6789".
  if (text.size() != 11 || text[3] != '-' || text[6] != '-') return false;
  std::string_view area = text.substr(0, 3), group = text.substr(4, 2), serial = text.substr(7, 4);
  if (!all_digits(area) || !all_digits(group) || !all_digits(serial)) return false;
  const int a = small_number(area);
  return a != 0 && a != 666 && a < 900 && small_number(group) != 0 && small_number(serial) != 0;
}

bool valid_ipv4(std::string_view text) {
  int parts = 0;
  size_t pos = 0;
  while (true) {
    size_t dot = text.find('.', pos);
    std::string_view part = text.substr(pos, dot == std::string_view::npos ? text.npos : dot - pos);
    // Each part has 1 to 3 digits; a trailing dot leaves an empty part, so "1.2.3.4." fails here.
    if (part.empty() || part.size() > 3 || !all_digits(part)) return false;
    // "01" is rejected as a leading zero while "0" alone passes.
    if (part.size() > 1 && part[0] == '0') return false;
    if (small_number(part) > 255) return false;
    // Counting inside the loop stops early on a fifth part, as in "1.2.3.4.5".
    if (++parts > 4) return false;
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  // Fewer parts, such as "1.2.3", fail here.
  return parts == 4;
}

bool valid_ipv6(std::string_view text) {
  // A '%' zone suffix rejects the whole text rather than being stripped.
  if (text.empty() || text.find('%') != std::string_view::npos) return false;
  const size_t gap = text.find("::");
  // Without "::" every group must be written: eight hex groups, or six plus a dotted tail.
  if (gap == std::string_view::npos) return ipv6_groups(text, true) == 8;
  // A second "::" would leave the length of each zero run undecided.
  if (text.find("::", gap + 1) != std::string_view::npos) return false;
  std::string_view head = text.substr(0, gap), tail = text.substr(gap + 2);
  // Only the tail may end in a dotted address; "fe80::1" gives h = 1 and t = 1, total 2, which
  // passes.
  const int h = ipv6_groups(head, false);
  const int t = ipv6_groups(tail, true);
  // "::" stands for at least one zero group.
  return h >= 0 && t >= 0 && h + t <= 7;
}

bool valid_aba_routing(std::string_view text) {
  // Worked case: "100000007" gives 3*(1+0+0) + 7*0 + (0+0+7) = 10, divisible by 10.
  if (text.size() != 9 || !all_digits(text)) return false;
  int d[9];
  bool any = false;
  for (int i = 0; i < 9; ++i) {
    d[i] = text[i] - '0';
    any = any || d[i] != 0;
  }
  // All zeros would give a sum of 0 and pass the test below, so they are rejected here.
  if (!any) return false;
  const int sum = 3 * (d[0] + d[3] + d[6]) + 7 * (d[1] + d[4] + d[7]) + (d[2] + d[5] + d[8]);
  return sum % 10 == 0;
}

// Computes the number modulo 97 one character at a time so no big integer is needed: a digit
// shifts the remainder one decimal place, a letter (10-35) two. rem stays below 97, so rem * 100 +
// 35 fits in 32 bits.
bool valid_iban(std::string_view text) {
  if (text.size() < 4) return false;
  uint32_t rem = 0;
  const auto feed = [&rem](char c) {
    if (core::ascii::is_digit(c)) {
      rem = (rem * 10 + static_cast<uint32_t>(c - '0')) % 97;
    } else if (c >= 'A' && c <= 'Z') {
      rem = (rem * 100 + static_cast<uint32_t>(c - 'A' + 10)) % 97;
    } else {
      // Lowercase letters, spaces and any other byte reject the candidate.
      return false;
    }
    return true;
  };
  // Feeding from index 4 and then the first four moves the prefix to the end without copying.
  for (size_t i = 4; i < text.size(); ++i) {
    if (!feed(text[i])) return false;
  }
  for (size_t i = 0; i < 4; ++i) {
    if (!feed(text[i])) return false;
  }
  return rem == 1;
}

}  // namespace korvel::pii
