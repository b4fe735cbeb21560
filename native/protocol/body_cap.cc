/*
 * Picks one of two limits from a Content-Type value: parameters after ';' are dropped, the media
 * type is trimmed and lowercased, then matched by prefix, by suffix or by exact name.
 */
#include "protocol/body_cap.h"

#include <string>

#include "core/ascii.h"

namespace korvel::protocol {

uint64_t body_cap_for(std::optional<std::string_view> content_type, const core::Limits& limits) {
  if (!content_type) return limits.max_body_bytes;
  std::string_view raw = *content_type;
  raw = core::ascii::trim(raw.substr(0, raw.find(';')));
  std::string media(raw);
  for (char& c : media) c = core::ascii::lower(c);
  const std::string_view m = media;
  if (m.empty() || m.starts_with("application/json")) return limits.max_body_bytes;
  // A lowercased type shorter than five characters cannot match any name below, so it gets the
  // opaque cap.
  if (m.size() < 5) return limits.max_opaque_body_bytes;
  if (m.starts_with("text/") || m.starts_with("application/x-www-form-urlencoded") ||
      m.starts_with("application/grpc") || m.ends_with("+json") ||
      m == "application/vnd.amazon.eventstream" || m == "application/x-ndjson" || m == "application/jsonl") {
    return limits.max_body_bytes;
  }
  return limits.max_opaque_body_bytes;
}

}  // namespace korvel::protocol
