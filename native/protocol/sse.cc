#include "protocol/sse.h"

#include <cstring>

#include "core/utf8.h"

namespace korvel {
namespace {

// Calls `fn(line)` for every line: split after each LF, a trailing CR LF or LF removed; the
// text after the last LF is a line too.
template <class F>
void for_each_line(std::string_view body, F&& fn) {
  size_t start = 0;
  for (;;) {
    const void* hit = body.size() > start ? std::memchr(body.data() + start, '\n', body.size() - start)
                                          : nullptr;
    size_t end = hit ? static_cast<size_t>(static_cast<const char*>(hit) - body.data()) : body.size();
    std::string_view line = body.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!fn(line)) return;
    if (!hit) return;
    start = end + 1;
  }
}

}  // namespace

std::vector<SseEvent> parse_sse_events(std::string_view body) {
  std::vector<SseEvent> events;
  if (!utf8::valid(body)) return events;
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
  while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' || body[i] == '\r'))
    ++i;
  if (i == body.size() || body[i] == '[' || body[i] == '{') return false;
  if (!utf8::valid(body)) return false;
  bool found = false;
  for_each_line(body, [&](std::string_view line) {
    found = line.starts_with("data:") || line.starts_with("event:");
    return !found;
  });
  return found;
}

}  // namespace korvel
