#include "pii/engine.h"

#include <pcre2.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/utf8.h"
#include "pii/validators.h"

namespace korvel::pii {

class PiiEngine {
 public:
  struct Rule {
    PiiRule def;
    pcre2_code* code = nullptr;
  };

  PiiEngine() = default;
  PiiEngine(const PiiEngine&) = delete;
  PiiEngine& operator=(const PiiEngine&) = delete;
  ~PiiEngine() {
    for (Rule& r : rules) pcre2_code_free(r.code);
    pcre2_code_free(word);
  }

  std::vector<Rule> rules;
  // `\w` under the engine's options: decides word boundaries next to non-ASCII characters
  // where a finder has to reason about them itself.
  pcre2_code* word = nullptr;
};

namespace {

constexpr uint32_t kCompileOptions = PCRE2_UTF | PCRE2_UCP;
constexpr size_t kNone = std::numeric_limits<size_t>::max();
// The longest text the IPv6 validator accepts ("x:x:x:x:x:x:x:x", four digits per group);
// matches never hold dots, so the embedded IPv4 form does not arise.
constexpr size_t kMaxIpv6Text = 39;
// Fewest digits a card number holds.
constexpr int kMinCardDigits = 13;

const std::string_view kKnownCategories =
    " (known: email, phone_number, credit_card, us_ssn, ip_address, us_bank_routing, iban, secret)";

inline bool is_digit(unsigned char c) { return static_cast<unsigned char>(c - '0') < 10; }
inline bool is_hex(unsigned char c) {
  return is_digit(c) || static_cast<unsigned char>((c | 0x20) - 'a') < 6;
}
inline bool is_hex_or_colon(unsigned char c) { return c == ':' || is_hex(c); }
inline bool is_phone_separator(unsigned char c) { return c == ' ' || c == '.' || c == '-'; }
inline bool is_ascii_word(unsigned char c) {
  return is_digit(c) || static_cast<unsigned char>((c | 0x20) - 'a') < 26 || c == '_';
}
// The local-part class of the e-mail rule.
inline bool is_local(unsigned char c) {
  return is_ascii_word(c) || c == '.' || c == '%' || c == '+' || c == '-';
}

// First ASCII digit at or after `from`, or `n`.
size_t find_digit(const char* s, size_t n, size_t from) {
  size_t i = from;
#if defined(__SSE2__)
  const __m128i zero = _mm_set1_epi8('0'), nine = _mm_set1_epi8(9);
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)), zero);
    const int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(v, nine), v));
    if (mask) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  for (; i < n; ++i) {
    if (is_digit(static_cast<unsigned char>(s[i]))) return i;
  }
  return n;
}

// First position of the two bytes `a`, `b` at or after `from`, or `n`; with `fold` 0x20 the
// bytes are compared with that bit set (ASCII letters in either case, `a` and `b` lower-case).
size_t find_pair(const char* s, size_t n, size_t from, char a, char b, uint8_t fold) {
  size_t i = from;
#if defined(__SSE2__)
  const __m128i fa = _mm_set1_epi8(a), fb = _mm_set1_epi8(b), bit = _mm_set1_epi8(static_cast<char>(fold));
  for (; i + 17 <= n; i += 16) {
    const __m128i v0 = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)), bit);
    const __m128i v1 = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 1)), bit);
    const int mask = _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(v0, fa), _mm_cmpeq_epi8(v1, fb)));
    if (mask) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  for (; i + 1 < n; ++i) {
    if ((static_cast<unsigned char>(s[i]) | fold) == static_cast<unsigned char>(a) &&
        (static_cast<unsigned char>(s[i + 1]) | fold) == static_cast<unsigned char>(b)) {
      return i;
    }
  }
  return n;
}

