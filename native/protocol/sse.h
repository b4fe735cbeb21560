// Server-sent events (the text/event-stream format) over a whole captured body.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::protocol {

struct SseEvent {
  std::string data;                  // the event's data values joined with LF
  std::optional<std::string> event;  // the last `event` field before dispatch
  std::optional<std::string> id;     // the last `id` field before dispatch
};

// The events of `body` in dispatch order; empty when the body is not valid UTF-8. Lines end
// at CR LF, LF or a lone CR.
std::vector<SseEvent> parse_sse_events(std::string_view body);

// Whether a response body reads as an event stream rather than a JSON document: its first
// non-blank byte is not `[` or `{`, it is valid UTF-8, and some line starts with "data:" or
// "event:".
bool looks_like_event_stream(std::string_view body);

}  // namespace korvel::protocol
