#include "pii/finders.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/ascii.h"
#include "core/utf8.h"
#include "pii/validators.h"

namespace korvel::pii {
namespace {

constexpr size_t kNone = std::numeric_limits<size_t>::max();
// The longest text the IPv6 validator accepts ("x:x:x:x:x:x:x:x", four digits per group);
// matches never hold dots, so the embedded IPv4 form does not arise.
constexpr size_t kMaxIpv6Text = 39;
// Fewest digits a card number holds.
constexpr int kMinCardDigits = 13;

using core::ascii::is_digit;
using core::ascii::is_hex_digit;

inline bool is_hex_or_colon(unsigned char c) { return c == ':' || is_hex_digit(c); }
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
    if (start + literal.size() <= n && std::memcmp(s + start, literal.data(), literal.size()) == 0)
      return start;
    i = at + 1;
  }
  return n;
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

enum class Hit : uint8_t { Match, None, Error };

// Collects the accepted spans of every rule over one text.
class Scan {
 public:
  Scan(std::span<const CompiledRule> rules, const pcre2_code* word, std::string_view text, Scratch& scratch,
       std::vector<Span>& out)
      : spans(out), rules_(rules), word_(word), s_(text.data()), n_(text.size()), scratch_(scratch) {}

  std::vector<Span>& spans;

  // Runs every rule over the whole text; false when the matcher failed. The rules whose
  // matches start at or next to a digit run share one pass over the runs.
  bool run_all(bool plain) {
    for (uint32_t r = 0; r < rules_.size(); ++r) {
      if (plain) {
        if (!run_search(r)) return false;
        continue;
      }
      bool ok = true;
      switch (rules_[r].def.finder) {
        case Finder::Search:
          ok = run_search(r);
          break;
        case Finder::AtSign:
          ok = run_at_sign(r);
          break;
        case Finder::Ipv4Chain:
          ok = run_ipv4(r);
          break;
        case Finder::Ipv6Run:
          ok = run_ipv6(r);
          break;
        case Finder::Prefix:
          ok = run_prefix(r);
          break;
        case Finder::Bearer:
          ok = run_bearer(r);
          break;
        case Finder::PemBlock:
          ok = run_pem(r);
          break;
        case Finder::PhoneGroups:
        case Finder::CardCluster:
        case Finder::SsnShape:
        case Finder::NineDigits:
        case Finder::IbanDigits:
          // One rule per digit finder takes part in the shared pass; a second one (only in
          // engines built from another table) runs the plain search.
          if (!digit_rule(rules_[r].def.finder))
            digit_rules_[digit_rules_count_++] = {r, rules_[r].def.finder};
          else
            ok = run_search(r);
          break;
      }
      if (!ok) return false;
    }
    return plain || digit_rules_count_ == 0 || run_digit_pass();
  }

 private:
  unsigned char at(size_t i) const { return static_cast<unsigned char>(s_[i]); }

  // One match attempt of rule `r` from `start` over the first `end` bytes of the text (the
  // whole text unless a finder knows a shorter window gives the same result).
  Hit match(uint32_t r, size_t start, uint32_t options, size_t end = kNone) {
    return match_code(rules_[r].code, start, options, end);
  }

  Hit match_code(const pcre2_code* code, size_t start, uint32_t options, size_t end) {
    if (end == kNone) end = n_;
    // Finders keep the work linear; the limit only has to stop a runaway, so it grows with
    // the subject rather than failing long but honest texts.
    const uint64_t limit = 10'000'000ULL + 32ULL * end;
    pcre2_set_match_limit(scratch_.context, static_cast<uint32_t>(std::min<uint64_t>(limit, UINT32_MAX)));
    const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(s_), end, start,
                               options | PCRE2_NO_UTF_CHECK, scratch_.data, scratch_.context);
    if (rc >= 0) {
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(scratch_.data);
      ms_ = ov[0];
      me_ = ov[1];
      return Hit::Match;
    }
    return rc == PCRE2_ERROR_NOMATCH ? Hit::None : Hit::Error;
  }

  size_t next_char(size_t i) const { return i + core::utf8::lead_length(at(i)); }

  bool accepts(Validator v, size_t start, size_t end) const {
    const std::string_view t(s_ + start, end - start);
    switch (v) {
      case Validator::None:
        return true;
      case Validator::CardNumber:
        return valid_card_number(t);
      case Validator::Ssn:
        return valid_ssn(t);
      case Validator::Ipv4:
        return valid_ipv4(t);
      case Validator::Ipv6:
        return valid_ipv6(t);
      case Validator::AbaRouting:
        return valid_aba_routing(t);
      case Validator::Iban:
        return valid_iban(t);
    }
    return false;
  }

