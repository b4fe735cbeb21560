// The per-call thread spreading: every index runs once, on a thread numbered below the
// count asked for; an exception thrown on any thread reaches the caller after every thread
// has stopped; the budget gives threads only for enough work.
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/parallel.h"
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
      {0, {4, 256}, 1},          {255, {4, 256}, 1},     {512, {4, 256}, 2},
      {1 << 20, {4, 256}, 4},    {1 << 20, {1, 256}, 1}, {1 << 20, {0, 256}, 1},
      {3, {4, 1}, 3},            {100, {4, 0}, 4},       {core::parallel::kBytesPerThread * 2, {4}, 2},
  };
  for (const Case& c : cases) {
    CHECK_EQ(c.budget.threads_for(c.bytes), c.want,
             std::to_string(c.bytes) + " bytes, bound " + std::to_string(c.budget.threads) + ", " +
                 std::to_string(c.budget.bytes_per_thread) + " per thread");
  }
  return korvel_test::finish();
}
