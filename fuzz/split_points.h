// Feeding one payload in pieces: the same bytes whole, cut at chosen points, and one byte at
// a time, so a harness can require that every way of splitting gives the same records.
#pragma once

#include <algorithm>
#include <string_view>
#include <vector>

#include "fuzz_input.h"

namespace korvel_fuzz {

// Cuts of `payload` into consecutive pieces. `mode` 0: whole; 1: at up to three points read
// from `in`; 2: one byte per piece (short payloads only, to keep runs fast).
inline std::vector<std::string_view> pieces(std::string_view payload, int mode, Input& cuts) {
  std::vector<std::string_view> out;
  if (mode == 0 || payload.empty()) {
    out.push_back(payload);
    return out;
  }
  if (mode == 2 && payload.size() <= 1024) {
    for (size_t i = 0; i < payload.size(); ++i) out.push_back(payload.substr(i, 1));
    return out;
  }
  std::vector<size_t> at;
  for (int i = 0; i < 3; ++i) at.push_back(cuts.u16() % (payload.size() + 1));
  std::sort(at.begin(), at.end());
  size_t prev = 0;
  for (size_t a : at) {
    out.push_back(payload.substr(prev, a - prev));
    prev = a;
  }
  out.push_back(payload.substr(prev));
  return out;
}

}  // namespace korvel_fuzz
