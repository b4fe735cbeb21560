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
    {C::email, R"([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})", 0, V::none, "[EMAIL]", false,
     F::at_sign},
    {C::phone_number, R"((?:\+1[ .-]?)?\(?[2-9][0-9]{2}\)?[ .-][0-9]{3}[ .-][0-9]{4}\b)", 0, V::none,
     "[PHONE]", false, F::phone_groups},
    {C::credit_card, R"(\b[0-9](?:[ -]?[0-9]){12,18}\b)", 0, V::card_number, "", true, F::card_cluster},
    {C::us_ssn, R"(\b[0-9]{3}-[0-9]{2}-[0-9]{4}\b)", 0, V::ssn, "[SSN]", false, F::ssn_shape},
    {C::ip_address, R"(\b[0-9]{1,3}(?:\.[0-9]{1,3}){3,}\b)", 0, V::ipv4, "[IP_ADDRESS]", false,
     F::ipv4_chain},
    {C::ip_address, R"(\b(?:[0-9A-Fa-f]{1,4}:){2,}[0-9A-Fa-f:]*[0-9A-Fa-f]\b)", 0, V::ipv6,
     "[IP_ADDRESS]", false, F::ipv6_run},
    {C::us_bank_routing, R"(\b[0-9]{9}\b)", 0, V::aba_routing, "[BANK_ROUTING]", false,
     F::nine_digits},
    {C::iban, R"(\b[A-Z]{2}[0-9]{2}[A-Z0-9]{11,30}\b)", 0, V::iban, "[IBAN]", false, F::iban_digits},
    {C::secret, R"(\bsk-[A-Za-z0-9_-]{16,})", 0, V::none, "[SECRET]", false, F::prefix, "sk-"},
    {C::secret, R"(\bAKIA[0-9A-Z]{16}\b)", 0, V::none, "[SECRET]", false, F::prefix, "AKIA"},
    {C::secret, R"(\bgh[pousr]_[A-Za-z0-9]{36}\b)", 0, V::none, "[SECRET]", false, F::prefix, "gh",
     "pousr", '_'},
    {C::secret, R"(\bxox[baprs]-[A-Za-z0-9-]{10,})", 0, V::none, "[SECRET]", false, F::prefix, "xox",
     "baprs", '-'},
    {C::secret, R"(\bAIza[0-9A-Za-z_-]{35}\b)", 0, V::none, "[SECRET]", false, F::prefix, "AIza"},
    {C::secret, R"(\bbearer\s+[A-Za-z0-9._~+/-]{16,}=*)", PCRE2_CASELESS, V::none, "[SECRET]", false,
     F::bearer},
    {C::secret, R"(-----BEGIN [A-Z ]*PRIVATE KEY-----.*?-----END [A-Z ]*PRIVATE KEY-----)", PCRE2_DOTALL,
     V::none, "[SECRET]", false, F::pem_block},
};

}  // namespace

std::span<const PiiRule> builtin_rules() { return kRules; }

}  // namespace korvel::pii
