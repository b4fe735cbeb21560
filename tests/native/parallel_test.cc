// The per-call thread spreading: every index runs once, on a thread numbered below the
// count asked for; an exception thrown on any thread reaches the caller after every thread
// has stopped; the budget gives threads only for enough work.
#include "core/parallel.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/native/check.h"

using namespace korvel;

int main() {
  for (size_t count : {size_t(0), size_t(1), size_t(7), size_t(1000)}) {
    for (unsigned threads : {0u, 1u, 2u, 4u, 9u}) {
      const std::string what = std::to_string(count) + " indices on " + std::to_string(threads) + " threads";
      std::unique_ptr<std::atomic<int>[]> runs(new std::atomic<int>[count + 1]());
      std::atomic<unsigned> highest_thread{0};
      core::parallel::for_each_index(count, threads, [&](size_t i, unsigned t) {
        runs[i].fetch_add(1);
        unsigned seen = highest_thread.load();
        while (t > seen && !highest_thread.compare_exchange_weak(seen, t)) {
        }
      });
      int wrong = 0;
      for (size_t i = 0; i < count; ++i) wrong += runs[i].load() != 1;
      CHECK_EQ(wrong, 0, what + ": each index once");
      CHECK_EQ(highest_thread.load() < std::max(threads, 1u), true, what + ": thread numbers in range");
    }
  }

  // An exception on a helper or on the caller: rethrown, with nothing still running.
  for (size_t throwing : {size_t(0), size_t(3), size_t(999)}) {
    std::atomic<int> running{0};
    std::atomic<int> after_return{0};
    std::string caught;
    try {
      core::parallel::for_each_index(1000, 4, [&](size_t i, unsigned) {
        running.fetch_add(1);
        if (i == throwing) {
          running.fetch_sub(1);
          throw std::runtime_error("index " + std::to_string(i));
        }
        running.fetch_sub(1);
      });
    } catch (const std::runtime_error& e) {
      caught = e.what();
      after_return = running.load();
    }
    CHECK_EQ(caught, "index " + std::to_string(throwing), "the thrown exception reaches the caller");
    CHECK_EQ(after_return.load(), 0, "no index still running after the throw");
  }

  struct Case {
    size_t bytes;
    core::parallel::Budget budget;
    unsigned want;
  };
  const Case cases[] = {
      {0, {4, 256}, 1},       {255, {4, 256}, 1},     {512, {4, 256}, 2},
      {1 << 20, {4, 256}, 4}, {1 << 20, {1, 256}, 1}, {1 << 20, {0, 256}, 1},
      {3, {4, 1}, 3},         {100, {4, 0}, 4},       {core::parallel::kBytesPerThread * 2, {4}, 2},
  };
  for (const Case& c : cases) {
    CHECK_EQ(c.budget.threads_for(c.bytes), c.want,
             std::to_string(c.bytes) + " bytes, bound " + std::to_string(c.budget.threads) + ", " +
                 std::to_string(c.budget.bytes_per_thread) + " per thread");
  }
  // The host's settings count only as optional blanks then digits; anything else is the
  // default (up to four threads on this eight-core machine, 256 KiB per thread).
  struct Setting {
    const char* text;
    unsigned threads;
    size_t bytes_per_thread;
  };
  constexpr size_t kDefaultBytes = core::parallel::kBytesPerThread;
  const Setting settings[] = {
      {nullptr, 4, kDefaultBytes},
      {"", 4, kDefaultBytes},
      {"3", 3, 3},
      {"  3", 3, 3},
      {"\t 7", 7, 7},
      {"007", 7, 7},
      {"0", 1, 1},
      {"64", 64, 64},
      {"65", 64, 65},
      {"99999999999999999999", 64, SIZE_MAX},
      {" -1", 4, kDefaultBytes},
      {"-1", 4, kDefaultBytes},
      {"+2", 4, kDefaultBytes},
      {" +2", 4, kDefaultBytes},
      {"2 ", 4, kDefaultBytes},
      {"2x", 4, kDefaultBytes},
      {"0x10", 4, kDefaultBytes},
      {"1e3", 4, kDefaultBytes},
      {"abc", 4, kDefaultBytes},
      {" ", 4, kDefaultBytes},
      {"\n2", 4, kDefaultBytes},
      {"\v2", 4, kDefaultBytes},
      {"\xef\xbc\x92", 4, kDefaultBytes},  // a fullwidth digit two
  };
  for (const Setting& s : settings) {
    const std::string shown = s.text ? '"' + std::string(s.text) + '"' : std::string("unset");
    const core::parallel::Budget b = core::parallel::budget_from_settings(s.text, s.text, 8);
    CHECK_EQ(b.threads, s.threads, "threads from " + shown);
    CHECK_EQ(b.bytes_per_thread, s.bytes_per_thread, "bytes per thread from " + shown);
  }
  const std::pair<unsigned, unsigned> defaults[] = {{0, 1}, {1, 1}, {2, 2}, {4, 4}, {96, 4}};
  for (const auto& [cores, threads] : defaults) {
    CHECK_EQ(core::parallel::budget_from_settings(nullptr, nullptr, cores).threads, threads,
             "default threads on " + std::to_string(cores) + " cores");
  }
  return korvel_test::finish();
}