// First occurrence of `literal` (two bytes or more) at or after `from`, or `n`. Candidates
// come from its first pair of distinct bytes, which is rarer than a repeated one ("-B" in
// "-----BEGIN ").
size_t find_literal(const char* s, size_t n, size_t from, std::string_view literal) {
  size_t k = 0;
  while (k + 2 < literal.size() && literal[k] == literal[k + 1]) ++k;
  for (size_t i = from + k; i < n;) {
    const size_t at = find_pair(s, n, i, literal[k], literal[k + 1], 0);
    if (at == n) break;
    const size_t start = at - k;
    if (start + literal.size() <= n && std::memcmp(s + start, literal.data(), literal.size()) == 0) return start;
    i = at + 1;
  }
  return n;
}

size_t utf8_char_len(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  return 2;
}

// Per-thread matching state: engines are shared and never written, so everything a match
// writes lives here.
struct Scratch {
  pcre2_match_data* data = nullptr;
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* stack = nullptr;

  Scratch() {
    data = pcre2_match_data_create(1, nullptr);
    context = pcre2_match_context_create(nullptr);
    stack = pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr);
    if (context && stack) pcre2_jit_stack_assign(context, nullptr, stack);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    pcre2_jit_stack_free(stack);
    pcre2_match_context_free(context);
    pcre2_match_data_free(data);
  }
  bool ready() const { return data && context; }
};

Scratch& thread_scratch() {
  thread_local Scratch scratch;
  return scratch;
}

struct Span {
  size_t start;
  size_t end;
  uint32_t rule;
};

enum class Hit : uint8_t { match, none, error };

// Collects the accepted spans of every rule over one text.
class Scan {
 public:
  Scan(const PiiEngine& engine, std::string_view text, Scratch& scratch)
      : engine_(engine), s_(text.data()), n_(text.size()), scratch_(scratch) {}

  std::vector<Span> spans;

  // Runs rule `r` over the whole text; false when the matcher failed.
  bool run(uint32_t r, bool plain) {
    const PiiRule& def = engine_.rules[r].def;
    if (plain) return run_search(r);
    switch (def.finder) {
      case Finder::search: return run_search(r);
      case Finder::at_sign: return run_at_sign(r);
      case Finder::phone_groups: return run_phone(r);
      case Finder::card_cluster: return run_card(r);
      case Finder::ssn_shape: return run_digit_runs(r, 3, '-');
      case Finder::nine_digits: return run_digit_runs(r, 9, 0);
      case Finder::iban_digits: return run_iban(r);
      case Finder::ipv4_chain: return run_ipv4(r);
      case Finder::ipv6_run: return run_ipv6(r);
      case Finder::prefix: return run_prefix(r);
      case Finder::bearer: return run_bearer(r);
      case Finder::pem_block: return run_pem(r);
    }
    return true;
  }

 private:
  unsigned char at(size_t i) const { return static_cast<unsigned char>(s_[i]); }

  // One match attempt of rule `r` from `start` over the first `end` bytes of the text (the
  // whole text unless a finder knows a shorter window gives the same result).
  Hit match(uint32_t r, size_t start, uint32_t options, size_t end = kNone) {
    return match_code(engine_.rules[r].code, start, options, end);
  }

