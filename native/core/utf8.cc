#include "core/utf8.h"

#include <simdjson.h>

#include <algorithm>
#include <cstdint>

namespace korvel::core::utf8 {
namespace {

// Length of the valid sequence starting at s[i], or 0 when it is ill-formed; `*consumed`
// receives the length of the maximal subpart to replace by one U+FFFD in that case.
size_t sequence_at(std::string_view s, size_t i, size_t* consumed) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const size_t n = s.size();
  uint8_t c = b(i);
  *consumed = 1;
  if (c < 0x80) return 1;
  size_t len;
  uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k < len; ++k) {
    if (i + k >= n) {
      *consumed = k;
      return 0;
    }
    uint8_t x = b(i + k);
    uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (x < l || x > h) {
      *consumed = k;
      return 0;
    }
  }
  return len;
}

}  // namespace

size_t sequence_length(std::string_view s, size_t i) {
  size_t consumed;
  return sequence_at(s, i, &consumed);
}

// simdjson's validator picks the widest vector unit of the running CPU: GB/s on any text,
// where a byte loop falls to a few hundred MB/s as soon as the text is not ASCII.
bool valid(std::string_view s) {
  // Short texts (a chunk-size line, a header value) are nearly always ASCII and are checked in
  // place: the call into the vector code costs more than they do.
  if (s.size() <= 32) {
    unsigned char any = 0;
    for (char c : s) any |= static_cast<unsigned char>(c);
    if (any < 0x80) return true;
  }
  return simdjson::validate_utf8(s.data(), s.size());
}

void append_lossy(std::string& out, std::string_view s) {
  if (valid(s)) {
    out.append(s);
    return;
  }
  // Mostly valid text is passed over a block at a time by the validator; only blocks that
  // hold an ill-formed sequence are walked character by character.
  static constexpr size_t kBlock = 1024;
  size_t i = 0, run = 0, walk_to = 0;
  const size_t n = s.size();
  while (i < n) {
    if (i >= walk_to) {
      size_t end = std::min(n, i + kBlock);
      // Whole characters only: a block that ends inside one would not validate.
      for (int back = 0; end < n && end > i && back < 3 && (static_cast<uint8_t>(s[end]) & 0xC0) == 0x80;
           ++back) {
        --end;
      }
      if (end > i && valid(s.substr(i, end - i))) {
        i = end;
        continue;
      }
      walk_to = i + kBlock;
    }
    size_t consumed;
    size_t len = sequence_at(s, i, &consumed);
    if (len) {
      i += len;
      continue;
    }
    out.append(s.data() + run, i - run);
    out.append("\xEF\xBF\xBD");
    i += consumed;
    run = i;
  }
  out.append(s.data() + run, n - run);
}

std::string lossy(std::string_view s) {
  if (valid(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  append_lossy(out, s);
  return out;
}

char32_t next_code_point(std::string_view s, size_t* i) {
  const auto c = static_cast<unsigned char>(s[*i]);
  const size_t len = lead_length(c);
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < len && *i + k < s.size(); ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[*i + k]) & 0x3F);
  *i += len;
  return cp;
}

size_t boundary_at_most(std::string_view s, size_t max_bytes) {
  if (max_bytes >= s.size()) return s.size();
  size_t cut = max_bytes;
  // Step back over continuation bytes to the start of the character that straddles the cut.
  while (cut > 0 && (static_cast<uint8_t>(s[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

}  // namespace korvel::core::utf8
