#include "core/parallel.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <vector>

namespace korvel::core::parallel {

unsigned Budget::threads_for(size_t bytes) const {
  const size_t worth = bytes_per_thread ? bytes / bytes_per_thread : bytes;
  return static_cast<unsigned>(std::clamp<size_t>(worth, 1, std::max(threads, 1u)));
}

void for_each_index(size_t count, unsigned threads, const std::function<void(size_t, unsigned)>& fn) {
  const size_t n_threads = std::clamp<size_t>(threads, 1, std::max<size_t>(count, 1));
  if (n_threads == 1) {
    for (size_t i = 0; i < count; ++i) fn(i, 0);
    return;
  }
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  std::vector<std::exception_ptr> errors(n_threads);
  auto work = [&](unsigned t) {
    try {
      for (size_t i; !stop.load(std::memory_order_relaxed) && (i = next.fetch_add(1)) < count;) fn(i, t);
    } catch (...) {
      errors[t] = std::current_exception();
      stop = true;
    }
  };
  std::vector<std::thread> helpers;
  try {
    helpers.reserve(n_threads - 1);
    for (unsigned t = 1; t < n_threads; ++t) helpers.emplace_back(work, t);
  } catch (...) {
    // Fewer helpers than asked for: the ones running and this thread share the work.
  }
  work(0);
  for (std::thread& h : helpers) h.join();
  for (std::exception_ptr& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

}  // namespace korvel::core::parallel
