/*
 * Computes each parse-costly test of an Exchange on first call and stores it in an optional, so
 * later calls return the kept value. dialect scans the parsed events, and body_marks falls back to
 * ndjson_lines when the body is not one JSON document.
 */
#include "semantic/exchange.h"

#include "core/json.h"
#include "protocol/ndjson.h"
#include "semantic/body_document.h"

namespace korvel::semantic {

using core::json::Value;

bool Exchange::event_stream() {
  if (!event_stream_) event_stream_ = protocol::looks_like_event_stream(body);
  return *event_stream_;
}

const std::vector<protocol::SseEvent>& Exchange::events() {
  if (!events_) events_ = protocol::parse_sse_events(body);
  return *events_;
}

StreamDialect Exchange::dialect() {
  if (dialect_) return *dialect_;
  // Stored before the loop so that a stream with no deciding event is also cached as None and is
  // not scanned again.
  dialect_ = StreamDialect::None;
  for (const protocol::SseEvent& e : events()) {
    // An event named message_start decides without parsing its data; otherwise the first event
    // whose JSON decides wins, and data that fails to parse or is not an object is skipped.
    if (e.event == "message_start") return *dialect_ = StreamDialect::Anthropic;
    BodyDocument doc(DocSlot::Event, e.data);
    if (!doc.ok() || !doc.root().is_object()) continue;
    Value root = doc.root();
    if (string_member(root, "type") == "message_start") return *dialect_ = StreamDialect::Anthropic;
    if (root.find("choices")) return *dialect_ = StreamDialect::OpenAIChat;
    // Responses events are named "response.*", in the event name or the JSON type.
    auto type = string_member(root, "type");
    if ((type && type->starts_with("response.")) || (e.event && e.event->starts_with("response."))) {
      return *dialect_ = StreamDialect::OpenAIResponses;
    }
  }
  return *dialect_;
}

const std::vector<std::string_view>& Exchange::ndjson_lines() {
  if (!ndjson_lines_) ndjson_lines_ = protocol::split_ndjson_lines(body);
  return *ndjson_lines_;
}

const BodyMarks& Exchange::body_marks() {
  if (body_marks_) return *body_marks_;
  BodyMarks& marks = body_marks_.emplace();
  BodyDocument doc(DocSlot::Response, body);
  if (!doc.ok()) {
    const std::vector<std::string_view>& lines = ndjson_lines();
    // A single line would be the body that already failed to parse, so only a body of two or more
    // lines is tested, and only by its first line.
    if (lines.size() > 1) {
      BodyDocument first(DocSlot::Event, lines.front());
      Value line = first.root();
      marks.ollama = first.ok() && (line.find("done") || line.find("embeddings") || line.find("embedding"));
    }
    return marks;
  }
  if (!doc.root().is_object()) return marks;
  Value root = doc.root();
  std::optional<Value> usage = root.find("usage");
  auto usage_has = [&](std::string_view key) { return usage && usage->find(key).has_value(); };
  // The marks are independent, so several may be true at once.
  marks.anthropic = root.find("stop_reason") || usage_has("input_tokens");
  marks.openai = root.find("choices") || usage_has("prompt_tokens");
  marks.openai_response = string_member(root, "object") == "response";
  marks.ollama = root.find("done") || root.find("embeddings") || root.find("embedding");
  return marks;
}

}  // namespace korvel::semantic
