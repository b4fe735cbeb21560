/*
 * Turns a host's setting texts into a Budget and spreads indexed work over threads started for one
 * call. for_each_index starts the helpers, runs a share of the work on the calling thread, joins
 * every helper that started and only then rethrows a captured exception.
 */
#include "core/parallel.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "core/ascii.h"

namespace korvel::core::parallel {

namespace {

// A setting's whole decimal number, saturated at the largest uint64_t; nullopt when unset
// or not optional blanks then digits.
std::optional<uint64_t> setting_number(const char* text) {
  if (!text) return std::nullopt;
  std::string_view s(text);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (!ascii::is_digit(c)) return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Saturates instead of wrapping, so an absurdly long digit string still clamps to 64 threads
    // below.
    n = n > (UINT64_MAX - digit) / 10 ? UINT64_MAX : n * 10 + digit;
  }
  return n;
}

}  // namespace

Budget budget_from_settings(const char* threads, const char* bytes_per_thread, unsigned cores) {
  Budget budget;
  const std::optional<uint64_t> n = setting_number(threads);
  // Without a valid setting the machine's cores count, kept within 1 to 4: 16 cores give 4, and 0
  // cores give 1.
  budget.threads = n ? static_cast<unsigned>(std::clamp<uint64_t>(*n, 1, 64)) : std::clamp(cores, 1u, 4u);
  if (const std::optional<uint64_t> bytes = setting_number(bytes_per_thread)) {
    budget.bytes_per_thread = static_cast<size_t>(std::clamp<uint64_t>(*bytes, 1, SIZE_MAX));
  }
  return budget;
}

unsigned Budget::threads_for(size_t bytes) const {
  // A zero bytes_per_thread counts each byte as one thread's worth instead of dividing by zero.
  // For example, 1 MiB at 256 KiB per thread gives 4, then capped to `threads`.
  const size_t worth = bytes_per_thread ? bytes / bytes_per_thread : bytes;
  return static_cast<unsigned>(std::clamp<size_t>(worth, 1, std::max(threads, 1u)));
}

void for_each_index(size_t count, unsigned threads, const std::function<void(size_t, unsigned)>& fn) {
  // A count of 0 still yields one thread, whose loop then runs nothing.
  const size_t n_threads = std::clamp<size_t>(threads, 1, std::max<size_t>(count, 1));
  if (n_threads == 1) {
    for (size_t i = 0; i < count; ++i) fn(i, 0);
    return;
  }
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  // Each slot is written only by its own thread and read after the joins, so it needs no lock.
  std::vector<std::exception_ptr> errors(n_threads);
  auto work = [&](unsigned t) {
    try {
      // After a throw, other threads finish their current call but take no new index.
      for (size_t i; !stop.load(std::memory_order_relaxed) && (i = next.fetch_add(1)) < count;) fn(i, t);
    } catch (...) {
      errors[t] = std::current_exception();
      stop = true;
    }
  };
  std::vector<std::thread> helpers;
  try {
    // If a thread start throws, `helpers` holds only the threads that did start, and those are
    // still joined.
    helpers.reserve(n_threads - 1);
    for (unsigned t = 1; t < n_threads; ++t) helpers.emplace_back(work, t);
  } catch (...) {
    // Fewer helpers than asked for: the ones running and this thread share the work.
  }
  work(0);
  for (std::thread& h : helpers) h.join();
  // The lowest-numbered thread's error is rethrown, which is not necessarily the first one thrown.
  for (std::exception_ptr& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

}  // namespace korvel::core::parallel
