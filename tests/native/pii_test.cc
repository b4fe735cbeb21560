// The PII engine's contracts that Python cannot see directly: every finder agrees with a
// plain leftmost-first search, adversarial texts stay linear and within the matcher's
// limits, the validators, the engine cache and its error texts.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pii/engine.h"
#include "pii/validators.h"
#include "tests/native/check.h"

using namespace korvel::pii;
using Status = Redaction::Status;

// Allocation failure injection for the cache-poisoning check (armed in a child process only):
// the next allocation fails.
static bool g_fail_allocation = false;
static void* allocate(size_t size) {
  if (g_fail_allocation) {
    g_fail_allocation = false;
    return nullptr;
  }
  return std::malloc(size ? size : 1);
}
void* operator new(size_t size) {
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

std::shared_ptr<const PiiEngine> engine_for(const std::vector<std::string>& disabled) {
  EngineResult r = pii_engine(disabled);
  if (!r.ok()) {
    std::fprintf(stderr, "engine failed: %s\n", r.error().cause.c_str());
    std::exit(2);
  }
  return r.value();
}

// The failure text of an engine request; "<ok>" when it succeeded. Allocates nothing; a view
// into `r`.
std::string_view cause_of(const EngineResult& r) {
  return r.ok() ? std::string_view("<ok>") : r.error().cause;
}

// The masked text, or the input when nothing matched; "<failed>" when the matcher failed.
std::string mask(const PiiEngine& e, const std::string& text) {
  Redaction r = redact_text(e, text);
  if (r.status == Status::Failed) return "<failed>";
  if (r.status == Status::Unchanged) {
    CHECK_EQ(r.text.empty(), true, "unchanged result carries no copy: " + text);
    return text;
  }
  return r.text;
}

std::string mask_plain(const PiiEngine& e, const std::string& text) {
  Redaction r = detail::redact_text_plain(e, text);
  if (r.status == Status::Failed) return "<failed>";
  return r.status == Status::Unchanged ? text : r.text;
}

// Python hands the engine only valid UTF-8, so this refusal is checked here.
void check_not_utf8() {
  auto e = engine_for({});
  Redaction bad = redact_text(*e, "abc \xFF 123-45-6789");
  CHECK_EQ(bad.status == Status::Failed, true, "text that is not UTF-8 is not masked blindly");
}

void check_cache() {
  const size_t before = detail::cached_engine_count();
  auto a = pii_engine({"iban", "email", "iban"});
  auto b = pii_engine({"email", "iban"});
  auto c = pii_engine({"iban", "email"});
  CHECK_EQ(a.ok() && b.ok() && c.ok() && a.value() == b.value() && b.value() == c.value(), true,
           "one engine per key");
  CHECK_EQ(detail::cached_engine_count(), before + 1, "built once");
  const EngineResult unknown = pii_engine({"emails"});
  CHECK_EQ(cause_of(unknown),
           std::string_view("unknown PII category: emails (known: email, phone_number, credit_card, us_ssn, "
                            "ip_address, us_bank_routing, iban, secret)"),
           "unknown category");
  const EngineResult unsorted = pii_engine({"zzz", "email", "aaa"});
  CHECK_EQ(cause_of(unsorted).rfind("unknown PII category: aaa (known:", 0) == 0, true,
           "first unknown name of the sorted key");
  CHECK_EQ(detail::cached_engine_count(), before + 1, "failures are not cached");

  const PiiRule broken[] = {
      {Category::PhoneNumber, "([0-9]", 0, Validator::None, "[PHONE]", false, Finder::Search}};
  const EngineResult bad_pattern = detail::build_engine(broken, {});
  CHECK_EQ(cause_of(bad_pattern),
           std::string_view("invalid builtin pattern for category phone_number: missing closing parenthesis"),
           "compile failure");

  // Many threads asking for one new key at once get one engine.
  std::vector<std::shared_ptr<const PiiEngine>> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&got, i] {
      EngineResult r = pii_engine({"secret", "us_ssn"});
      if (r.ok()) got[i] = r.value();
    });
  }
  for (auto& t : threads) t.join();
  bool same = true;
  for (auto& g : got) same = same && g && g == got[0];
  CHECK_EQ(same, true, "concurrent first requests share one engine");
}

