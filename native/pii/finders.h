// Finding the accepted matches of every compiled rule in one text. Each rule's finder visits
// match starts in increasing order and skips only positions where no match can start (or
// where any match would be rejected), so the spans equal those of a plain leftmost-first
// search per rule.
#pragma once

#include <pcre2.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "pii/patterns.h"

namespace korvel::pii {

struct CompiledRule {
  PiiRule def;
  pcre2_code* code = nullptr;
};

// An accepted match of rule `rule` (its index in the engine's rules).
struct Span {
  size_t start;
  size_t end;
  uint32_t rule;
};

// Appends the accepted spans of every rule over `text` (valid UTF-8), in no particular order.
// `word` is `\w` compiled with the rules' options. With `plain`, each rule runs the plain
// search with no finder: the reference the finders must agree with. False when the matcher
// failed (a match or stack limit, or no matching state could be made).
bool find_spans(std::span<const CompiledRule> rules, const pcre2_code* word, std::string_view text,
                bool plain, std::vector<Span>& spans);

}  // namespace korvel::pii