  Hit match_code(const pcre2_code* code, size_t start, uint32_t options, size_t end) {
    if (end == kNone) end = n_;
    // Finders keep the work linear; the limit only has to stop a runaway, so it grows with
    // the subject rather than failing long but honest texts.
    const uint64_t limit = 10'000'000ULL + 32ULL * end;
    pcre2_set_match_limit(scratch_.context,
                          static_cast<uint32_t>(std::min<uint64_t>(limit, UINT32_MAX)));
    const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(s_), end, start,
                               options | PCRE2_NO_UTF_CHECK, scratch_.data, scratch_.context);
    if (rc >= 0) {
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(scratch_.data);
      ms_ = ov[0];
      me_ = ov[1];
      return Hit::match;
    }
    return rc == PCRE2_ERROR_NOMATCH ? Hit::none : Hit::error;
  }

  size_t next_char(size_t i) const { return i + utf8_char_len(at(i)); }

  bool accepts(Validator v, size_t start, size_t end) const {
    const std::string_view t(s_ + start, end - start);
    switch (v) {
      case Validator::none: return true;
      case Validator::card_number: return valid_card_number(t);
      case Validator::ssn: return valid_ssn(t);
      case Validator::ipv4: return valid_ipv4(t);
      case Validator::ipv6: return valid_ipv6(t);
      case Validator::aba_routing: return valid_aba_routing(t);
      case Validator::iban: return valid_iban(t);
    }
    return false;
  }

  // Validates the last match of rule `r`. On acceptance records the span and returns true;
  // `*resume` is where the search goes on either way.
  bool consider(uint32_t r, size_t* resume) {
    const PiiRule& def = engine_.rules[r].def;
    const size_t ms = ms_, me = me_;
    if (accepts(def.validator, ms, me)) {
      spans.push_back({ms, me, r});
      *resume = me;
      return true;
    }
    if (def.shrink_on_reject) {
      // Prefixes ending in a digit that a separator follows inside the match, longest first.
      int digits = 0;  // in [ms, k)
      for (size_t i = ms; i < me; ++i) digits += is_digit(at(i));
      for (size_t k = me - 1; k > ms; --k) {
        digits -= is_digit(at(k));
        if (is_digit(at(k)) || !is_digit(at(k - 1))) continue;
        if (digits < kMinCardDigits) break;
        if (accepts(def.validator, ms, k)) {
          spans.push_back({ms, k, r});
          *resume = k;
          return true;
        }
      }
    }
    *resume = next_char(ms);
    return false;
  }

  // Whether the character at `i` is a word character (false at the end of the text).
  bool word_at(size_t i) {
    if (i >= n_) return false;
    if (at(i) < 0x80) return is_ascii_word(at(i));
    return match_code(engine_.word, i, PCRE2_ANCHORED, kNone) == Hit::match;
  }

  // The plain leftmost-first search, resuming after each match as the validator decides.
  bool run_search(uint32_t r) {
    size_t p = 0;
    while (p < n_) {
      const Hit h = match(r, p, 0);
      if (h == Hit::none) break;
      if (h == Hit::error) return false;
      consider(r, &p);
    }
    return true;
  }

  size_t digit_run_end(size_t i) const {
    while (i < n_ && is_digit(at(i))) ++i;
    return i;
  }

  // "-dd-dddd" at `i`, the rest of a social security number after its first three digits.
  bool ssn_tail_at(size_t i) const {
    if (i + 8 > n_) return false;
    for (size_t k = 0; k < 8; ++k) {
      const unsigned char c = at(i + k);
      if (k == 0 || k == 3 ? c != '-' : !is_digit(c)) return false;
    }
    return true;
  }

  // Rules whose matches start at the start of a digit run of an exact length (a word
  // boundary before a digit rules out a digit before it), optionally followed by one given
  // character: the social security number and routing number shapes.
  bool run_digit_runs(uint32_t r, size_t length, char next) {
    size_t p = 0;
    while (p < n_) {
      const size_t i = find_digit(s_, n_, p);
      if (i == n_) break;
      const size_t j = digit_run_end(i);
      p = j;
      if (j - i != length || (next && (j >= n_ || at(j) != static_cast<unsigned char>(next)))) continue;
      if (next == '-' && !ssn_tail_at(j)) continue;
      const Hit h = match(r, i, PCRE2_ANCHORED);
      if (h == Hit::error) return false;
      if (h == Hit::match) {
        consider(r, &p);
        p = std::max(p, j);  // no match starts inside the run
      }
    }
    return true;
  }

  // A card match lies inside a cluster of digit runs joined by single spaces or hyphens and
  // starts at one of its runs; clusters of fewer than 13 digits are passed over whole.
  bool run_card(uint32_t r) {
    size_t p = 0;
    while (p < n_) {
      const size_t i = find_digit(s_, n_, p);
      if (i == n_) break;
      size_t j = i, digits = 0;
      while (true) {
        const size_t e = digit_run_end(j);
        digits += e - j;
        j = e;
        if (j + 1 < n_ && (at(j) == ' ' || at(j) == '-') && is_digit(at(j + 1))) {
          ++j;
          continue;
        }
        break;
      }
      if (digits >= static_cast<size_t>(kMinCardDigits)) {
        size_t resume = i;
        for (size_t k = i; k < j;) {
          if (k >= resume && (k == i || !is_digit(at(k - 1)))) {
            const Hit h = match(r, k, PCRE2_ANCHORED);
            if (h == Hit::error) return false;
            if (h == Hit::match) consider(r, &resume);
          }
          k = k >= resume ? k + 1 : resume;
        }
      }
      p = j;
    }
    return true;
  }

  // An IBAN match has two capitals right before the start of a digit run.
  bool run_iban(uint32_t r) {
    size_t p = 0;
    while (p < n_) {
      const size_t i = find_digit(s_, n_, std::max<size_t>(p, 2));
      if (i == n_) break;
      const size_t j = digit_run_end(i);
      const size_t start = i - 2;
      const bool capitals = static_cast<unsigned char>(at(i - 1) - 'A') < 26 &&
                            static_cast<unsigned char>(at(i - 2) - 'A') < 26;
      if (j - i >= 2 && capitals && start >= p) {
        const Hit h = match(r, start, PCRE2_ANCHORED);
        if (h == Hit::error) return false;
        if (h == Hit::match && consider(r, &p)) continue;
      }
      p = j;
    }
    return true;
  }

  // Every phone match has a middle group: a run of exactly three digits between single
  // separators, followed by a run of exactly four digits and a word boundary. A match
  // with that middle group starts at most nine characters before it ("+1 (AAA) "), so
  // the search for it runs on that window only; no match with a later middle group can
  // start earlier (its area code would be this middle group, but it is followed by four
  // digits, not three).
  bool run_phone(uint32_t r) {
    static constexpr size_t kLead = 9;
    size_t p = 0, from = 0;
    while (from < n_) {
      const size_t m = find_digit(s_, n_, from);
      if (m == n_) break;
      const size_t me = digit_run_end(m);
      from = me;
      if (me - m != 3 || m == 0 || me + 1 >= n_ || !is_phone_separator(at(m - 1)) ||
          !is_phone_separator(at(me)) || !is_digit(at(me + 1))) {
        continue;
      }
      const size_t end = digit_run_end(me + 1);
      if (end - (me + 1) != 4 || word_at(end)) continue;
      const size_t start = std::max(p, m > kLead ? m - kLead : 0);
      if (start >= m) continue;
      const Hit h = match(r, start, 0, end);
      if (h == Hit::error) return false;
      if (h == Hit::match) {
        consider(r, &p);
        from = std::max(from, p);
      }
    }
    return true;
  }

  // A local part cannot hold '@', so every match ends its local part at the first '@' after
  // its start, and the part after that '@' does not depend on where the match starts. The
  // first start of the local-part run before each '@' is therefore the only one to try.
  bool run_at_sign(uint32_t r) {
    size_t p = 0;
    while (p < n_) {
      const void* found = std::memchr(s_ + p, '@', n_ - p);
      if (!found) break;
      const size_t a = static_cast<size_t>(static_cast<const char*>(found) - s_);
      size_t start = a;
      while (start > p && is_local(at(start - 1))) --start;
      if (start < a) {
        const Hit h = match(r, start, PCRE2_ANCHORED);
        if (h == Hit::error) return false;
        if (h == Hit::match && consider(r, &p)) continue;
      }
      p = a + 1;
    }
    return true;
  }

  // A match covers a chain of dotted parts of one to three digits and only the last four or
  // five parts of a chain can start a match of exactly four parts; earlier starts take five
  // or more parts, which the validator rejects. Long chains cost one pass, not one per part.
  bool run_ipv4(uint32_t r) {
    size_t p = 0;
    while (p + 1 < n_) {
      const void* found = std::memchr(s_ + p + 1, '.', n_ - p - 1);
      if (!found) break;
      const size_t dot = static_cast<size_t>(static_cast<const char*>(found) - s_);
      if (dot + 1 >= n_ || !is_digit(at(dot - 1)) || !is_digit(at(dot + 1))) {
        p = dot;
        continue;
      }
      size_t run_start = dot - 1;
      while (run_start > p && is_digit(at(run_start - 1))) --run_start;
      size_t i = dot - run_start <= 3 ? run_start : dot + 1;
      size_t last[5];  // starts of the latest five parts, as a ring
      size_t parts = 0, chain_end = i;
      while (true) {
        size_t j = i;
        while (j < n_ && is_digit(at(j))) ++j;
        if (j - i > 3) {
          if (parts == 0) chain_end = j;
          break;
        }
        last[parts % 5] = i;
        ++parts;
        chain_end = j;
        if (j + 1 < n_ && at(j) == '.' && is_digit(at(j + 1))) {
          i = j + 1;
          continue;
        }
        break;
      }
      if (parts >= 4) {
        const size_t m = parts - 1;
        for (size_t k = m >= 4 ? m - 4 : m - 3; k <= m - 3; ++k) {
          const Hit h = match(r, last[k % 5], PCRE2_ANCHORED);
          if (h == Hit::error) return false;
          size_t resume;
          if (h == Hit::match && consider(r, &resume)) break;
        }
      }
      p = chain_end;
    }
    return true;
  }

  // Within a run of hex digits and colons every match ends after the last hex digit that a
  // word boundary follows, so a start further back than the longest valid address can only
  // produce a rejected match. The attempts left run on the run up to that end, which gives
  // the same match as the whole text.
  bool run_ipv6(uint32_t r) {
    size_t p = 0;
    while (p < n_) {
      const void* found = std::memchr(s_ + p, ':', n_ - p);
      if (!found) break;
      const size_t colon = static_cast<size_t>(static_cast<const char*>(found) - s_);
      size_t a = colon;
      while (a > p && is_hex_or_colon(at(a - 1))) --a;
      size_t b = colon + 1, colons = 1;
      while (b < n_ && is_hex_or_colon(at(b))) {
        colons += at(b) == ':';
        ++b;
      }
      if (colons >= 2 && !run_ipv6_in(r, a, b)) return false;
      p = b;
    }
    return true;
  }

  bool run_ipv6_in(uint32_t r, size_t a, size_t b) {
    size_t end = kNone;
    if (is_hex(at(b - 1)) && !word_at(b)) {
      end = b;
    } else {
      for (size_t q = b - 1; q-- > a;) {
        if (at(q + 1) == ':' && is_hex(at(q))) {
          end = q + 1;
          break;
        }
      }
    }
    if (end == kNone) return true;
    const size_t first = std::max(a, end > kMaxIpv6Text ? end - kMaxIpv6Text : 0);
    for (size_t s = first; s < end; ++s) {
      if (!is_hex(at(s)) || (s > a && at(s - 1) != ':')) continue;
      const Hit h = match(r, s, PCRE2_ANCHORED, end);
      if (h == Hit::error) return false;
      size_t resume;
      if (h == Hit::match && consider(r, &resume)) break;
    }
    return true;
  }

  // Every match starts with the rule's literal prefix.
  bool run_prefix(uint32_t r) {
    const PiiRule& def = engine_.rules[r].def;
    const std::string_view prefix = def.prefix;
    size_t p = 0;
    while (p < n_) {
      const size_t pos = find_literal(s_, n_, p, prefix);
      if (pos == n_) break;
      size_t k = pos + prefix.size();
      bool fits = true;
      if (!def.follow_set.empty()) {
        fits = k < n_ && def.follow_set.find(static_cast<char>(at(k))) != std::string_view::npos;
        ++k;
      }
      if (fits && def.follow_char) fits = k < n_ && at(k) == static_cast<unsigned char>(def.follow_char);
      if (fits) {
        const Hit h = match(r, pos, PCRE2_ANCHORED);
        if (h == Hit::error) return false;
        if (h == Hit::match && consider(r, &p)) continue;
      }
      p = pos + 1;
    }
    return true;
  }

  size_t find_bearer(size_t from) const {
    static constexpr char kTail[] = "arer";
    for (size_t i = find_pair(s_, n_, from, 'b', 'e', 0x20); i + 6 <= n_;
         i = find_pair(s_, n_, i + 1, 'b', 'e', 0x20)) {
      size_t k = 0;
      while (k < 4 && (at(i + 2 + k) | 0x20) == static_cast<unsigned char>(kTail[k])) ++k;
      if (k == 4) return i;
    }
    return kNone;
  }

  bool run_bearer(uint32_t r) {
    size_t p = 0;
    while (p < n_) {
      const size_t pos = find_bearer(p);
      if (pos == kNone) break;
      const Hit h = match(r, pos, PCRE2_ANCHORED);
      if (h == Hit::error) return false;
      if (h == Hit::match && consider(r, &p)) continue;
      p = pos + 1;
    }
    return true;
  }

  // End of a private-key begin line at `pos` ("-----BEGIN ", capitals and spaces ending in
  // "PRIVATE KEY", "-----"), or kNone.
  size_t pem_begin_end(size_t pos) const {
    static constexpr std::string_view kLabelEnd = "PRIVATE KEY";
    const size_t label = pos + 11;
    size_t e = label;
    while (e < n_ && (at(e) == ' ' || static_cast<unsigned char>(at(e) - 'A') < 26)) ++e;
    if (e - label < kLabelEnd.size() || e + 5 > n_) return kNone;
    if (std::string_view(s_ + e - kLabelEnd.size(), kLabelEnd.size()) != kLabelEnd) return kNone;
    if (std::string_view(s_ + e, 5) != "-----") return kNone;
    return e + 5;
  }

  // A later begin line ends later, so once the end line is missing after one begin line it is
  // missing after all that follow: the search stops instead of rescanning the rest each time.
  bool run_pem(uint32_t r) {
    static constexpr std::string_view kBegin = "-----BEGIN ";
    size_t p = 0;
    while (p < n_) {
      const size_t pos = find_literal(s_, n_, p, kBegin);
      if (pos == n_) break;
      const size_t line_end = pem_begin_end(pos);
      if (line_end == kNone) {
        p = pos + 1;
        continue;
      }
      if (find_literal(s_, n_, line_end, "-----END ") == n_) break;
      const Hit h = match(r, pos, PCRE2_ANCHORED);
      if (h == Hit::error) return false;
      if (h == Hit::none) break;
      if (!consider(r, &p)) p = pos + 1;
    }
    return true;
  }

  const PiiEngine& engine_;
  const char* s_;
  size_t n_;
  Scratch& scratch_;
  size_t ms_ = 0, me_ = 0;
};

