// Shared pieces of the libFuzzer harnesses: carving parameters off the front of the input,
// the limit profiles the harnesses choose from, and the abort used when an invariant breaks.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/limits.h"

namespace korvel_fuzz {

// Reads small parameters from the front of the input; what is left is the payload.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}
  explicit Input(std::string_view data) : rest_(data) {}
  uint8_t byte() {
    if (rest_.empty()) return 0;
    uint8_t b = static_cast<uint8_t>(rest_[0]);
    rest_.remove_prefix(1);
    return b;
  }
  uint16_t u16() { return static_cast<uint16_t>(byte() | (byte() << 8)); }
  // Up to `n` bytes.
  std::string_view take(size_t n) {
    std::string_view s = rest_.substr(0, n);
    rest_.remove_prefix(s.size());
    return s;
  }
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

// Profile 0: the defaults. Profile 1: every per-item bound small, so that caps, samples and
// header counts are hit by inputs of a few hundred bytes, while the stream buffer stays large
// (how a feed is split may legitimately decide when an unterminated buffer overflows).
// Profile 2: the stream buffer small too.
inline korvel::core::Limits limits_for(uint8_t profile) {
  korvel::core::Limits l;
  if (profile % 3 == 0) return l;
  l.max_headers = 4;
  l.max_body_bytes = 64;
  l.max_opaque_body_bytes = 16;
  l.max_decoded_bytes = 256;
  l.max_streams = 3;
  l.max_ws_frame_bytes = 200;
  l.ws_sample_bytes = 8;
  l.max_otlp_attribute_bytes = 16;
  l.max_otlp_request_bytes = 512;
  if (profile % 3 == 2) l.max_stream_buffer_bytes = 48;
  return l;
}

// Split-invariant checks hold only where the stream buffer bound cannot be reached.
inline bool split_invariant_holds(uint8_t profile) { return profile % 3 != 2; }

[[noreturn]] inline void broken(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

#define FUZZ_CHECK(cond, what)              \
  do {                                      \
    if (!(cond)) korvel_fuzz::broken(what); \
  } while (0)

}  // namespace korvel_fuzz
