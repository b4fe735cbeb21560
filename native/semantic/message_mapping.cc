/*
 * Turns OpenAI and Anthropic request and response message structures into gen_ai message JSON by
 * appending text straight into caller-owned strings, without building a document tree. Each part
 * writer emits one object whose members are hand-ordered by ascending key, and ArrayWriter
 * supplies the brackets and the commas between elements. Message writers come as open/close pairs,
 * and each pair must bracket exactly one parts array. The request mappers fill two ArrayWriters at
 * once, one for input messages and one for system instructions, and pass each through
 * closed_or_absent. The response mappers append a single output message and use their return value
 * to report whether anything was unmapped or unparsed.
 */
#include "semantic/message_mapping.h"

#include "semantic/body_document.h"

namespace korvel::semantic {

using core::json::Value;

// A missing member, where string_member gives nullopt, yields the empty view, so callers cannot
// tell it apart from a present empty string.
std::string_view string_member_or_empty(Value obj, std::string_view key) {
  return string_member(obj, key).value_or(std::string_view());
}

// An absent value becomes the JSON literal null, so keys such as arguments, response or
// server_tool_call are written in their parts even when the body lacks them.
void write_value_or_null(std::optional<Value> v, std::string& out) {
  if (v) {
    core::json::write_compact(*v, out);
  } else {
    out += "null";
  }
}

// ---- parts; members are written in ascending key order ----

void text_part(std::string& out, std::string_view content) {
  out += "{\"content\":";
  core::json::write_string(content, out);
  out += ",\"type\":\"text\"}";
}

void unmapped_part(std::string& out, std::string_view type) {
  out += "{\"type\":";
  core::json::write_string(type, out);
  out.push_back('}');
}

void uri_part(std::string& out, std::string_view modality, std::string_view uri) {
  out += "{\"modality\":";
  core::json::write_string(modality, out);
  out += ",\"type\":\"uri\",\"uri\":";
  core::json::write_string(uri, out);
  out.push_back('}');
}

// mime_type sits between content and modality to keep ascending key order; a nullopt mime leaves
// the member out entirely rather than writing null.
void blob_part(std::string& out, std::string_view modality, std::optional<std::string_view> mime,
               std::string_view content) {
  out += "{\"content\":";
  core::json::write_string(content, out);
  if (mime) {
    out += ",\"mime_type\":";
    core::json::write_string(*mime, out);
  }
  out += ",\"modality\":";
  core::json::write_string(modality, out);
  out += ",\"type\":\"blob\"}";
}

namespace {

// Writes the id member together with its trailing comma, so a caller puts it right after whatever
// key sorts before "id" and follows it with the next member unconditionally; an absent id leaves
// no trace.
void optional_id(std::string& out, std::optional<std::string_view> id) {
  if (id) {
    out += "\"id\":";
    core::json::write_string(*id, out);
    out.push_back(',');
  }
}

}  // namespace

// A tool call whose arguments are JSON text: written parsed, or as the text itself when it
// does not parse. Returns whether it parsed.
bool tool_call_part_from_text(std::string& out, std::optional<std::string_view> id, std::string_view name,
                              std::string_view arguments) {
  out += "{\"arguments\":";
  // On failure append_reparsed has appended nothing, so the raw text can be written as a string in
  // its place: arguments text {"a":1} becomes that object, while {oops becomes the JSON string
  // "{oops".
  bool parsed = append_reparsed(arguments, out);
  if (!parsed) core::json::write_string(arguments, out);
  // The comma is pushed here because optional_id may write nothing; either way the next member
  // starts right after it.
  out.push_back(',');
  optional_id(out, id);
  out += "\"name\":";
  core::json::write_string(name, out);
  out += ",\"type\":\"tool_call\"}";
  return parsed;
}

// A tool call whose arguments are a JSON value copied from the body.
void tool_call_part_from_value(std::string& out, std::optional<std::string_view> id, std::string_view name,
                               std::optional<Value> arguments) {
  out += "{\"arguments\":";
  write_value_or_null(arguments, out);
  out.push_back(',');
  optional_id(out, id);
  out += "\"name\":";
  core::json::write_string(name, out);
  out += ",\"type\":\"tool_call\"}";
}

void tool_response_part(std::string& out, std::optional<std::string_view> id, std::optional<Value> response) {
  out.push_back('{');
  optional_id(out, id);
  out += "\"response\":";
  write_value_or_null(response, out);
  out += ",\"type\":\"tool_call_response\"}";
}

void server_tool_call_part(std::string& out, std::optional<std::string_view> id, std::string_view name,
                           std::optional<Value> input) {
  out.push_back('{');
  optional_id(out, id);
  out += "\"name\":";
  core::json::write_string(name, out);
  out += ",\"server_tool_call\":";
  write_value_or_null(input, out);
  out += ",\"type\":\"server_tool_call\"}";
}

void server_tool_response_part(std::string& out, std::optional<std::string_view> id,
                               std::optional<Value> content) {
  out.push_back('{');
  optional_id(out, id);
  out += "\"server_tool_call_response\":";
  write_value_or_null(content, out);
  out += ",\"type\":\"server_tool_call_response\"}";
}

void file_part(std::string& out, std::string_view modality, std::string_view file_id) {
  out += "{\"file_id\":";
  core::json::write_string(file_id, out);
  out += ",\"modality\":";
  core::json::write_string(modality, out);
  out += ",\"type\":\"file\"}";
}

// ---- messages ----

void reasoning_part(std::string& out, std::optional<std::string_view> content) {
  // A nullopt content yields a part holding only its type; a present but empty string still writes
  // an empty content member.
  if (content) {
    out += "{\"content\":";
    core::json::write_string(*content, out);
    out += ",\"type\":\"reasoning\"}";
  } else {
    out += "{\"type\":\"reasoning\"}";
  }
}

void open_input_message(std::string& out) { out += "{\"parts\":"; }
// The caller writes the parts array between open and close; close supplies the leading comma
// because parts precedes role in key order.
void close_input_message(std::string& out, std::string_view role) {
  out += ",\"role\":";
  core::json::write_string(role, out);
  out.push_back('}');
}

// finish_reason, when present, comes first with its own comma so that parts always follows
// directly; close_output_message then fixes the role as assistant.
void open_output_message(std::string& out, std::optional<std::string_view> finish_reason) {
  out.push_back('{');
  if (finish_reason) {
    out += "\"finish_reason\":";
    core::json::write_string(*finish_reason, out);
    out.push_back(',');
  }
  out += "\"parts\":";
}
void close_output_message(std::string& out) { out += ",\"role\":\"assistant\"}"; }

namespace {

// An image_url content part: a base64 data URL becomes a blob, any other URL a uri part, and
// a missing or empty URL nothing.
void image_url_part(ArrayWriter& parts, Value element) {
  std::optional<Value> image_url = element.find("image_url");
  if (image_url) image_part(parts, string_member(*image_url, "url"));
}

}  // namespace

void image_part(ArrayWriter& parts, std::optional<std::string_view> url) {
  // A missing or empty URL adds nothing to parts, so the caller's element count is unchanged.
  if (!url || url->empty()) return;
  // Only a data URL whose metadata ends in ;base64 becomes a blob. For data:image/png;base64,AAAA,
  // the metadata from offset 5 up to the comma is image/png;base64, the MIME type is image/png,
  // the modality is image and the content is AAAA. A data URL with no comma or without ;base64,
  // such as data:text/plain,hi, falls through to a uri part that holds the whole URL.
  if (url->size() > 4 && url->starts_with("data:")) {
    size_t comma = url->find(',');
    if (comma != std::string_view::npos) {
      std::string_view meta = url->substr(5, comma - 5);
      constexpr std::string_view kBase64 = ";base64";
      if (meta.ends_with(kBase64)) {
        std::string_view mime = meta.substr(0, meta.size() - kBase64.size());
        blob_part(parts.next(), modality_from_mime(mime), mime, url->substr(comma + 1));
        return;
      }
    }
  }
  // Every URL that did not become a blob is tagged with modality image, whatever it points to.
  uri_part(parts.next(), "image", *url);
}

namespace {

void openai_content_part(ArrayWriter& parts, Value element, bool& unmapped) {
  // A missing type compares unequal to every literal, so it lands in the unmapped branch with an
  // empty type name.
  std::optional<std::string_view> type = string_member(element, "type");
  if (type == "text") {
    text_part(parts.next(), string_member_or_empty(element, "text"));
  } else if (type == "image_url") {
    image_url_part(parts, element);
  } else if (type == "input_audio") {
    std::optional<Value> audio = element.find("input_audio");
    // The MIME type is audio/ followed by the format, so format wav gives audio/wav; a missing
    // input_audio or format gives just audio/.
    std::string mime = "audio/";
    std::string_view data;
    if (audio) {
      mime += string_member_or_empty(*audio, "format");
      data = string_member_or_empty(*audio, "data");
    }
    blob_part(parts.next(), "audio", mime, data);
  } else if (type == "file") {
    std::optional<Value> file = element.find("file");
    // A file part is always written, with an empty file_id when the file object or its file_id is
    // missing; only file_id is read from the file object.
    file_part(parts.next(), "document", file ? string_member_or_empty(*file, "file_id") : std::string_view());
  } else {
    unmapped_part(parts.next(), type.value_or(std::string_view()));
    unmapped = true;
  }
}

void openai_request_tool_calls(ArrayWriter& parts, Value message) {
  std::optional<Value> calls = message.find("tool_calls");
  // Absent or non-array tool_calls add no parts. Each call is written from its function's name and
  // argument text, and a missing function leaves both empty.
  if (!calls || !calls->is_array()) return;
  for (Value call : calls->elements()) {
    std::optional<Value> function = call.find("function");
    std::string_view name, arguments;
    if (function) {
      name = string_member_or_empty(*function, "name");
      arguments = string_member_or_empty(*function, "arguments");
    }
    tool_call_part_from_text(parts.next(), string_member(call, "id"), name, arguments);
  }
}

void anthropic_media_block(ArrayWriter& parts, Value block, std::string_view type, bool& unmapped) {
  std::optional<Value> source = block.find("source");
  // source_type is nullopt when there is no source, so the url and base64 branches, which
  // dereference source, are reached only when it exists.
  std::optional<std::string_view> source_type = source ? string_member(*source, "type") : std::nullopt;
  if (source_type == "url") {
    // A url source keeps the block's own type (image or document) as the modality, while a base64
    // source derives it from media_type, so a document block with media_type image/png reads as an
    // image.
    uri_part(parts.next(), type == "image" ? "image" : "document", string_member_or_empty(*source, "url"));
  } else if (source_type == "base64") {
    std::string_view mime = string_member_or_empty(*source, "media_type");
    blob_part(parts.next(), modality_from_mime(mime), mime, string_member_or_empty(*source, "data"));
  } else {
    unmapped_part(parts.next(), type);
    unmapped = true;
  }
}

void anthropic_request_block(ArrayWriter& parts, Value block, bool& unmapped) {
  std::optional<std::string_view> type = string_member(block, "type");
  if (type == "text") {
    text_part(parts.next(), string_member_or_empty(block, "text"));
  } else if (type == "image" || type == "document") {
    anthropic_media_block(parts, block, *type, unmapped);
  } else if (type == "tool_use") {
    tool_call_part_from_value(parts.next(), string_member(block, "id"), string_member_or_empty(block, "name"),
                              block.find("input"));
  } else if (type == "tool_result") {
    // The tool result's content, whether a string or a block array, is written out as its JSON
    // value and is not mapped into parts.
    tool_response_part(parts.next(), string_member(block, "tool_use_id"), block.find("content"));
  } else if (type == "server_tool_use") {
    // A server-tool turn replayed in the conversation reads as it did in the response.
    server_tool_call_part(parts.next(), string_member(block, "id"), string_member_or_empty(block, "name"),
                          block.find("input"));
  } else {
    unmapped_part(parts.next(), type.value_or(std::string_view()));
    unmapped = true;
  }
}

}  // namespace

std::optional<std::string> closed_or_absent(std::string& text, ArrayWriter& list) {
  // An empty list returns nullopt and is left unclosed. Otherwise the bracket is added and the
  // string is moved out, leaving text unspecified, so each list goes through here only once.
  if (list.count() == 0) return std::nullopt;
  list.close();
  return std::move(text);
}

bool append_reparsed(std::string_view text, std::string& out) {
  // ok() is false for any text that is not one valid JSON value, and that includes empty text.
  BodyDocument doc(DocSlot::Scratch, text);
  if (!doc.ok()) return false;
  core::json::write_compact(doc.root(), out);
  return true;
}

std::string_view modality_from_mime(std::string_view mime) {
  // The six-byte prefix is compared case-sensitively: image/png gives image, while IMAGE/PNG and
  // anything shorter than six bytes, such as the empty string, give document.
  if (mime.size() < 6) return "document";
  std::string_view head = mime.substr(0, 6);
  if (head == "image/") return "image";
  if (head == "audio/") return "audio";
  if (head == "video/") return "video";
  return "document";
}

std::optional<std::string_view> map_finish_reason(std::string_view provider, std::string_view reason) {
  // The provider-neutral reasons are checked first for every provider, so (gemini, stop) and
  // (anthropic, tool_calls) map as they do for OpenAI. Provider-specific names follow, and
  // anything unmatched, such as (openai, end_turn), yields nullopt.
  if (reason == "stop") return "stop";
  if (reason == "length") return "length";
  if (reason == "tool_calls" || reason == "function_call") return "tool_call";
  if (reason == "content_filter") return "content_filter";
  // Bedrock's Converse stop reasons are Anthropic's, plus its own guardrail outcomes.
  if (provider == "anthropic" || provider == "bedrock") {
    if (reason == "end_turn" || reason == "stop_sequence") return "stop";
    if (reason == "max_tokens") return "length";
    if (reason == "tool_use") return "tool_call";
    if (reason == "refusal") return "content_filter";
  }
  if (provider == "bedrock" && (reason == "guardrail_intervened" || reason == "content_filtered")) {
    return "content_filter";
  }
  if (provider == "gemini") {
    if (reason == "STOP") return "stop";
    if (reason == "MAX_TOKENS") return "length";
    if (reason == "SAFETY" || reason == "RECITATION" || reason == "BLOCKLIST" ||
        reason == "PROHIBITED_CONTENT" || reason == "SPII" || reason == "IMAGE_SAFETY") {
      return "content_filter";
    }
  }
  return std::nullopt;
}

RequestMessages map_openai_request_messages(Value messages) {
  RequestMessages result;
  std::string input, system;
  ArrayWriter inputs(input), instructions(system);
  // system and developer feed the instruction list, but only when their content is a string. user
  // and assistant become input messages, tool becomes a one-part input message, and any other role
  // is dropped.
  for (Value message : messages.elements()) {
    std::string_view role = string_member_or_empty(message, "role");
    std::optional<Value> content = message.find("content");
    if (role == "system" || role == "developer") {
      if (content && content->is_string()) text_part(instructions.next(), *content->as_string());
    } else if (role == "user" || role == "assistant") {
      std::string& out = inputs.next();
      open_input_message(out);
      ArrayWriter parts(out);
      if (content && content->is_string()) {
        std::string_view text = *content->as_string();
        // Empty string content adds no part, so an assistant message that only calls tools holds
        // just its tool_call parts.
        if (!text.empty()) text_part(parts.next(), text);
      } else if (content && content->is_array()) {
        for (Value element : content->elements()) {
          openai_content_part(parts, element, result.has_unmapped);
        }
      }
      // Tool calls follow the content parts in the same array, so an assistant turn keeps its text
      // before its calls.
      openai_request_tool_calls(parts, message);
      parts.close();
      close_input_message(out, role);
    } else if (role == "tool") {
      std::string& out = inputs.next();
      open_input_message(out);
      // The single-element parts array is bracketed by hand, and the message's whole content value
      // becomes the tool response.
      out.push_back('[');
      tool_response_part(out, string_member(message, "tool_call_id"), content);
      out.push_back(']');
      close_input_message(out, role);
    }
  }
  result.input_messages = closed_or_absent(input, inputs);
  result.system_instructions = closed_or_absent(system, instructions);
  return result;
}

RequestMessages map_anthropic_request(std::optional<Value> system_value, std::optional<Value> messages) {
  RequestMessages result;
  std::string input, system;
  ArrayWriter inputs(input), instructions(system);
  // A system string gives one text part. A system array gives one text part per element that has a
  // string text member; other elements are skipped without being flagged as unmapped.
  if (system_value) {
    if (system_value->is_string()) {
      text_part(instructions.next(), *system_value->as_string());
    } else if (system_value->is_array()) {
      for (Value element : system_value->elements()) {
        if (auto text = string_member(element, "text")) text_part(instructions.next(), *text);
      }
    }
  }
  if (messages) {
    // Every message is written whatever its role, and the role is passed through as found, or
    // empty when it is missing.
    for (Value message : messages->elements()) {
      std::string& out = inputs.next();
      open_input_message(out);
      ArrayWriter parts(out);
      std::optional<Value> content = message.find("content");
      if (content && content->is_string()) {
        std::string_view text = *content->as_string();
        if (!text.empty()) text_part(parts.next(), text);
      } else if (content && content->is_array()) {
        for (Value block : content->elements()) anthropic_request_block(parts, block, result.has_unmapped);
      }
      parts.close();
      close_input_message(out, string_member_or_empty(message, "role"));
    }
  }
  result.input_messages = closed_or_absent(input, inputs);
  result.system_instructions = closed_or_absent(system, instructions);
  return result;
}

bool map_openai_choice(const OAChoice& choice, std::string& out) {
  std::optional<std::string_view> finish;
  // A finish reason that does not map becomes nullopt, which drops finish_reason from the message
  // rather than writing null.
  if (choice.finish_reason) finish = map_finish_reason("openai", *choice.finish_reason);
  bool unparsed = false;
  open_output_message(out, finish);
  ArrayWriter parts(out);
  if (const auto& m = choice.message) {
    // Content and refusal each become a text part only when non-empty, with content first.
    if (m->content && !m->content->empty()) text_part(parts.next(), *m->content);
    if (m->refusal && !m->refusal->empty()) text_part(parts.next(), *m->refusal);
    for (const OAToolCall& call : m->tool_calls) {
      if (!call.function) continue;
      // Missing arguments are written as empty text, which does not parse either.
      unparsed |=
          !tool_call_part_from_text(parts.next(), call.id, call.function->name.value_or(std::string_view()),
                                    call.function->arguments.value_or(std::string_view()));
    }
    if (m->audio && m->audio->is_object()) {
      // Audio is written as a blob without mime_type, since only its data string is read.
      if (auto data = string_member(*m->audio, "data")) blob_part(parts.next(), "audio", std::nullopt, *data);
    }
  }
  parts.close();
  close_output_message(out);
  return unparsed;
}

bool map_anthropic_content(std::optional<Value> content, std::optional<std::string_view> stop_reason,
                           std::string& out) {
  std::optional<std::string_view> finish;
  if (stop_reason) finish = map_finish_reason("anthropic", *stop_reason);
  bool unmapped = false;
  open_output_message(out, finish);
  ArrayWriter parts(out);
  if (content) {
    for (Value block : content->elements()) {
      std::optional<std::string_view> type = string_member(block, "type");
      if (type == "text") {
        auto text = string_member(block, "text");
        if (text && !text->empty()) text_part(parts.next(), *text);
      } else if (type == "thinking") {
        // A thinking block always yields reasoning content, empty when its thinking member is
        // missing, whereas redacted_thinking writes a reasoning part with no content.
        reasoning_part(parts.next(), string_member_or_empty(block, "thinking"));
      } else if (type == "redacted_thinking") {
        reasoning_part(parts.next(), std::nullopt);
      } else if (type == "tool_use") {
        tool_call_part_from_value(parts.next(), string_member(block, "id"),
                                  string_member_or_empty(block, "name"), block.find("input"));
      } else if (type == "server_tool_use") {
        server_tool_call_part(parts.next(), string_member(block, "id"), string_member_or_empty(block, "name"),
                              block.find("input"));
      } else if (type == "web_search_tool_result") {
        // Only the web search result type maps to a server tool response; any other result block
        // type falls to unmapped.
        server_tool_response_part(parts.next(), string_member(block, "tool_use_id"), block.find("content"));
      } else {
        unmapped_part(parts.next(), type.value_or(std::string_view()));
        unmapped = true;
      }
    }
  }
  parts.close();
  close_output_message(out);
  // The return value reports unmapped blocks only, since tool_use input is written as a value and
  // has nothing to parse.
  return unmapped;
}

}  // namespace korvel::semantic