void append_replacement(std::string& out, const PiiRule& def, std::string_view matched) {
  if (!def.replacement.empty()) {
    out.append(def.replacement);
    return;
  }
  // The card mask keeps the last four digits.
  char last4[4];
  int have = 0;
  for (size_t i = matched.size(); i-- > 0 && have < 4;) {
    if (is_digit(static_cast<unsigned char>(matched[i]))) last4[3 - have++] = matched[i];
  }
  out.append("****-****-****-");
  out.append(last4 + (4 - have), static_cast<size_t>(have));
}

Redaction redact(const PiiEngine& engine, std::string_view text, bool plain) {
  Redaction result;
  if (text.empty() || engine.rules.empty()) return result;
  if (!utf8::valid(text)) {
    result.status = Redaction::Status::failed;
    return result;
  }
  Scratch& scratch = thread_scratch();
  if (!scratch.ready()) {
    result.status = Redaction::Status::failed;
    return result;
  }
  Scan scan(engine, text, scratch);
  for (uint32_t r = 0; r < engine.rules.size(); ++r) {
    if (!scan.run(r, plain)) {
      result.status = Redaction::Status::failed;
      return result;
    }
  }
  std::vector<Span>& spans = scan.spans;
  if (spans.empty()) return result;
  std::stable_sort(spans.begin(), spans.end(), [](const Span& x, const Span& y) {
    return x.start != y.start ? x.start < y.start : x.end > y.end;
  });
  std::string& out = result.text;
  out.reserve(text.size());
  size_t cursor = 0;
  for (const Span& sp : spans) {
    if (sp.end <= cursor) continue;
    if (sp.start >= cursor) out.append(text.substr(cursor, sp.start - cursor));
    append_replacement(out, engine.rules[sp.rule].def, text.substr(sp.start, sp.end - sp.start));
    cursor = sp.end;
  }
  out.append(text.substr(cursor));
  result.status = Redaction::Status::masked;
  return result;
}

