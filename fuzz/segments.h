// Inputs that carry both directions of a connection: a run of segments, each one byte of
// direction (low bit: 1 = client), two bytes of length (little endian) and that many bytes.
#pragma once

#include <string_view>
#include <vector>

#include "fuzz_input.h"

namespace korvel_fuzz {

struct Segment {
  bool from_client;
  std::string_view data;
};

inline std::vector<Segment> segments(Input& in) {
  std::vector<Segment> out;
  while (!in.rest().empty()) {
    const bool from_client = in.byte() & 1;
    const uint16_t n = in.u16();
    out.push_back({from_client, in.take(n)});
  }
  return out;
}

}  // namespace korvel_fuzz