void check_validators() {
  struct Case {
    bool (*fn)(std::string_view);
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {valid_card_number, "4111 1111 1111 1111", true},
      {valid_card_number, "4111111111111112", false},
      {valid_card_number, "411111111111", false},          // 12 digits
      {valid_card_number, "42424242424242424242", false},  // 20 digits
      {valid_ssn, "123-45-6789", true},
      {valid_ssn, "899-99-9999", true},
      {valid_ssn, "900-12-3456", false},
      {valid_ipv4, "0.0.0.0", true},
      {valid_ipv4, "1.2.3.256", false},
      {valid_ipv4, "1.2.3.4.5", false},
      {valid_ipv4, "1.2.3.04", false},
      {valid_ipv6, "::", true},
      {valid_ipv6, "::1", true},
      {valid_ipv6, "1::", true},
      {valid_ipv6, "1:2:3:4:5:6:7:8", true},
      {valid_ipv6, "1:2:3:4:5:6:7::", true},
      {valid_ipv6, "::ffff:192.0.2.1", true},
      {valid_ipv6, "1:2:3:4:5:6:192.0.2.1", true},
      {valid_ipv6, "1:2:3:4:5:6:7:8:9", false},
      {valid_ipv6, "1:2:3:4:5:6:7", false},
      {valid_ipv6, "1::2::3", false},
      {valid_ipv6, ":::", false},
      {valid_ipv6, "12345::", false},
      {valid_ipv6, "1:2:3:4:5:6:7::8", false},
      {valid_ipv6, "fe80::1%eth0", false},
      {valid_ipv6, "1.2.3.4::", false},
      {valid_ipv6, ":1:2:3:4:5:6:7", false},
      {valid_aba_routing, "021000021", true},
      {valid_aba_routing, "000000000", false},
      {valid_aba_routing, "02100002", false},
      {valid_iban, "GB82WEST12345698765432", true},
      {valid_iban, "GB82WEST12345698765433", false},
      {valid_iban, "GB82west12345698765432", false},
      {valid_iban, "GB8", false},
  };
  for (const Case& c : cases) CHECK_EQ(c.fn(c.text), c.want, c.text);
}