std::vector<std::string> normalised(const std::vector<std::string>& disabled) {
  std::vector<std::string> key = disabled;
  std::sort(key.begin(), key.end());
  key.erase(std::unique(key.begin(), key.end()), key.end());
  return key;
}

std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  const int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  return n < 0 ? "error " + std::to_string(code) : std::string(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
}

pcre2_code* compile(std::string_view pattern, uint32_t options, int* error) {
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   kCompileOptions | options, error, &offset, nullptr);
  // Without JIT support the interpreter gives the same results, only slower.
  if (code) pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return code;
}

struct Cache {
  std::mutex lock;
  std::map<std::vector<std::string>, std::shared_ptr<const PiiEngine>> engines;
  bool poisoned = false;
};

Cache& cache() {
  // Never destroyed: engines may still be in use by other threads at process exit.
  static Cache* instance = new Cache;
  return *instance;
}

}  // namespace

EngineResult detail::build_engine(std::span<const PiiRule> rules, const std::vector<std::string>& disabled) {
  const std::vector<std::string> key = normalised(disabled);
  bool off[kCategoryNames.size()] = {};
  for (const std::string& name : key) {
    auto it = std::find(kCategoryNames.begin(), kCategoryNames.end(), name);
    if (it == kCategoryNames.end()) {
      return {nullptr, "unknown PII category: " + name + std::string(kKnownCategories)};
    }
    off[it - kCategoryNames.begin()] = true;
  }
  auto engine = std::make_shared<PiiEngine>();
  for (const PiiRule& rule : rules) {
    if (off[static_cast<size_t>(rule.category)]) continue;
    int error = 0;
    pcre2_code* code = compile(rule.pattern, rule.compile_options, &error);
    if (!code) {
      return {nullptr, "invalid builtin pattern for category " + std::string(category_name(rule.category)) +
                           ": " + pcre2_message(error)};
    }
    engine->rules.push_back({rule, code});
  }
  int error = 0;
  engine->word = compile(R"(\w)", 0, &error);
  if (!engine->word) return {nullptr, "invalid builtin pattern for word characters: " + pcre2_message(error)};
  return {std::move(engine), {}};
}

EngineResult pii_engine(const std::vector<std::string>& disabled) {
  static constexpr std::string_view kPoisoned = "pii engine cache poisoned";
  const std::vector<std::string> key = normalised(disabled);
  Cache& c = cache();
  std::lock_guard<std::mutex> hold(c.lock);
  if (c.poisoned) return {nullptr, std::string(kPoisoned)};
  try {
    auto it = c.engines.find(key);
    if (it != c.engines.end()) return {it->second, {}};
    EngineResult built = detail::build_engine(builtin_rules(), key);
    if (built.engine) c.engines.emplace(key, built.engine);
    return built;
  } catch (...) {
    // A failure half way through may have left the map in any state; refuse from now on
    // rather than hand out engines from it.
    c.poisoned = true;
    return {nullptr, std::string(kPoisoned)};
  }
}

Redaction redact_text(const PiiEngine& engine, std::string_view text) { return redact(engine, text, false); }

Redaction detail::redact_text_plain(const PiiEngine& engine, std::string_view text) {
  return redact(engine, text, true);
}

size_t detail::cached_engine_count() {
  Cache& c = cache();
  std::lock_guard<std::mutex> hold(c.lock);
  return c.engines.size();
}

}  // namespace korvel::pii
