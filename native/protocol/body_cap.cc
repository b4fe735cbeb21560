#include "protocol/body_cap.h"

#include <string>

namespace korvel::protocol {
namespace {

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim_ascii(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && is_ascii_space(s[b])) ++b;
  while (e > b && is_ascii_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

uint64_t body_cap_for(std::optional<std::string_view> content_type, const Limits& limits) {
  if (!content_type) return limits.max_body_bytes;
  std::string_view raw = *content_type;
  raw = trim_ascii(raw.substr(0, raw.find(';')));
  std::string media(raw);
  for (char& c : media) c = lower(c);
  const std::string_view m = media;
  if (m.empty() || m.starts_with("application/json")) return limits.max_body_bytes;
  if (m.size() < 5) return limits.max_opaque_body_bytes;
  if (m.starts_with("text/") || m.starts_with("application/x-www-form-urlencoded") ||
      m.starts_with("application/grpc") || m.ends_with("+json")) {
    return limits.max_body_bytes;
  }
  return limits.max_opaque_body_bytes;
}

}  // namespace korvel::protocol
