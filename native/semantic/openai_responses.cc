/*
 * Reads exchanges with the OpenAI Responses API into an LlmSemantics record, with provider
 * "openai" and operation "chat". The output items of a response go through map_output and become
 * one assistant output message, with one or more parts per item. The request's instructions and
 * input go through map_input and become system instructions and input messages, grouped by role. A
 * streamed call is first turned by reassemble_responses_stream into one response object, then read
 * by the same interpret_openai_responses. ItemFlags collects unmapped parts and unparsed arguments
 * across the item readers so the record can flag them.
 */
#include "semantic/openai_responses.h"

#include <array>
#include <map>

#include "core/json.h"
#include "semantic/body_document.h"
#include "semantic/message_mapping.h"
#include "semantic/shape_reading.h"

namespace korvel::semantic {
namespace {

using core::json::Owned;

// ---- items: one reader for the items of `input` and of `output` ----

struct ItemFlags {
  bool unmapped = false;   // a part or item of a type the mapping does not know
  bool unparsed = false;   // function-call arguments that are not JSON
  bool tool_call = false;  // the model asked the client to run a tool
};

// Keys are written in sorted order, so a part with content reads
// {"content":...,"type":"reasoning"} and one without reads {"type":"reasoning"}.
void reasoning_part(std::string& out, std::optional<std::string_view> content) {
  out += "{";
  if (content) {
    out += "\"content\":";
    core::json::write_string(*content, out);
    out.push_back(',');
  }
  out += "\"type\":\"reasoning\"}";
}

// A content part of a message item.
void content_part(ArrayWriter& parts, Value part, ItemFlags& flags) {
  // When type is missing, the optional compares unequal to every name, so the part falls through
  // to the final branch as unmapped with an empty type.
  std::optional<std::string_view> type = string_member(part, "type");
  if (type == "input_text") {
    // Input text is kept even when empty, unlike model output below.
    text_part(parts.next(), string_member_or_empty(part, "text"));
  } else if (type == "output_text" || type == "refusal") {
    // Model output: an empty piece (a stream cut right after the part opened) says nothing.
    std::string_view text = string_member_or_empty(part, type == "refusal" ? "refusal" : "text");
    if (!text.empty()) text_part(parts.next(), text);
  } else if (type == "input_image") {
    // image_url is preferred over file_id when both are present.
    if (auto url = string_member(part, "image_url")) {
      image_part(parts, url);
    } else if (auto file_id = string_member(part, "file_id")) {
      file_part(parts.next(), "image", *file_id);
    } else {
      unmapped_part(parts.next(), *type);
      flags.unmapped = true;
    }
  } else if (type == "input_file") {
    if (auto data = string_member(part, "file_data")) {
      // A data URL carries its MIME type; bare base64 does not.
      size_t comma = data->find(',');
      // For example, "data:image/png;base64,AAAA" gives meta "image/png;base64", mime "image/png"
      // and payload "AAAA". "data:text/plain,hi" is not base64, so the whole string, prefix
      // included, is kept as a document blob.
      std::string_view meta = data->starts_with("data:") && comma != std::string_view::npos
                                  ? data->substr(5, comma - 5)
                                  : std::string_view();
      if (meta.ends_with(";base64")) {
        std::string_view mime = meta.substr(0, meta.size() - 7);
        blob_part(parts.next(), modality_from_mime(mime), mime, data->substr(comma + 1));
      } else {
        blob_part(parts.next(), "document", std::nullopt, *data);
      }
    } else if (auto url = string_member(part, "file_url")) {
      uri_part(parts.next(), "document", *url);
    } else if (auto file_id = string_member(part, "file_id")) {
      file_part(parts.next(), "document", *file_id);
    } else {
      unmapped_part(parts.next(), *type);
      flags.unmapped = true;
    }
  } else if (type == "input_audio") {
    std::optional<Value> audio = part.find("input_audio");
    // The MIME type is "audio/" followed by the format, for example "audio/wav". Without an
    // input_audio member it stays "audio/" with empty data.
    std::string mime = "audio/";
    std::string_view data;
    if (audio) {
      mime += string_member_or_empty(*audio, "format");
      data = string_member_or_empty(*audio, "data");
    }
    blob_part(parts.next(), "audio", mime, data);
  } else {
    unmapped_part(parts.next(), type.value_or(std::string_view()));
    flags.unmapped = true;
  }
}

// Missing content adds no parts. A string adds one text part unless it is empty, and a list goes
// through content_part one entry at a time.
void message_content(ArrayWriter& parts, Value item, ItemFlags& flags) {
  std::optional<Value> content = item.find("content");
  if (!content) return;
  if (auto text = content->as_string()) {
    if (!text->empty()) text_part(parts.next(), *text);
  } else {
    for (Value part : content->elements()) content_part(parts, part, flags);
  }
}

// The summaries of a reasoning item, then its full text when the service sent it; a reasoning
// item that shows neither (encrypted reasoning) is a reasoning part without content.
void reasoning_parts(ArrayWriter& parts, Value item) {
  // The count taken before the loop shows whether any summary or content text was found.
  size_t before = parts.count();
  for (std::string_view key : {"summary", "content"}) {
    std::optional<Value> list = item.find(key);
    if (!list) continue;
    for (Value entry : list->elements()) {
      if (auto text = string_member(entry, "text")) reasoning_part(parts.next(), *text);
    }
  }
  if (parts.count() == before) reasoning_part(parts.next(), std::nullopt);
}

// A tool the service runs itself: its call, and its result when the item carries one.
void server_tool(ArrayWriter& parts, Value item, std::string_view name, std::string_view input_key,
                 std::string_view result_key) {
  // The call and its result share the item's id. An empty key means the item has no such member,
  // and a null result adds no response part.
  std::optional<std::string_view> id = string_member(item, "id");
  server_tool_call_part(parts.next(), id, name, input_key.empty() ? std::nullopt : item.find(input_key));
  std::optional<Value> result = result_key.empty() ? std::nullopt : item.find(result_key);
  if (result && !result->is_null()) server_tool_response_part(parts.next(), id, result);
}

// The role an item speaks with in a conversation: the model's own items are the assistant's,
// tool outputs the tool's.
std::string_view item_role(std::string_view type) {
  // The suffix check comes first, so "function_call_output" gives "tool". "message" and an untyped
  // item give "", which tells the caller to use the item's own role. "item_reference" gives
  // "user", and any other type, such as "reasoning" or "function_call", gives "assistant".
  if (type.ends_with("_output")) return "tool";
  if (type == "message" || type.empty()) return "";
  if (type == "item_reference") return "user";
  return "assistant";
}

// Every item but a message: appends its parts.
void item_parts(ArrayWriter& parts, Value item, std::string_view type, ItemFlags& flags) {
  std::optional<std::string_view> call_id = string_member(item, "call_id");
  if (type == "function_call") {
    // tool_call_part_from_text returning false marks the arguments as unparsed.
    flags.unparsed |= !tool_call_part_from_text(parts.next(), call_id, string_member_or_empty(item, "name"),
                                                string_member_or_empty(item, "arguments"));
    flags.tool_call = true;
  } else if (type == "custom_tool_call") {
    tool_call_part_from_value(parts.next(), call_id, string_member_or_empty(item, "name"),
                              item.find("input"));
    flags.tool_call = true;
  } else if (type == "computer_call" || type == "local_shell_call") {
    // For these two calls, the action object stands as the call's input.
    tool_call_part_from_value(parts.next(), call_id, type == "computer_call" ? "computer" : "local_shell",
                              item.find("action"));
    flags.tool_call = true;
  } else if (type.ends_with("_call_output")) {
    if (!call_id) call_id = string_member(item, "id");
    tool_response_part(parts.next(), call_id, item.find("output"));
  } else if (type == "reasoning") {
    reasoning_parts(parts, item);
  } else if (type == "web_search_call") {
    server_tool(parts, item, "web_search", "action", "");
  } else if (type == "file_search_call") {
    server_tool(parts, item, "file_search", "queries", "results");
  } else if (type == "code_interpreter_call") {
    server_tool(parts, item, "code_interpreter", "code", "outputs");
  } else if (type == "image_generation_call") {
    server_tool(parts, item, "image_generation", "", "result");
  } else if (type == "mcp_call") {
    server_tool(parts, item, string_member_or_empty(item, "name"), "arguments", "output");
  } else {
    unmapped_part(parts.next(), type);
    flags.unmapped = true;
  }
}

// The output items as one output message.
void map_output(Value output, std::optional<std::string_view> finish, std::string& out, ItemFlags& flags) {
  // The result is always a one-element array, even when there are no output items, in which case
  // the message has no parts.
  out.push_back('[');
  open_output_message(out, finish);
  ArrayWriter parts(out);
  for (Value item : output.elements()) {
    std::string_view type = string_member_or_empty(item, "type");
    if (type == "message") {
      message_content(parts, item, flags);
    } else {
      item_parts(parts, item, type, flags);
    }
  }
  parts.close();
  close_output_message(out);
  out.push_back(']');
}

// A tool call among the output items: what finished a completed response.
bool calls_a_tool(Value output) {
  // Only calls the client must run count here; server tools such as web_search do not make the
  // finish reason "tool_call".
  for (Value item : output.elements()) {
    std::string_view type = string_member_or_empty(item, "type");
    if (type == "function_call" || type == "custom_tool_call" || type == "computer_call" ||
        type == "local_shell_call") {
      return true;
    }
  }
  return false;
}

// The request's `input` as input messages. Consecutive items of one role form one message,
// as the turn they were produced in; two message items are always two messages. System and
// developer messages are instructions.
RequestMessages map_input(std::optional<Value> instructions, std::optional<Value> input) {
  // For example, input [user message "hi", reasoning, function_call, function_call_output] gives
  // three messages: user ["hi"], assistant [reasoning, call] and tool [output].
  RequestMessages result;
  std::string inputs_text, system_text;
  ArrayWriter inputs(inputs_text), system(system_text);
  if (instructions) {
    // Only string instructions are taken; other shapes are skipped.
    if (auto text = instructions->as_string()) text_part(system.next(), *text);
  }
  std::optional<ArrayWriter> parts;
  std::string role;
  bool holds_message = false;
  ItemFlags flags;
  auto close = [&] {
    if (!parts) return;
    parts->close();
    close_input_message(inputs_text, role);
    parts.reset();
  };
  auto open = [&](std::string_view new_role, bool message) {
    // The open group is kept when the role matches, unless this is a second message item. So a
    // message can join non-message items of its role, but two user messages never merge.
    if (parts && role == new_role && !(message && holds_message)) {
      holds_message |= message;
      return;
    }
    close();
    role = std::string(new_role);
    holds_message = message;
    open_input_message(inputs.next());
    parts.emplace(inputs_text);
  };
  if (input) {
    if (auto prompt = input->as_string()) {
      if (!prompt->empty()) {
        // A plain string input is one user message, and an empty string gives none.
        open("user", true);
        text_part(parts->next(), *prompt);
      }
    } else {
      for (Value item : input->elements()) {
        std::string_view type = string_member_or_empty(item, "type");
        std::string_view item_role_name = item_role(type);
        if (item_role_name.empty()) {  // a message, typed or not
          std::string_view message_role = string_member_or_empty(item, "role");
          // System and developer text goes to the instructions, and only the text of parts is
          // kept. The continue skips open, so the current group stays open across it.
          if (message_role == "system" || message_role == "developer") {
            std::optional<Value> content = item.find("content");
            if (auto text = content ? content->as_string() : std::nullopt) {
              text_part(system.next(), *text);
            } else if (content) {
              for (Value part : content->elements()) {
                if (auto part_text = string_member(part, "text")) text_part(system.next(), *part_text);
              }
            }
            continue;
          }
          // A message without a role opens a group with the empty role.
          open(message_role, true);
          message_content(*parts, item, flags);
        } else {
          open(item_role_name, false);
          item_parts(*parts, item, type, flags);
        }
      }
    }
  }
  close();
  result.input_messages = closed_or_absent(inputs_text, inputs);
  result.system_instructions = closed_or_absent(system_text, system);
  // Only unmapped parts are reported for the input; the unparsed flag is dropped here.
  result.has_unmapped = flags.unmapped;
  return result;
}

// ---- shapes ----

struct ResponsesUsage {
  std::optional<int64_t> input_tokens, output_tokens, cached_tokens, reasoning_tokens;
};

bool read_detail(Value v, std::string_view key, std::optional<int64_t>& out) {
  // A null details object leaves the count unset.
  if (v.is_null()) return true;
  return read_members(v, std::array<std::string_view, 1>{key},
                      [&](size_t, Value m) { return read_integer(m, out); });
}

// out is set only when every member was read, and a null usage leaves it empty.
bool read_responses_usage(Value v, std::optional<ResponsesUsage>& out) {
  if (v.is_null()) return true;
  static constexpr std::array<std::string_view, 4> kKeys = {"input_tokens", "output_tokens",
                                                            "input_tokens_details", "output_tokens_details"};
  ResponsesUsage u;
  bool ok = read_members(v, kKeys, [&](size_t i, Value m) {
    switch (i) {
      case 0:
        return read_integer(m, u.input_tokens);
      case 1:
        return read_integer(m, u.output_tokens);
      case 2:
        return read_detail(m, "cached_tokens", u.cached_tokens);
      default:
        return read_detail(m, "reasoning_tokens", u.reasoning_tokens);
    }
  });
  if (ok) out = u;
  return ok;
}

struct ResponsesResponse {
  Text id, model, status, incomplete_reason;
  std::optional<Value> output;
  std::optional<ResponsesUsage> usage;
};

bool read_responses_response(Value root, ResponsesResponse& r) {
  static constexpr std::array<std::string_view, 6> kKeys = {"id",     "model", "status", "incomplete_details",
                                                            "output", "usage"};
  return read_members(root, kKeys, [&](size_t i, Value m) {
    switch (i) {
      case 0:
        return read_text(m, r.id);
      case 1:
        return read_text(m, r.model);
      case 2:
        return read_text(m, r.status);
      case 3:
        // A null incomplete_details is accepted, leaving incomplete_reason empty.
        return m.is_null() ||
               read_members(m, std::array<std::string_view, 1>{"reason"},
                            [&](size_t, Value v) { return read_text(v, r.incomplete_reason); });
      case 4:
        return read_array(m, r.output);
      default:
        return read_responses_usage(m, r.usage);
    }
  });
}

struct ResponsesRequest {
  Text model;
  std::optional<double> temperature, top_p;
  std::optional<int64_t> max_output_tokens;
  std::optional<bool> stream;
  std::optional<Value> instructions, input;
};

bool read_responses_request(Value root, ResponsesRequest& r) {
  static constexpr std::array<std::string_view, 7> kKeys = {
      "model", "temperature", "top_p", "max_output_tokens", "stream", "instructions", "input"};
  return read_members(root, kKeys, [&](size_t i, Value m) {
    switch (i) {
      case 0:
        return read_text(m, r.model);
      case 1:
        return read_real(m, r.temperature);
      case 2:
        return read_real(m, r.top_p);
      case 3:
        return read_integer(m, r.max_output_tokens);
      case 4:
        return read_bool(m, r.stream);
      case 5:
        return read_any(m, r.instructions);
      default:
        return read_any(m, r.input);
    }
  });
}

// The gen_ai finish reason of a response: how it ended, in the words of the conventions.
std::optional<std::string_view> finish_reason(const ResponsesResponse& r, bool tool_call) {
  if (r.incomplete_reason) {
    if (*r.incomplete_reason == "max_output_tokens") return "length";
    if (*r.incomplete_reason == "content_filter") return "content_filter";
    return std::nullopt;
  }
  if (r.status == "completed") return tool_call ? "tool_call" : "stop";
  if (r.status == "failed") return "error";
  return std::nullopt;
}

// ---- the stream ----

// One output item being rebuilt from its events.
struct ItemBuild {
  std::optional<Owned> item;  // as added, or whole once done
  // Once the done item arrives, it replaces every delta gathered for the item.
  bool done = false;
  std::string kind;  // the item type the deltas show, for an item whose start was lost
  // Keyed by content_index, or by summary_index for summary, so pieces land at their streamed
  // positions.
  std::map<int64_t, std::string> text, refusal, summary, reasoning;
  std::optional<std::string> input;  // a call's input text: arguments, code
  // Names the member that input is written to, taken from the kCalls row that matched.
  std::string_view input_key;
};

// The list member `key` of `item` with the texts of `pieces` put in by position: an existing
// part keeps its other members, a missing one is made as {type, text_key}.
void merge_pieces(Owned& item, std::string_view key, const std::map<int64_t, std::string>& pieces,
                  std::string_view type, std::string_view text_key) {
  // Existing parts are numbered 0 to n-1, and gaps in the piece indices close up. For example,
  // existing [{"type":"output_text","text":"","annotations":[]}] with pieces {0:"Hi", 1:"!"} gives
  // [{type output_text, text "Hi", annotations []}, {type output_text, text "!"}]. A part that is
  // not an object is replaced by a new one.
  if (pieces.empty()) return;
  const Owned* existing = item.get(key);
  std::map<int64_t, Owned> merged;
  if (existing && existing->type() == core::json::Type::Array) {
    int64_t i = 0;
    for (const Owned& part : existing->items()) merged.emplace(i++, part);
  }
  for (const auto& [index, text] : pieces) {
    Owned& part = merged[index];
    if (part.type() != core::json::Type::Object) {
      part = Owned::object();
      part.set("type", Owned::string(std::string(type)));
    }
    part.set(std::string(text_key), Owned::string(text));
  }
  Owned list = Owned::array();
  for (auto& [index, part] : merged) list.push(std::move(part));
  item.set(std::string(key), std::move(list));
}

Owned rebuilt_item(ItemBuild& b) {
  // The stored item is moved out, so each build is rebuilt only once.
  if (b.done) return std::move(*b.item);
  Owned item = b.item ? std::move(*b.item) : Owned::object();
  // The kind seen in deltas is used only when the item lacks a type of its own.
  if (!item.get("type") && !b.kind.empty()) item.set("type", Owned::string(b.kind));
  // Text and refusal pieces share the content list; each keeps its own position.
  merge_pieces(item, "content", b.text, "output_text", "text");
  merge_pieces(item, "content", b.refusal, "refusal", "refusal");
  merge_pieces(item, "summary", b.summary, "summary_text", "text");
  merge_pieces(item, "content", b.reasoning, "reasoning_text", "text");
  if (b.input) item.set(std::string(b.input_key), Owned::string(*b.input));
  return item;
}

// The payload's "type" outranks the SSE event name.
std::string_view event_type(const protocol::SseEvent& e, Value data) {
  if (auto t = string_member(data, "type")) return *t;
  return e.event ? std::string_view(*e.event) : std::string_view();
}

bool is_final(std::string_view type) {
  return type == "response.completed" || type == "response.incomplete" || type == "response.failed";
}

}  // namespace

std::string reassemble_responses_stream(const std::vector<protocol::SseEvent>& events) {
  // The last final response object, when one arrived with its output, is the answer itself.
  bool final_seen = false;
  // Scans backwards for the last final event. Named events that are not final are skipped without
  // parsing, while unnamed ones are parsed to check their type.
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->event && !is_final(*it->event)) continue;
    BodyDocument doc(DocSlot::Event, it->data);
    if (!doc.ok() || !is_final(event_type(*it, doc.root()))) continue;
    std::optional<Value> response = doc.root().find("response");
    if (!response || !response->is_object()) continue;
    std::optional<Value> output = response->find("output");
    if (output && output->is_array()) return core::json::to_compact(*response);
    // break keeps earlier final events from being used when the last one has no output.
    final_seen = true;  // without its output: the items come from the events
    break;
  }

  std::optional<Owned> base, error;
  std::map<int64_t, ItemBuild> items;
  std::map<std::string, int64_t, std::less<>> index_of_item;
  for (const protocol::SseEvent& e : events) {
    BodyDocument doc(DocSlot::Event, e.data);
    if (!doc.ok() || !doc.root().is_object()) continue;
    Value data = doc.root();
    std::string_view type = event_type(e, data);
    if (type == "error") {
      error = Owned::from(data);
      continue;
    }
    // Any event carrying a response object becomes the base, and later ones replace earlier ones.
    // The base therefore holds the latest status, id and usage.
    if (std::optional<Value> response = data.find("response"); response && response->is_object()) {
      base = Owned::from(*response);
      continue;
    }
    // Items are placed by output_index. Without one, an item id learned from an earlier item event
    // locates the item, and events for unknown ids are dropped.
    std::optional<int64_t> index = int64_member(data, "output_index");
    std::optional<Value> item = data.find("item");
    if (!index) {
      auto id = item ? string_member(*item, "id") : string_member(data, "item_id");
      auto known = id ? index_of_item.find(*id) : index_of_item.end();
      if (known == index_of_item.end()) continue;
      index = known->second;
    }
    ItemBuild& b = items[*index];
    if (item && item->is_object()) {
      // emplace keeps the first index seen for an id.
      if (auto id = string_member(*item, "id")) index_of_item.emplace(std::string(*id), *index);
      if (type == "response.output_item.done") {
        b.item = Owned::from(*item);
        b.done = true;
      } else if (!b.done) {
        b.item = Owned::from(*item);
      }
      continue;
    }
    // Deltas arriving after the done item are ignored.
    if (b.done) continue;
    int64_t content_index = int64_member(data, "content_index").value_or(0);
    int64_t summary_index = int64_member(data, "summary_index").value_or(0);
    std::optional<std::string_view> delta = string_member(data, "delta");
    // A ".done" event carries the whole text, which outranks the deltas before it.
    auto put = [&](std::string& target, std::string_view whole_key) {
      if (auto whole = string_member(data, whole_key); whole && type.ends_with(".done")) {
        target.assign(*whole);
      } else if (delta) {
        target.append(*delta);
      }
    };
    if (type.starts_with("response.output_text.")) {
      b.kind = "message";
      put(b.text[content_index], "text");
    } else if (type.starts_with("response.refusal.")) {
      b.kind = "message";
      put(b.refusal[content_index], "refusal");
    } else if (type.starts_with("response.reasoning_summary_text.")) {
      b.kind = "reasoning";
      put(b.summary[summary_index], "text");
    } else if (type.starts_with("response.reasoning_text.")) {
      b.kind = "reasoning";
      put(b.reasoning[content_index], "text");
    } else {
      // Calls whose input streams as text: the event prefix, the item type, the input member.
      static constexpr std::array<std::array<std::string_view, 3>, 4> kCalls = {{
          {"response.function_call_arguments.", "function_call", "arguments"},
          {"response.mcp_call_arguments.", "mcp_call", "arguments"},
          {"response.custom_tool_call_input.", "custom_tool_call", "input"},
          {"response.code_interpreter_call_code.", "code_interpreter_call", "code"},
      }};
      for (const auto& [prefix, kind, key] : kCalls) {
        if (!type.starts_with(prefix)) continue;
        b.kind = kind;
        b.input_key = key;
        // The input is created even when no text follows, so the rebuilt item gets the member with
        // an empty string.
        if (!b.input) b.input.emplace();
        put(*b.input, key);
        break;
      }
    }
  }

  // Any output the base had is replaced by the rebuilt items, taken in output_index order.
  Owned response = base ? std::move(*base) : Owned::object();
  Owned output = Owned::array();
  for (auto& [index, b] : items) output.push(rebuilt_item(b));
  response.set("output", std::move(output));
  // An error event marks the response failed only when no final event arrived.
  if (error && !final_seen) {
    response.set("status", Owned::string("failed"));
    response.set("error", std::move(*error));
  }
  return core::json::to_compact(response);
}

