// Base64 with the standard alphabet and '=' padding, for byte values that must travel as text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::core::base64 {

// Length of the encoding of `n` bytes: 4 * ceil(n / 3).
constexpr size_t encoded_size(size_t n) { return (n + 2) / 3 * 4; }

std::string encode(std::string_view bytes);

// Appends the encoding of `bytes` to `out`.
void append_encoded(std::string& out, std::string_view bytes);

// Decodes standard base64 with '=' padding (the padding may be left out). nullopt on any
// byte outside the alphabet, misplaced padding or a length that no encoding has.
std::optional<std::string> decode(std::string_view text);

}  // namespace korvel::core::base64