// Random texts over an alphabet chosen to produce near misses for every rule: the finders,
// shortcuts and windows must give exactly what a plain search per rule gives.
void check_finders_match_plain_search() {
  auto e = engine_for({});
  std::mt19937 rng(20261213);
  const std::vector<std::string> pieces = {"0",
                                           "1",
                                           "2",
                                           "5",
                                           "9",
                                           "25",
                                           "255",
                                           "300",
                                           "01",
                                           "1234",
                                           ".",
                                           ".",
                                           ":",
                                           ":",
                                           "::",
                                           "-",
                                           " ",
                                           " ",
                                           "@",
                                           "a",
                                           "b",
                                           "f",
                                           "E",
                                           "g",
                                           "x",
                                           "Z",
                                           "GB",
                                           "(",
                                           ")",
                                           "+1",
                                           "_",
                                           "\xC3\xA9",
                                           "\xE2\x80\x94",
                                           "\n",
                                           "sk-",
                                           "AKIA",
                                           "ghp_",
                                           "xoxb-",
                                           "AIza",
                                           "Bearer ",
                                           "bearer\t",
                                           "=",
                                           "/",
                                           "%",
                                           "com",
                                           ".io",
                                           "-----BEGIN PRIVATE KEY-----",
                                           "-----END RSA PRIVATE KEY-----",
                                           "-----BEGIN ",
                                           "PRIVATE KEY-----"};
  int mismatches = 0;
  for (int round = 0; round < 30000 && mismatches < 5; ++round) {
    std::string text;
    const int len = 1 + static_cast<int>(rng() % (round % 10 == 0 ? 120 : 30));
    for (int i = 0; i < len; ++i) text += pieces[rng() % pieces.size()];
    const std::string got = mask(*e, text), want = mask_plain(*e, text);
    if (got != want) ++mismatches;
    CHECK_EQ(got, want, "random text: " + text);
  }
  // Structured chains around the digit, hex and address rules.
  const std::vector<std::string> ends = {"",     " ", "a", "g", "_", ".", ":", "\xC3\xA9", "\xE2\x80\x94",
                                         "@x.io"};
  for (int round = 0; round < 20000 && mismatches < 10; ++round) {
    std::string text = ends[rng() % ends.size()];
    const int parts = 1 + static_cast<int>(rng() % 12);
    const bool v6 = rng() % 2;
    for (int i = 0; i < parts; ++i) {
      if (i) text += v6 ? (rng() % 6 == 0 ? "::" : ":") : (rng() % 9 == 0 ? ".." : ".");
      const int digits = 1 + static_cast<int>(rng() % (v6 ? 5 : 4));
      for (int k = 0; k < digits; ++k)
        text += (v6 ? "0123456789abcdef" : "0123456789")[rng() % (v6 ? 16 : 10)];
    }
    text += ends[rng() % ends.size()];
    const std::string got = mask(*e, text), want = mask_plain(*e, text);
    if (got != want) ++mismatches;
    CHECK_EQ(got, want, "chain: " + text);
  }
  // Digit groups of the lengths the phone, card, SSN, routing and IBAN rules look for, between
  // the separators and letters around them.
  const std::vector<std::string> glue = {" ",  " ",  "-", "-", ".", "(",        ")", ") ", "+1 ", "+1",
                                         "GB", "DE", "A", "x", "_", "\xC3\xA9", "/", ":",  "@",   "@a.io "};
  for (int round = 0; round < 30000 && mismatches < 15; ++round) {
    std::string text;
    const int groups = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < groups; ++i) {
      if (rng() % 3 != 0) text += glue[rng() % glue.size()];
      static const int lengths[] = {1, 2, 3, 3, 4, 4, 5, 9, 9, 13, 16};
      const int digits = lengths[rng() % (sizeof lengths / sizeof lengths[0])];
      for (int k = 0; k < digits; ++k) text += static_cast<char>('0' + rng() % 10);
      if (rng() % 4 == 0) text += "ABCDEFGHIJKLMNOPQRSTUVWXYZ"[rng() % 26];
    }
    if (rng() % 2) text += glue[rng() % glue.size()];
    const std::string got = mask(*e, text), want = mask_plain(*e, text);
    if (got != want) ++mismatches;
    CHECK_EQ(got, want, "digit groups: " + text);
  }
  // Long clusters of short digit runs joined by single spaces or hyphens, where card numbers
  // start and end at every run and about one candidate in ten passes Luhn; with word
  // characters, non-ASCII letters and dashes around the clusters and runs longer than a card.
  const std::vector<std::string> edges = {"",  " ",  "a", "_", "\xC3\xA9", "\xE2\x80\x94",
                                          "-", "--", ".", "\n"};
  for (int round = 0; round < 20000 && mismatches < 20; ++round) {
    std::string text = edges[rng() % edges.size()];
    const int clusters = 1 + static_cast<int>(rng() % 3);
    for (int c = 0; c < clusters; ++c) {
      const int runs = 1 + static_cast<int>(rng() % 24);
      for (int i = 0; i < runs; ++i) {
        if (i) text += rng() % 3 ? " " : "-";
        const int digits =
            rng() % 16 == 0 ? 13 + static_cast<int>(rng() % 10) : 1 + static_cast<int>(rng() % 5);
        for (int k = 0; k < digits; ++k) text += static_cast<char>('0' + rng() % 10);
      }
      text += edges[rng() % edges.size()];
    }
    const std::string got = mask(*e, text), want = mask_plain(*e, text);
    if (got != want) ++mismatches;
    CHECK_EQ(got, want, "digit clusters: " + text);
  }
  // Digit-heavy texts as hosts send them, long enough to hold many clusters.
  {
    std::string table, dates, ones, phones;
    for (int i = 0; table.size() < 64 * 1024; ++i) {
      table += std::to_string(100000 + rng() % 90000000) + ",2024-0" + std::to_string(1 + i % 9) + "-1" +
               std::to_string(i % 10) + "," + std::to_string(rng() % 100000) + "." +
               std::to_string(rng() % 100) + " " + std::to_string(rng() % 1000) + " " +
               std::to_string(rng() % 10000) + "\n";
      dates += "20" + std::to_string(10 + rng() % 20) + "-0" + std::to_string(1 + rng() % 9) + "-1" +
               std::to_string(rng() % 10) + " ";
      ones += "1 ";
      phones += "555-555-555 ";
    }
    for (const std::string* t : {&table, &dates, &ones, &phones}) {
      CHECK_EQ(mask(*e, *t) == mask_plain(*e, *t), true, "digit-heavy text: " + t->substr(0, 40));
    }
  }
  // Valid numbers with their neighbours changed: these must mask the same way too.
  const std::vector<std::string> valid = {"4111 1111 1111 1111", "4111111111111111", "5500-0000-0000-0004",
                                          "123-45-6789",         "021000021",        "GB82WEST12345698765432",
                                          "(415) 555-2671",      "+1 415.555.2671",  "415-555-2671"};
  for (int round = 0; round < 5000 && mismatches < 20; ++round) {
    std::string text = glue[rng() % glue.size()];
    for (int i = 0, k = 1 + static_cast<int>(rng() % 3); i < k; ++i) {
      text += valid[rng() % valid.size()];
      if (rng() % 2) text += static_cast<char>('0' + rng() % 10);
      text += glue[rng() % glue.size()];
    }
    const std::string got = mask(*e, text), want = mask_plain(*e, text);
    if (got != want) ++mismatches;
    CHECK_EQ(got, want, "valid numbers: " + text);
  }
}

