/*
 * Encodes bytes as padded base64 by sizing the output once and writing each 3-byte group as four
 * alphabet characters. Decoding goes through a 256-entry sextet table in which 64 marks every byte
 * outside the alphabet, so one OR over a group's sextets detects any invalid byte.
 */
#include "core/base64.h"

#include <array>
#include <cstdint>

namespace korvel::core::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Sextet of each alphabet byte; 64 for every other byte.
constexpr auto kSextet = [] {
  std::array<uint8_t, 256> t{};
  t.fill(64);
  for (uint8_t i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = i;
  return t;
}();

}  // namespace

void append_encoded(std::string& out, std::string_view bytes) {
  const size_t start = out.size();
  // The output is resized to its final length first and then written through a raw pointer,
  // appending after whatever `out` already held.
  out.resize(start + encoded_size(bytes.size()));
  char* o = out.data() + start;
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t n = bytes.size();
  for (; n >= 3; n -= 3, p += 3) {
    const uint32_t v = uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  // A leftover single byte gives two characters and two '=' (0x41 gives QQ==); two leftover bytes
  // give three characters and one '='.
  if (n == 1) {
    const uint32_t v = uint32_t{p[0]} << 16;
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = '=';
    *o++ = '=';
  } else if (n == 2) {
    const uint32_t v = uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8;
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = '=';
  }
}

std::string encode(std::string_view bytes) {
  std::string out;
  append_encoded(out, bytes);
  return out;
}

std::optional<std::string> decode(std::string_view text) {
  // Padding is stripped only from a length that is a multiple of 4. A '=' anywhere else maps to 64
  // in kSextet and is refused below.
  if (text.size() % 4 == 0 && !text.empty() && text.back() == '=') {
    text.remove_suffix(text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1);
  }
  // A remainder of one character carries only 6 bits, less than a byte, so no encoding ends that
  // way.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  size_t n = text.size();
  for (; n >= 4; n -= 4, p += 4) {
    const uint32_t a = kSextet[p[0]], b = kSextet[p[1]], c = kSextet[p[2]], d = kSextet[p[3]];
    if ((a | b | c | d) & 64) return std::nullopt;
    const uint32_t v = a << 18 | b << 12 | c << 6 | d;
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
  }
  // Two or three trailing characters give one or two bytes; QQ yields the single byte 0x41.
  if (n >= 2) {
    const uint32_t a = kSextet[p[0]], b = kSextet[p[1]], c = n == 3 ? kSextet[p[2]] : 0;
    if ((a | b | c) & 64) return std::nullopt;
    const uint32_t v = a << 18 | b << 12 | c << 6;
    out.push_back(static_cast<char>(v >> 16));
    if (n == 3) out.push_back(static_cast<char>(v >> 8));
  }
  return out;
}

}  // namespace korvel::core::base64