  // Validates the last match of rule `r`. On acceptance records the span and returns true;
  // `*resume` is where the search goes on either way.
  bool consider(uint32_t r, size_t* resume) {
    const PiiRule& def = rules_[r].def;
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
    return match_code(word_, i, PCRE2_ANCHORED, kNone) == Hit::Match;
  }

  // The plain leftmost-first search, resuming after each match as the validator decides.
  bool run_search(uint32_t r) {
    size_t p = 0;
    while (p < n_) {
      const Hit h = match(r, p, 0);
      if (h == Hit::None) break;
      if (h == Hit::Error) return false;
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

  // ---- The digit rules: one pass over the digit runs of the text ----
  //
  // Every match of the phone, card, SSN, routing and IBAN rules starts at, or a few
  // characters before, the start of a digit run. The pass finds each run once and hands it
  // to each of these rules in turn; a rule passes over runs that start before the point
  // where its own search resumes.

  struct DigitRule {
    uint32_t rule;
    Finder finder;
    size_t resume = 0;  // no match of this rule starts before here
  };

  bool run_digit_pass() {
    DigitRule *phone = digit_rule(Finder::PhoneGroups), *card = digit_rule(Finder::CardCluster),
              *ssn = digit_rule(Finder::SsnShape), *nine = digit_rule(Finder::NineDigits),
              *iban = digit_rule(Finder::IbanDigits);
    size_t p = 0;
    while (p < n_) {
      // Digit-heavy text has the next run right after a single separator.
      const size_t i = p + 1 < n_ && is_digit(at(p + 1)) && !is_digit(at(p)) ? p + 1 : find_digit(s_, n_, p);
      if (i == n_) break;
      const size_t j = digit_run_end(i);
      const size_t length = j - i;
      if (card && i >= card->resume) card_run(*card, i, j);
      if (length == 3) {
        if (phone && i >= phone->resume && !phone_run(*phone, i, j)) return false;
        if (ssn && i >= ssn->resume) ssn_run(*ssn, i, j);
      } else if (length == 9) {
        if (nine && i >= nine->resume) nine_run(*nine, i, j);
      }
      if (iban && length >= 2 && !iban_run(*iban, i, j)) return false;
      p = j;
    }
    if (card) card_flush(*card);
    return true;
  }

  DigitRule* digit_rule(Finder f) {
    for (size_t k = 0; k < digit_rules_count_; ++k) {
      if (digit_rules_[k].finder == f) return &digit_rules_[k];
    }
    return nullptr;
  }

  // `\b[0-9]{3}-[0-9]{2}-[0-9]{4}\b` at a run of exactly three digits: the rest of the shape
  // and the word boundaries decide it without the regex.
  void ssn_run(DigitRule& d, size_t i, size_t j) {
    if (!ssn_tail_at(j) || word_before(i) || word_at(j + 8)) return;
    accept_or_reject(d, i, j + 8, j);
  }

  // `\b[0-9]{9}\b` at a run of exactly nine digits.
  void nine_run(DigitRule& d, size_t i, size_t j) {
    if (word_before(i) || word_at(j)) return;
    accept_or_reject(d, i, j, j);
  }

  // The validator's verdict on the match [start, end) found without the regex; no later
  // match starts inside the digit run, which ends at `run_end`.
  void accept_or_reject(DigitRule& d, size_t start, size_t end, size_t run_end) {
    ms_ = start;
    me_ = end;
    size_t p;
    consider(d.rule, &p);
    d.resume = std::max(p, run_end);
  }

  // An IBAN match has two capitals right before the start of a digit run, and a word
  // boundary before them: inside base64 or an identifier there is none, and no regex call.
  bool iban_run(DigitRule& d, size_t i, size_t j) {
    if (i < 2 || j - i < 2 || i - 2 < d.resume) return true;
    if (static_cast<unsigned char>(at(i - 1) - 'A') >= 26 ||
        static_cast<unsigned char>(at(i - 2) - 'A') >= 26) {
      return true;
    }
    const size_t start = i - 2;
    if (start > 0 && at(start - 1) < 0x80 && is_ascii_word(at(start - 1))) return true;
    const Hit h = match(d.rule, start, PCRE2_ANCHORED);
    if (h == Hit::Error) return false;
    size_t p;
    if (h == Hit::Match && consider(d.rule, &p)) d.resume = p;
    return true;
  }

  // Every phone match has a middle group: a run of exactly three digits between single
  // separators, followed by a run of exactly four digits and a word boundary. A match
  // with that middle group starts at most nine characters before it ("+1 (AAA) "), so
  // the search for it runs on that window only; no match with a later middle group can
  // start earlier (its area code would be this middle group, but it is followed by four
  // digits, not three).
  bool phone_run(DigitRule& d, size_t m, size_t me) {
    static constexpr size_t kLead = 9;
    if (me - m != 3 || m == 0 || me + 1 >= n_ || !is_phone_separator(at(m - 1)) ||
        !is_phone_separator(at(me)) || !is_digit(at(me + 1))) {
      return true;
    }
    const size_t end = digit_run_end(me + 1);
    if (end - (me + 1) != 4 || word_at(end)) return true;
    const size_t start = std::max(d.resume, m > kLead ? m - kLead : 0);
    if (start >= m) return true;
    const Hit h = match(d.rule, start, 0, end);
    if (h == Hit::Error) return false;
    if (h == Hit::Match) consider(d.rule, &d.resume);
    return true;
  }

  // Card numbers, without the regex. A match lies in a cluster of digit runs joined by single
  // spaces or hyphens: it starts at a run start with a word boundary before it and ends at a
  // run end with a word boundary after it, 13 to 19 digits later. The regex takes the longest
  // such end; when Luhn rejects it, shrinking tries the shorter run ends down to 13 digits.
  // Together: the longest Luhn-valid end wins. Luhn sums come from two running sums over the
  // cluster's digits (one doubling the digits at odd positions, one those at even positions),
  // so each candidate costs one comparison. Runs wait in a short queue until the runs
  // following them reach 19 digits further, or the cluster ends.
  static constexpr uint64_t kMaxCardDigits = 19;

  bool card_run(DigitRule& d, size_t i, size_t j) {
    CardQueue& q = card_;
    const bool joined =
        q.tail > q.head && i == q.end[q.tail - 1] + 1 && (at(i - 1) == ' ' || at(i - 1) == '-');
    if (!joined) card_flush(d);
    if (j - i > kMaxCardDigits) {
      // No match reaches across a run this long; the runs after it start afresh.
      card_flush(d);
      return true;
    }
    if (q.tail == CardQueue::kSize) {
      const size_t n = q.tail - q.head;
      std::memmove(q.start, q.start + q.head, n * sizeof q.start[0]);
      std::memmove(q.end, q.end + q.head, n * sizeof q.end[0]);
      std::memmove(q.first, q.first + q.head, n * sizeof q.first[0]);
      std::memmove(q.last, q.last + q.head, n * sizeof q.last[0]);
      std::memmove(q.from, q.from + q.head, n * sizeof q.from[0]);
      std::memmove(q.key, q.key + q.head, n * sizeof q.key[0]);
      q.head = 0;
      q.tail = n;
    }
    static constexpr uint8_t kDoubled[10] = {0, 2, 4, 6, 8, 1, 3, 5, 7, 9};
    const size_t t = q.tail++;
    q.start[t] = i;
    q.end[t] = j;
    q.first[t] = q.digits;
    q.from[t] = {static_cast<uint8_t>(q.odd), static_cast<uint8_t>(10 + q.even)};
    for (size_t k = i; k < j; ++k) {
      const uint8_t v = static_cast<uint8_t>(at(k) - '0');
      // `odd` doubles the digits at odd cluster positions, `even` those at even ones.
      if ((q.digits + (k - i)) & 1) {
        q.odd += kDoubled[v];
        q.even += v;
      } else {
        q.odd += v;
        q.even += kDoubled[v];
      }
    }
    q.odd %= 10;
    q.even %= 10;
    q.digits += j - i;
    q.last[t] = q.digits;
    // The rightmost digit is never doubled: the sum that leaves it plain is the one to compare.
    q.key[t] = word_at(j)             ? uint8_t{255}
               : ((q.digits - 1) & 1) ? static_cast<uint8_t>(10 + q.even)
                                      : static_cast<uint8_t>(q.odd);
    // The front run is decided once the queue reaches more than 19 digits past its start.
    while (q.tail > q.head && q.digits - q.first[q.head] > kMaxCardDigits) card_decide(d);
    return true;
  }

  // Decides every queued run: the cluster has ended.
  void card_flush(DigitRule& d) {
    while (card_.tail > card_.head) card_decide(d);
    card_.head = card_.tail = 0;
    card_.digits = card_.odd = card_.even = 0;
  }

  // Decides the front run of the queue as a match start, then drops it.
  void card_decide(DigitRule& d) {
    CardQueue& q = card_;
    const size_t h = q.head++;
    if (q.start[h] < d.resume || word_before(q.start[h])) return;
    const uint64_t first = q.first[h];
    const uint8_t odd = q.from[h][0], even = q.from[h][1];
    // Ends from the furthest within reach back to the shortest allowed.
    for (size_t k = q.tail; k-- > h;) {
      const uint64_t digits = q.last[k] - first;
      if (digits > kMaxCardDigits) continue;
      if (digits < static_cast<uint64_t>(kMinCardDigits)) break;
      if (q.key[k] == odd || q.key[k] == even) {
        spans.push_back({q.start[h], q.end[k], d.rule});
        d.resume = q.end[k];
        return;
      }
    }
  }

  // Whether the character before `i` is a word character (false at the start of the text).
  bool word_before(size_t i) {
    if (i == 0) return false;
    if (at(i - 1) < 0x80) return is_ascii_word(at(i - 1));
    size_t k = i - 1;
    while (k > 0 && (at(k) & 0xC0) == 0x80) --k;
    return word_at(k);
  }

  // The queued runs of the current cluster, oldest at `head`. A match spans at most 19 runs,
  // so the queue holds at most 20; it moves back to the front when it reaches the end.
  struct CardQueue {
    static constexpr size_t kSize = 64;
    size_t start[kSize], end[kSize];
    uint64_t first[kSize], last[kSize];  // cluster digit index of the first digit, one past the last
    // As a start: the running sums modulo 10 before the run, as keys (the odd-doubling sum,
    // 10 + the even-doubling sum). As an end: the key of the sum that leaves its rightmost
    // digit plain, or 255 when a word character follows. A range is Luhn-valid when the end's
    // key equals one of the start's.
    std::array<uint8_t, 2> from[kSize];
    uint8_t key[kSize];
    size_t head = 0, tail = 0;
    uint64_t digits = 0;         // digits of the cluster so far
    uint32_t odd = 0, even = 0;  // the running sums, modulo 10
  };
  CardQueue card_;
  std::array<DigitRule, 5> digit_rules_;
  size_t digit_rules_count_ = 0;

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
        if (h == Hit::Error) return false;
        if (h == Hit::Match && consider(r, &p)) continue;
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
          if (h == Hit::Error) return false;
          size_t resume;
          if (h == Hit::Match && consider(r, &resume)) break;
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
    if (is_hex_digit(at(b - 1)) && !word_at(b)) {
      end = b;
    } else {
      for (size_t q = b - 1; q-- > a;) {
        if (at(q + 1) == ':' && is_hex_digit(at(q))) {
          end = q + 1;
          break;
        }
      }
    }
    if (end == kNone) return true;
    const size_t first = std::max(a, end > kMaxIpv6Text ? end - kMaxIpv6Text : 0);
    for (size_t s = first; s < end; ++s) {
      if (!is_hex_digit(at(s)) || (s > a && at(s - 1) != ':')) continue;
      const Hit h = match(r, s, PCRE2_ANCHORED, end);
      if (h == Hit::Error) return false;
      size_t resume;
      if (h == Hit::Match && consider(r, &resume)) break;
    }
    return true;
  }

  // Every match starts with the rule's literal prefix.
  bool run_prefix(uint32_t r) {
    const PiiRule& def = rules_[r].def;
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
        if (h == Hit::Error) return false;
        if (h == Hit::Match && consider(r, &p)) continue;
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
      if (h == Hit::Error) return false;
      if (h == Hit::Match && consider(r, &p)) continue;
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
      if (h == Hit::Error) return false;
      if (h == Hit::None) break;
      if (!consider(r, &p)) p = pos + 1;
    }
    return true;
  }

  std::span<const CompiledRule> rules_;
  const pcre2_code* word_;
  const char* s_;
  size_t n_;
  Scratch& scratch_;
  size_t ms_ = 0, me_ = 0;
};

}  // namespace

bool find_spans(std::span<const CompiledRule> rules, const pcre2_code* word, std::string_view text,
                bool plain, std::vector<Span>& spans) {
  Scratch& scratch = thread_scratch();
  if (!scratch.ready()) return false;
  Scan scan(rules, word, text, scratch, spans);
  return scan.run_all(plain);
}

}  // namespace korvel::pii
