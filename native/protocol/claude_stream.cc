/*
 * Parses one JSON line into a per-thread document and copies the fields of its kind into a
 * ClaudeStreamEvent. parse_claude_stream_line reads "type", and for system lines "subtype", to
 * choose a kind, then fills fields through small helpers that take an optional Value, so a missing
 * parent object just leaves a field absent with no check at each step. assistant_turn fills the
 * richest kind, token usage and tool_use blocks included; first_tool_result serves inbound user
 * lines.
 */
#include "protocol/claude_stream.h"

#include "core/json.h"

namespace korvel::protocol::claude_stream {
namespace {

using core::json::Value;

// Lets lookups chain: an absent object passes through as nullopt, as in member(message, "usage")
// when there is no message.
std::optional<Value> member(std::optional<Value> obj, std::string_view key) {
  if (!obj) return std::nullopt;
  return obj->find(key);
}

// Copies the string so the event does not refer to the thread-local document, which the next call
// reuses.
std::optional<std::string> str(std::optional<Value> obj, std::string_view key) {
  std::optional<std::string_view> s = obj ? string_member(*obj, key) : std::nullopt;
  if (!s) return std::nullopt;
  return std::string(*s);
}

// Integer literals within int64 only; 2.5 or 2.0 leave the field absent.
std::optional<int64_t> integer(std::optional<Value> obj, std::string_view key) {
  return obj ? int64_member(*obj, key) : std::nullopt;
}

bool is_true(std::optional<Value> obj, std::string_view key) {
  std::optional<Value> v = member(obj, key);
  // Only a boolean true counts; a missing key or false gives false.
  return v && v->as_bool() == std::optional<bool>(true);
}

// Serialises the value compactly, so content keeps its structure as one JSON string.
std::optional<std::string> compact(std::optional<Value> v) {
  if (!v) return std::nullopt;
  return core::json::to_compact(*v);
}

bool type_is(Value element, std::string_view type) {
  std::optional<Value> t = element.find("type");
  return t && t->as_string() == std::optional<std::string_view>(type);
}

void assistant_turn(Value line, ClaudeStreamEvent& e) {
  std::optional<Value> message = line.find("message");
  e.session_id = str(line, "session_id");
  // The top level is tried first, then the message object.
  if (!e.session_id) e.session_id = str(message, "session_id");
  e.parent_tool_use_id = str(line, "parent_tool_use_id");
  e.model = str(message, "model");
  e.message_id = str(message, "id");
  e.stop_reason = str(message, "stop_reason");
  std::optional<Value> usage = member(message, "usage");
  e.input_tokens = integer(usage, "input_tokens");
  e.output_tokens = integer(usage, "output_tokens");
  e.cache_read_tokens = integer(usage, "cache_read_input_tokens");
  e.cache_creation_tokens = integer(usage, "cache_creation_input_tokens");
  std::optional<Value> content = member(message, "content");
  // The whole content is kept even when it holds no tool_use blocks.
  e.content_json = compact(content);
  if (!content || !content->is_array()) return;
  for (Value element : content->elements()) {
    if (!type_is(element, "tool_use")) continue;
    std::optional<std::string> id = str(element, "id");
    std::optional<std::string> name = str(element, "name");
    // A tool_use block missing its id or name is skipped; a missing input gives an empty
    // input_json.
    if (!id || !name) continue;
    std::optional<Value> input = element.find("input");
    e.tool_uses.push_back(
        ToolUse{std::move(*id), std::move(*name), input ? core::json::to_compact(*input) : std::string()});
  }
}

// The first tool_result element of the message content, when the content is an array.
std::optional<Value> first_tool_result(Value line) {
  std::optional<Value> content = member(line.find("message"), "content");
  if (!content || !content->is_array()) return std::nullopt;
  for (Value element : content->elements()) {
    // Only the first tool_result counts; later ones in the same message are ignored.
    if (type_is(element, "tool_result")) return element;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ClaudeStreamEvent> parse_claude_stream_line(std::string_view data, bool outbound) {
  // Per-thread scratch: keeps simdjson's buffers between lines instead of reallocating them.
  // The event holds copies only, so nothing refers to the document after this call.
  thread_local core::json::Document doc;
  // A line that does not parse yields no event.
  if (!doc.parse(data)) return std::nullopt;
  Value line = doc.root();
  std::optional<Value> type_value = line.find("type");
  std::optional<std::string_view> type = type_value ? type_value->as_string() : std::nullopt;
  if (!type) return std::nullopt;

  ClaudeStreamEvent e;
  // Only user turns count when outbound; any other outbound type yields nothing.
  if (outbound) {
    if (*type != "user") return std::nullopt;
    e.kind = "user_prompt";
    e.session_id = str(line, "session_id");
    e.parent_tool_use_id = str(line, "parent_tool_use_id");
    e.content_json = compact(line.find("message"));
    return e;
  }

  if (*type == "user") {
    std::optional<Value> result = first_tool_result(line);
    // A user line whose content has no tool_result element, or whose result lacks tool_use_id,
    // yields nothing.
    if (!result) return std::nullopt;
    std::optional<std::string> id = str(result, "tool_use_id");
    if (!id) return std::nullopt;
    e.kind = "tool_result";
    e.session_id = str(line, "session_id");
    e.parent_tool_use_id = str(line, "parent_tool_use_id");
    e.tool_result_id = std::move(id);
    e.is_error = is_true(result, "is_error");
    e.content_json = compact(line.find("message"));
  } else if (*type == "assistant") {
    // An assistant line without a message object yields nothing; all its other fields are
    // optional.
    if (!line.find("message")) return std::nullopt;
    e.kind = "assistant_turn";
    assistant_turn(line, e);
  } else if (*type == "stream_event") {
    // Deltas record only their session and parent; their content is not copied.
    e.kind = "stream_delta";
    e.session_id = str(line, "session_id");
    e.parent_tool_use_id = str(line, "parent_tool_use_id");
  } else if (*type == "system") {
    std::optional<std::string> subtype = str(line, "subtype");
    if (!subtype) return std::nullopt;
    // Subtypes other than init and the four task ones yield nothing.
    if (*subtype == "init") {
      e.kind = "session_init";
      e.session_id = str(line, "session_id");
      e.model = str(line, "model");
    } else if (*subtype == "task_started" || *subtype == "task_updated" || *subtype == "task_progress" ||
               *subtype == "task_notification") {
      e.kind = "task_lifecycle";
      e.session_id = str(line, "session_id");
      e.task_id = str(line, "task_id");
      e.task_status = str(line, "status");
      e.task_tool_use_id = str(line, "tool_use_id");
      e.subtype = std::move(subtype);
    } else {
      return std::nullopt;
    }
  } else if (*type == "result") {
    e.kind = "session_result";
    e.session_id = str(line, "session_id");
    e.subtype = str(line, "subtype");
    e.is_error = is_true(line, "is_error");
    e.num_turns = integer(line, "num_turns");
    std::optional<Value> cost = line.find("total_cost_usd");
    // Cost may be fractional, so it is read as a double rather than through integer().
    if (cost) e.total_cost_usd = cost->as_double();
    e.duration_ms = integer(line, "duration_ms");
    e.duration_api_ms = integer(line, "duration_api_ms");
  } else {
    return std::nullopt;
  }
  return e;
}

}  // namespace korvel::protocol::claude_stream
