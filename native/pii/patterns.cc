/*
 * Holds the built-in detection rules as one constant table, handed out by builtin_rules. Each
 * entry pairs a category and a regex (with its compile options) with a validator that must accept
 * a match, a label, whether a rejected match may be shrunk to a shorter prefix (set only for card
 * numbers), and the finder the scan uses to skip positions where no match can start. Prefix rules
 * also carry the literal, a set of allowed next bytes and one required byte after that, so "gh",
 * "pousr", '_' admits "ghp_" before the regex runs.
 */
#include "pii/patterns.h"

#include <pcre2.h>

namespace korvel::pii {
namespace {

using C = Category;
using V = Validator;
using F = Finder;

// Secret prefixes are those of the credential formats named: OpenAI-style "sk-" keys, AWS
// access key ids ("AKIA"), GitHub tokens (ghp_, gho_, ghu_, ghs_, ghr_), Slack tokens
// (xoxb-, xoxa-, xoxp-, xoxr-, xoxs-) and Google API keys ("AIza").
constexpr PiiRule kRules[] = {
    {C::Email, R"([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})", 0, V::None, "[EMAIL]", false, F::AtSign},
    {C::PhoneNumber, R"((?:\+1[ .-]?)?\(?[2-9][0-9]{2}\)?[ .-][0-9]{3}[ .-][0-9]{4}\b)", 0, V::None,
     "[PHONE]", false, F::PhoneGroups},
    {C::CreditCard, R"(\b[0-9](?:[ -]?[0-9]){12,18}\b)", 0, V::CardNumber, "", true, F::CardCluster},
    {C::UsSsn, R"(\b[0-9]{3}-[0-9]{2}-[0-9]{4}\b)", 0, V::Ssn, "[SSN]", false, F::SsnShape},
    {C::IpAddress, R"(\b[0-9]{1,3}(?:\.[0-9]{1,3}){3,}\b)", 0, V::Ipv4, "[IP_ADDRESS]", false, F::Ipv4Chain},
    {C::IpAddress, R"(\b(?:[0-9A-Fa-f]{1,4}:){2,}[0-9A-Fa-f:]*[0-9A-Fa-f]\b)", 0, V::Ipv6, "[IP_ADDRESS]",
     false, F::Ipv6Run},
    {C::UsBankRouting, R"(\b[0-9]{9}\b)", 0, V::AbaRouting, "[BANK_ROUTING]", false, F::NineDigits},
    {C::Iban, R"(\b[A-Z]{2}[0-9]{2}[A-Z0-9]{11,30}\b)", 0, V::Iban, "[IBAN]", false, F::IbanDigits},
    {C::Secret, R"(\bsk-[A-Za-z0-9_-]{16,})", 0, V::None, "[SECRET]", false, F::Prefix, "sk-"},
    {C::Secret, R"(\bAKIA[0-9A-Z]{16}\b)", 0, V::None, "[SECRET]", false, F::Prefix, "AKIA"},
    {C::Secret, R"(\bgh[pousr]_[A-Za-z0-9]{36}\b)", 0, V::None, "[SECRET]", false, F::Prefix, "gh", "pousr",
     '_'},
    {C::Secret, R"(\bxox[baprs]-[A-Za-z0-9-]{10,})", 0, V::None, "[SECRET]", false, F::Prefix, "xox", "baprs",
     '-'},
    {C::Secret, R"(\bAIza[0-9A-Za-z_-]{35}\b)", 0, V::None, "[SECRET]", false, F::Prefix, "AIza"},
    {C::Secret, R"(\bbearer\s+[A-Za-z0-9._~+/-]{16,}=*)", PCRE2_CASELESS, V::None, "[SECRET]", false,
     F::Bearer},
    {C::Secret, R"(-----BEGIN [A-Z ]*PRIVATE KEY-----.*?-----END [A-Z ]*PRIVATE KEY-----)", PCRE2_DOTALL,
     V::None, "[SECRET]", false, F::PemBlock},
};

}  // namespace

// The span views the static array itself, so it stays valid for the whole program and no rule is
// copied.
std::span<const PiiRule> builtin_rules() { return kRules; }

}  // namespace korvel::pii
