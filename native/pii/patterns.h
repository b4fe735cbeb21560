// The built-in PII rules: eight categories, fifteen rules in a fixed order (the order breaks
// ties when spans are merged). Each rule also names the way its candidates are found, so
// that the regular expression only runs where a match can start.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace korvel::pii {

enum class Category : uint8_t {
  Email,
  PhoneNumber,
  CreditCard,
  UsSsn,
  IpAddress,
  UsBankRouting,
  Iban,
  Secret,
};

inline constexpr std::array<std::string_view, 8> kCategoryNames = {
    "email", "phone_number", "credit_card", "us_ssn", "ip_address", "us_bank_routing", "iban", "secret",
};

inline std::string_view category_name(Category c) { return kCategoryNames[static_cast<size_t>(c)]; }

enum class Validator : uint8_t { None, CardNumber, Ssn, Ipv4, Ipv6, AbaRouting, Iban };

// How the candidates of a rule are found (see finders.cc). Every finder visits match starts in
// increasing order and skips only positions where no match can start (or where any match
// would be rejected), so the result equals a plain leftmost-first search.
enum class Finder : uint8_t {
  Search,       // the regex's own search
  AtSign,       // from each '@' back to the start of its local part
  PhoneGroups,  // a run of exactly three digits between separators, then one of four
  CardCluster,  // digit runs of a cluster (runs joined by single separators) of 13+ digits
  SsnShape,     // a run of exactly three digits followed by '-'
  NineDigits,   // a run of exactly nine digits
  IbanDigits,   // a run of two or more digits after two capital letters
  Ipv4Chain,    // dotted digit chains: only the last four or five parts can be accepted
  Ipv6Run,      // runs of hex digits and colons: every match of a run ends at one place
  Prefix,       // a fixed literal prefix, optionally followed by one of a set and a char
  Bearer,       // the word "bearer" in any case
  PemBlock,     // "-----BEGIN " lines; the search stops once no end line follows
};

struct PiiRule {
  Category category;
  std::string_view pattern;
  uint32_t compile_options;  // PCRE2 options beyond UTF and UCP
  Validator validator;
  std::string_view replacement;  // empty for the card mask
  bool shrink_on_reject;
  Finder finder;
  // For Finder::Prefix: the literal, then (when not empty) one byte of `follow_set`, then
  // `follow_char` (when not 0).
  std::string_view prefix = {};
  std::string_view follow_set = {};
  char follow_char = 0;
};

std::span<const PiiRule> builtin_rules();

}  // namespace korvel::pii
