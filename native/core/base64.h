// Base64 with the standard alphabet and '=' padding, for byte values that must travel as text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvel::core::base64 {

// Length of the encoding of `n` bytes: 4 * ceil(n / 3).
constexpr size_t encoded_size(size_t n) { return (n + 2) / 3 * 4; }

std::string encode(std::string_view bytes);

// Appends the encoding of `bytes` to `out`.
void append_encoded(std::string& out, std::string_view bytes);

}  // namespace korvel::core::base64
