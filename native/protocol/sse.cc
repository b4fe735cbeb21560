#include "protocol/sse.h"

#include <cstring>

#include "core/utf8.h"

namespace korvel::protocol {
namespace {

// Calls `fn(line)` for every line. A line ends at CR LF, at LF or at a lone CR, as event
// streams define it; the text after the last line end is a line too.
template <class F>
void for_each_line(std::string_view body, F&& fn) {
  const char* const base = body.data();
  const size_t size = body.size();
  auto find = [&](char c, size_t from, size_t to) {
    const void* hit = to > from ? std::memchr(base + from, c, to - from) : nullptr;
    return hit ? static_cast<size_t>(static_cast<const char*>(hit) - base) : to;
  };
  // The next LF is remembered, so that a body of CR line ends is not rescanned for every line.
  size_t lf = find('\n', 0, size);
  size_t start = 0;
  for (;;) {
    if (lf < start) lf = find('\n', start, size);
    size_t end = find('\r', start, lf);
    size_t next;
    if (end < lf) {
      next = (end + 1 == lf && lf < size) ? lf + 1 : end + 1;  // CR LF is one line end
    } else {
      end = lf;
      next = lf + 1;
    }
    if (!fn(body.substr(start, end - start))) return;
    if (end == size) return;
    start = next;
  }
}

}  // namespace

std::vector<SseEvent> parse_sse_events(std::string_view body) {
  std::vector<SseEvent> events;
  if (!core::utf8::valid(body)) return events;
  SseEvent pending;
  bool has_data = false;
  auto dispatch = [&] {
    if (has_data) events.push_back(std::move(pending));
    pending = SseEvent{};
    has_data = false;
  };
  for_each_line(body, [&](std::string_view line) {
    if (line.empty()) {
      dispatch();
      return true;
    }
    if (line.front() == ':') return true;
    size_t colon = line.find(':');
    std::string_view field = line.substr(0, colon);
    std::string_view value;
    if (colon != std::string_view::npos) {
      value = line.substr(colon + 1);
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    }
    if (field == "data") {
      if (has_data) pending.data.push_back('\n');
      pending.data.append(value);
      has_data = true;
    } else if (field == "event") {
      pending.event.emplace(value);
    } else if (field == "id") {
      pending.id.emplace(value);
    }
    return true;
  });
  if (has_data) events.push_back(std::move(pending));
  return events;
}

bool looks_like_event_stream(std::string_view body) {
  size_t i = 0;
  while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' || body[i] == '\r')) ++i;
  if (i == body.size() || body[i] == '[' || body[i] == '{') return false;
  if (!core::utf8::valid(body)) return false;
  bool found = false;
  for_each_line(body, [&](std::string_view line) {
    found = line.starts_with("data:") || line.starts_with("event:");
    return !found;
  });
  return found;
}

}  // namespace korvel::protocol
