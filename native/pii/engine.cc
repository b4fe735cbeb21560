#include "pii/engine.h"

#include <pcre2.h>
#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>

#include "core/utf8.h"
#include "pii/finders.h"

namespace korvel::pii {

class PiiEngine {
 public:
  using Rule = CompiledRule;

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

const std::string_view kKnownCategories =
    " (known: email, phone_number, credit_card, us_ssn, ip_address, us_bank_routing, iban, secret)";

void append_replacement(std::string& out, const PiiRule& def, std::string_view matched) {
  if (!def.replacement.empty()) {
    out.append(def.replacement);
    return;
  }
  // The card mask keeps the last four digits.
  char last4[4];
  int have = 0;
  for (size_t i = matched.size(); i-- > 0 && have < 4;) {
    if (matched[i] >= '0' && matched[i] <= '9') last4[3 - have++] = matched[i];
  }
  out.append("****-****-****-");
  out.append(last4 + (4 - have), static_cast<size_t>(have));
}

// Runs every rule over `text` and hands each span that masking replaces, in order, to
// `each(span, cursor)`, `cursor` being the end of the previous one (a span may start before it
// when it overlaps it and reaches further). Returns failed when the matcher gave up,
// unchanged when nothing matched, else masked.
template <class Each>
Redaction::Status scan_spans(const PiiEngine& engine, std::string_view text, bool plain, Each each) {
  if (text.empty() || engine.rules.empty()) return Redaction::Status::Unchanged;
  if (!core::utf8::valid(text)) return Redaction::Status::Failed;
  std::vector<Span> spans;
  if (!find_spans(engine.rules, engine.word, text, plain, spans)) return Redaction::Status::Failed;
  if (spans.empty()) return Redaction::Status::Unchanged;
  // Longest first among spans with the same start; for the same range, the earlier rule.
  std::sort(spans.begin(), spans.end(), [](const Span& x, const Span& y) {
    if (x.start != y.start) return x.start < y.start;
    return x.end != y.end ? x.end > y.end : x.rule < y.rule;
  });
  size_t cursor = 0;
  for (const Span& sp : spans) {
    if (sp.end <= cursor) continue;
    each(sp, cursor);
    cursor = sp.end;
  }
  return Redaction::Status::Masked;
}

Redaction redact(const PiiEngine& engine, std::string_view text, bool plain) {
  Redaction result;
  std::string& out = result.text;
  size_t done = 0;  // the text before this offset is in `out`
  result.status = scan_spans(engine, text, plain, [&](const Span& sp, size_t cursor) {
    if (out.empty()) out.reserve(text.size());
    if (sp.start >= cursor) out.append(text.substr(cursor, sp.start - cursor));
    append_replacement(out, engine.rules[sp.rule].def, text.substr(sp.start, sp.end - sp.start));
    done = sp.end;
  });
  if (result.status == Redaction::Status::Masked) out.append(text.substr(done));
  return result;
}

// The label a same-length filler starts with when it has room for it.
std::string_view category_label(const PiiRule& rule) {
  return rule.replacement.empty() ? std::string_view("[CREDIT_CARD]") : rule.replacement;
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
  return n < 0 ? "error " + std::to_string(code)
               : std::string(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
}

// A compiled pattern owned until the engine takes it, so that a failure in between (an
// allocation while storing it) frees it.
struct CodeFree {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
using Code = std::unique_ptr<pcre2_code, CodeFree>;

Code compile(std::string_view pattern, uint32_t options, int* error) {
  PCRE2_SIZE offset = 0;
  Code code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                          kCompileOptions | options, error, &offset, nullptr));
  // Without JIT support the interpreter gives the same results, only slower.
  if (code) pcre2_jit_compile(code.get(), PCRE2_JIT_COMPLETE);
  return code;
}

struct Cache {
  std::mutex lock;
  std::map<std::vector<std::string>, std::shared_ptr<const PiiEngine>> engines;
  bool poisoned = false;
};

// Never destroyed: engines may still be in use by other threads at process exit.
Cache* the_cache = nullptr;

// A fork waits until no engine is being built, so that the child gets the cache, and the regex
// compiler's own state, whole and unlocked: no thread of the child could release them.
void lock_for_fork() { the_cache->lock.lock(); }
void unlock_after_fork() { the_cache->lock.unlock(); }

Cache& cache() {
  static Cache* const instance = [] {
    the_cache = new Cache;
    pthread_atfork(&lock_for_fork, &unlock_after_fork, &unlock_after_fork);
    return the_cache;
  }();
  return *instance;
}

}  // namespace

EngineResult detail::build_engine(std::span<const PiiRule> rules, const std::vector<std::string>& disabled) {
  const std::vector<std::string> key = normalised(disabled);
  bool off[kCategoryNames.size()] = {};
  for (const std::string& name : key) {
    auto it = std::find(kCategoryNames.begin(), kCategoryNames.end(), name);
    if (it == kCategoryNames.end()) {
      return core::Error::invalid("unknown PII category: " + name + std::string(kKnownCategories));
    }
    off[it - kCategoryNames.begin()] = true;
  }
  auto engine = std::make_shared<PiiEngine>();
  for (const PiiRule& rule : rules) {
    if (off[static_cast<size_t>(rule.category)]) continue;
    int error = 0;
    Code code = compile(rule.pattern, rule.compile_options, &error);
    if (!code) {
      return core::Error::invalid("invalid builtin pattern for category " +
                                  std::string(category_name(rule.category)) + ": " + pcre2_message(error));
    }
    engine->rules.push_back({rule, code.get()});
    code.release();  // the engine frees it now
  }
  int error = 0;
  engine->word = compile(R"(\w)", 0, &error).release();
  if (!engine->word)
    return core::Error::invalid("invalid builtin pattern for word characters: " + pcre2_message(error));
  return std::shared_ptr<const PiiEngine>(std::move(engine));
}

EngineResult pii_engine(const std::vector<std::string>& disabled) {
  static constexpr std::string_view kPoisoned = "pii engine cache poisoned";
  const std::vector<std::string> key = normalised(disabled);
  Cache& c = cache();
  std::lock_guard<std::mutex> hold(c.lock);
  if (c.poisoned) return core::Error::invalid(std::string(kPoisoned));
  try {
    auto it = c.engines.find(key);
    if (it != c.engines.end()) return it->second;
    EngineResult built = detail::build_engine(builtin_rules(), key);
    if (built.ok()) c.engines.emplace(key, built.value());
    return built;
  } catch (...) {
    // A failure half way through may have left the map in any state; refuse from now on
    // rather than hand out engines from it.
    c.poisoned = true;
    return core::Error::invalid(std::string(kPoisoned));
  }
}

Redaction redact_text(const PiiEngine& engine, std::string_view text) { return redact(engine, text, false); }

Redaction::Status mask_same_length(const PiiEngine& engine, char* text, size_t size) {
  return scan_spans(engine, std::string_view(text, size), false, [&](const Span& sp, size_t cursor) {
    const size_t from = std::max(sp.start, cursor);
    const std::string_view label = category_label(engine.rules[sp.rule].def);
    const size_t n = sp.end - from;
    // Every rule has run over the whole text before the first span is overwritten.
    if (label.size() <= n) {
      std::memcpy(text + from, label.data(), label.size());
      std::memset(text + from + label.size(), '*', n - label.size());
    } else {
      std::memset(text + from, '*', n);
    }
  });
}

Redaction detail::redact_text_plain(const PiiEngine& engine, std::string_view text) {
  return redact(engine, text, true);
}

size_t detail::cached_engine_count() {
  Cache& c = cache();
  std::lock_guard<std::mutex> hold(c.lock);
  return c.engines.size();
}

}  // namespace korvel::pii
