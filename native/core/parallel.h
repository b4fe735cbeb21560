// Work of one call spread over a few threads. A host calls the core from threads of its own;
// the core keeps no pool between calls, so the threads here start for one step of one call
// and are joined before that step returns.
#pragma once

#include <cstddef>
#include <functional>

namespace korvel::core::parallel {

// Starting a thread costs tens of microseconds: a helper is worth it only for about this
// much work, measured in bytes of data handled.
inline constexpr size_t kBytesPerThread = 256 << 10;

// How far one call may spread: at most `threads` threads, the calling one included, each
// given at least `bytes_per_thread` bytes of work.
struct Budget {
  unsigned threads = 1;
  size_t bytes_per_thread = kBytesPerThread;

  // Threads worth running for `bytes` of work: between 1 and `threads`.
  unsigned threads_for(size_t bytes) const;
};

// The budget from a host's settings, given as their texts (null when unset). `threads` bounds
// the threads (1 to 64; 1 keeps a call on the calling thread alone) in place of the machine's
// `cores`, at most four; `bytes_per_thread` sets the work that justifies one more thread. A
// setting counts only when it is optional blanks (spaces, tabs) then decimal digits; anything
// else, a sign included, leaves that part at its default.
Budget budget_from_settings(const char* threads, const char* bytes_per_thread, unsigned cores);

// Runs fn(i, t) for i = 0 ... count - 1 on up to `threads` threads, the calling one included,
// t being the number (from 0) of the thread that runs it, for state kept per thread. Indices
// go out in order to whichever thread is free, so `fn` must only touch what index i owns.
// A thread that cannot start leaves its share to the others. Once `fn` throws, no new index is
// handed out, and that exception (one of them, if several threads threw) is rethrown on the
// calling thread after every thread has stopped.
void for_each_index(size_t count, unsigned threads, const std::function<void(size_t, unsigned)>& fn);

}  // namespace korvel::core::parallel
