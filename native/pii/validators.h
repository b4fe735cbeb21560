// Structure and checksum checks run on candidate matches: a match is only masked when the
// text really is what the rule describes (a Luhn-valid card number, a routable IPv4
// address, ...), which keeps order numbers, versions and ids out of the output.
#pragma once

#include <string_view>

namespace korvel::pii {

// 13 to 19 decimal digits (other characters ignored) passing the Luhn check.
bool valid_card_number(std::string_view text);

// AAA-GG-SSSS with area not 000, 666 or 900-999, group not 00 and serial not 0000.
bool valid_ssn(std::string_view text);

// Exactly four dotted decimal parts, each 0-255 without a leading zero.
bool valid_ipv4(std::string_view text);

// One of the IPv6 text forms: eight groups of one to four hex digits, fewer with a single
// "::" standing for one or more zero groups, optionally ending in a dotted IPv4 address
// that stands for the last two groups. No zone identifier.
bool valid_ipv6(std::string_view text);

// Nine digits, not all zero, with 3(d1+d4+d7) + 7(d2+d5+d8) + (d3+d6+d9) divisible by 10.
bool valid_aba_routing(std::string_view text);

// First four characters moved to the end, letters read as 10-35, remainder 1 modulo 97.
bool valid_iban(std::string_view text);

}  // namespace korvel::pii