// Texts that make a plain backtracking search quadratic, or overflow the matcher's stack,
// complete here with the expected result.
void check_adversarial() {
  auto e = engine_for({});
  const size_t mib = 1 << 20;
  {
    const std::string t = std::string(mib, 'a') + "@";
    CHECK_EQ(mask(*e, t) == t, true, "long local part before a bare @");
  }
  {
    const std::string t = "x@" + std::string(mib, 'a');
    CHECK_EQ(mask(*e, t) == t, true, "long domain without a top-level part");
  }
  {
    std::string t;
    for (size_t i = 0; i < mib / 2; ++i) t += "1.";
    t += "1";
    const std::string want = t.substr(0, t.size() - 7) + "[IP_ADDRESS]";
    CHECK_EQ(mask(*e, t) == want, true, "long dotted chain");
  }
  {
    std::string t;
    for (size_t i = 0; i < mib / 2; ++i) t += "a:";
    t += "1";
    const std::string want = t.substr(0, t.size() - 15) + "[IP_ADDRESS]";
    CHECK_EQ(mask(*e, t) == want, true, "long hex chain");
  }
  {
    const std::string t = "1:2" + std::string(mib, ':') + "g";
    CHECK_EQ(mask(*e, t) == t, true, "long colon run");
  }
  {
    std::string t;
    while (t.size() < mib) t += "-----BEGIN PRIVATE KEY-----\n";
    CHECK_EQ(mask(*e, t) == t, true, "begin lines without an end line");
  }
  {
    const std::string t = "Bearer" + std::string(mib, ' ') + "x";
    CHECK_EQ(mask(*e, t) == t, true, "bearer before a long blank run");
  }
  {
    // Dense near-miss digit runs: card-like groups failing Luhn, nine-digit runs failing the
    // routing checksum, SSN shapes with a zero group, dotted runs of five parts.
    std::mt19937 rng(7);
    std::string t;
    while (t.size() < mib) {
      switch (rng() % 5) {
        case 0:
          t += "4111 1111 1111 1112 ";
          break;
        case 1:
          t += "123456780 ";
          break;
        case 2:
          t += "123-00-4567 ";
          break;
        case 3:
          t += "1.2.3.4.5.6 ";
          break;
        default:
          for (int i = 0; i < 40; ++i) t += static_cast<char>('0' + rng() % 10);
          t += ' ';
      }
    }
    const std::string got = mask(*e, t);
    CHECK_EQ(got != "<failed>", true, "dense digits complete");
    const std::string head = t.substr(0, 64 * 1024);
    CHECK_EQ(mask(*e, head) == mask_plain(*e, head), true, "dense digits agree with plain search");
  }
  {
    // A 16 MiB text of agent traffic with some PII in it.
    std::string unit =
        R"({"model":"gpt-4o","messages":[{"role":"user","content":"Mail bob@example.org or call )"
        R"((415) 555-2671; card 4111 1111 1111 1111, host 10.1.2.3"}],"usage":{"prompt_tokens":1234}} )";
    std::string t;
    while (t.size() < 16 * mib) t += unit;
    const std::string got = mask(*e, t);
    CHECK_EQ(got != "<failed>", true, "16 MiB text completes");
    CHECK_EQ(got.find("bob@example.org") == std::string::npos && got.find("[EMAIL]") != std::string::npos,
             true, "16 MiB text is masked");
  }
}

// Run in a child process: an allocation failure while the cache is locked poisons it.
int poison_child() {
  detail::cached_engine_count();  // the cache itself exists before allocations fail
  g_fail_allocation = true;
  EngineResult first = pii_engine({});
  if (g_fail_allocation) return 2;  // nothing was allocated
  if (cause_of(first) != "pii engine cache poisoned") return 3;
  if (cause_of(pii_engine({})) != "pii engine cache poisoned") return 4;
  return 0;
}

void check_poisoned_cache() {
  const pid_t pid = fork();
  if (pid == 0) _exit(poison_child());
  int status = 0;
  waitpid(pid, &status, 0);
  CHECK_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0, "poisoned cache refuses every later request");
}

}  // namespace

int main() {
  check_poisoned_cache();
  check_validators();
  check_not_utf8();
  check_cache();
  check_finders_match_plain_search();
  check_adversarial();
  return korvel_test::finish();
}