void interpret_openai_responses(LlmSemantics& record, std::string_view request_body,
                                std::string_view response_body) {
  {
    BodyDocument doc(DocSlot::Response, response_body);
    ResponsesResponse resp;
    if (doc.ok() && read_responses_response(doc.root(), resp)) {
      record.response_id = owned(resp.id);
      record.response_model = owned(resp.model);
      // finish_reasons keeps the raw incomplete reason, or else the raw status. The message
      // carries the mapped finish_reason instead.
      if (Text reason = resp.incomplete_reason ? resp.incomplete_reason : resp.status) {
        record.finish_reasons = std::vector<std::string>{std::string(*reason)};
      }
      if (resp.output) {
        ItemFlags flags;
        std::string out;
        map_output(*resp.output, finish_reason(resp, calls_a_tool(*resp.output)), out, flags);
        record.output_messages = std::move(out);
        // The flags are ORed in, so flags already set on the record are kept.
        record.tool_args_unparsed |= flags.unparsed;
        record.output_messages_has_unmapped |= flags.unmapped;
      }
      if (resp.usage) {
        // All four counts are copied, so a count missing from usage clears any earlier value.
        record.input_tokens = resp.usage->input_tokens;
        record.output_tokens = resp.usage->output_tokens;
        record.cache_read_input_tokens = resp.usage->cached_tokens;
        record.reasoning_output_tokens = resp.usage->reasoning_tokens;
      }
    }
  }

  BodyDocument doc(DocSlot::Request, request_body);
  ResponsesRequest req;
  if (!doc.ok() || !read_responses_request(doc.root(), req)) return;
  record.request_model = owned(req.model);
  record.temperature = req.temperature;
  record.top_p = req.top_p;
  record.max_tokens = req.max_output_tokens;
  record.stream = req.stream;
  // The messages are replaced only when the request has input or instructions.
  if (req.input || req.instructions) {
    RequestMessages mapped = map_input(req.instructions, req.input);
    record.input_messages = std::move(mapped.input_messages);
    record.system_instructions = std::move(mapped.system_instructions);
    record.input_messages_has_unmapped |= mapped.has_unmapped;
  }
}

std::optional<LlmSemantics> read_openai_responses(Exchange& ex) {
  LlmSemantics record = prepared_record("openai", "chat", std::move(ex.body), false);
  interpret_openai_responses(record, ex.req, *record.decoded_response);
  return record;
}

std::optional<LlmSemantics> read_openai_responses_stream(Exchange& ex) {
  LlmSemantics record = prepared_record("openai", "chat", reassemble_responses_stream(ex.events()), true);
  interpret_openai_responses(record, ex.req, *record.decoded_response);
  return record;
}

}  // namespace korvel::semantic
