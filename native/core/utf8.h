// UTF-8 checks and the one lossy decoder used wherever captured bytes become text: each
// invalid sequence becomes U+FFFD exactly as Python's bytes.decode("utf-8", "replace") does
// (maximal subparts of an ill-formed sequence are replaced one U+FFFD each).
#pragma once

#include <string>
#include <string_view>

namespace korvel::core::utf8 {

bool valid(std::string_view s);

// Length of the valid UTF-8 sequence (one character) that starts at s[i], or 0 when the
// bytes there are ill-formed. `i` must be below s.size().
size_t sequence_length(std::string_view s, size_t i);

// `s` when it is valid UTF-8, otherwise its lossy decoding.
std::string lossy(std::string_view s);

// Appends the lossy decoding of `s` to `out`.
void append_lossy(std::string& out, std::string_view s);

// Length of the sequence that `lead` begins in valid UTF-8, read from its high bits alone.
inline size_t lead_length(unsigned char lead) {
  return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

// The character at s[*i] of valid UTF-8 text (a sequence cut short by the end of `s` is read
// as far as it goes); steps `*i` past it.
char32_t next_code_point(std::string_view s, size_t* i);

// Length of the longest prefix of `s` (at most `max_bytes` long) that does not end inside a
// multi-byte sequence of valid UTF-8; used to cut text on a character boundary.
size_t boundary_at_most(std::string_view s, size_t max_bytes);

}  // namespace korvel::core::utf8
