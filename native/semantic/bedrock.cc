/*
 * Reads AWS Bedrock model calls into LlmSemantics records, taking the path from the call's method
 * and model. Converse calls, plain or streamed, are brought into one Converse response document
 * and mapped block by block into output and input message parts. InvokeModel calls that the model
 * id or request marks as the anthropic format go to read_anthropic_body_of, and every other
 * InvokeModel call keeps its body without message mapping. Streamed bodies are split into messages
 * by the event-stream parser in framed_events, and InvokeModel streams are then unwrapped from
 * base64 chunks by chunk_events. reassemble_converse_stream folds Converse stream events, keyed by
 * content block index, into the same JSON shape a plain Converse response has, so
 * interpret_converse reads both.
 */
#include "semantic/bedrock.h"

#include <map>

#include "core/base64.h"
#include "core/json.h"
#include "protocol/event_stream.h"
#include "semantic/body_document.h"
#include "semantic/cloud_anthropic.h"
#include "semantic/message_mapping.h"
#include "semantic/message_parts.h"
#include "semantic/shape_reading.h"

namespace korvel::semantic {
namespace {

using core::json::Value;
namespace es = protocol::event_stream;

// Provider name given to prepared_record for every record built here, and to
// read_anthropic_body_of on the InvokeModel anthropic path.
constexpr std::string_view kProvider = "aws.bedrock";

// ---- message mapping ----

std::optional<std::string_view> document_mime(std::string_view format) {
  if (format == "pdf") return "application/pdf";
  if (format == "csv") return "text/csv";
  if (format == "doc") return "application/msword";
  if (format == "docx") return "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  if (format == "xls") return "application/vnd.ms-excel";
  if (format == "xlsx") return "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
  if (format == "html") return "text/html";
  if (format == "txt") return "text/plain";
  if (format == "md") return "text/markdown";
  return std::nullopt;
}

// An image, document, video or audio block: inline bytes (base64 on the wire) become a blob,
// an S3 location a uri part, a document's text source a text part. False when the block has
// none of these sources.
bool media_block(ArrayWriter& parts, Value block, std::string_view modality) {
  std::optional<Value> source = block.find("source");
  if (!source) return false;
  const std::string_view format = string_member_or_empty(block, "format");
  if (auto bytes = string_member(*source, "bytes")) {
    std::string mime;
    std::optional<std::string_view> known;
    // Documents take their type from the fixed table, while other media build
    // "<modality>/<format>": an image with format "png" gives "image/png", and an empty format
    // gives no type. mime is declared outside the branch because known is a view into it and must
    // stay valid until blob_part reads it.
    if (modality == "document") {
      known = document_mime(format);
    } else if (!format.empty()) {
      mime.append(modality).append("/").append(format);
      known = mime;
    }
    blob_part(parts.next(), modality, known, *bytes);
  } else if (std::optional<Value> s3 = source->find("s3Location")) {
    uri_part(parts.next(), modality, string_member_or_empty(*s3, "uri"));
  } else if (auto text = string_member(*source, "text"); text && modality == "document") {
    text_part(parts.next(), *text);
  } else {
    return false;
  }
  return true;
}

// One Converse content block as the gen_ai part that means the same. The block's kind is its
// one member; cache points mark a position and carry nothing.
void converse_block(ArrayWriter& parts, Value block, bool output, bool& unmapped) {
  // Fallback for a block with no recognised member. The block's first key names the part, or the
  // name stays empty for a block with no members, and the message is flagged as holding an
  // unmapped part.
  auto unknown = [&]() {
    std::string_view type;
    for (core::json::Member m : block.members()) {
      type = m.key;
      break;
    }
    unmapped_part(parts.next(), type);
    unmapped = true;
  };
  if (auto text = string_member(block, "text")) {
    // In output an empty text block writes no part, while in input it is kept, so an empty user
    // text still appears.
    if (!output || !text->empty()) text_part(parts.next(), *text);
  } else if (std::optional<Value> tool = block.find("toolUse")) {
    tool_call_part_from_value(parts.next(), string_member(*tool, "toolUseId"),
                              string_member_or_empty(*tool, "name"), tool->find("input"));
  } else if (std::optional<Value> result = block.find("toolResult")) {
    tool_response_part(parts.next(), string_member(*result, "toolUseId"), result->find("content"));
  } else if (std::optional<Value> reasoning = block.find("reasoningContent")) {
    std::optional<Value> said = reasoning->find("reasoningText");
    // reasoningContent without reasoningText, such as one holding only redacted content, still
    // gives a reasoning part, with no text.
    reasoning_part(parts.next(), said ? std::optional<std::string_view>(string_member_or_empty(*said, "text"))
                                      : std::nullopt);
  } else if (block.find("cachePoint")) {
    // Cache points write nothing and leave the unmapped flag as it was.
    return;
  } else {
    // The first media member found decides the block. A media block whose source media_block
    // cannot read becomes an unmapped part named by its modality.
    for (std::string_view modality : {"image", "document", "video", "audio"}) {
      if (std::optional<Value> media = block.find(modality)) {
        if (!media_block(parts, *media, modality)) {
          unmapped_part(parts.next(), modality);
          unmapped = true;
        }
        return;
      }
    }
    unknown();
  }
}

void converse_blocks(ArrayWriter& parts, std::optional<Value> content, bool output, bool& unmapped) {
  // Content that is missing or not an array adds no parts and sets no flag.
  if (!content || !content->is_array()) return;
  for (Value block : content->elements()) converse_block(parts, block, output, unmapped);
}

// ---- shapes ----

struct ConverseUsage {
  std::optional<int64_t> input, output, total, cache_read, cache_write;
};

// A null usage succeeds and leaves out untouched. out is assigned only after read_members
// succeeds, so a failed read also leaves it as it was.
bool read_usage(Value v, std::optional<ConverseUsage>& out) {
  if (v.is_null()) return true;
  static constexpr std::array<std::string_view, 5> kKeys = {"inputTokens", "outputTokens", "totalTokens",
                                                            "cacheReadInputTokens", "cacheWriteInputTokens"};
  ConverseUsage u;
  // Pointers in the same order as kKeys, so the index read_members passes picks the field: index
  // 3, cacheReadInputTokens, goes into cache_read.
  std::optional<int64_t>* fields[] = {&u.input, &u.output, &u.total, &u.cache_read, &u.cache_write};
  if (!read_members(v, kKeys, [&](size_t i, Value m) { return read_integer(m, *fields[i]); })) return false;
  out = u;
  return true;
}

// role is read into a local and then dropped, and only content reaches the caller.
bool read_message(Value v, std::optional<Value>& content) {
  if (v.is_null()) return true;
  Text role;
  static constexpr std::array<std::string_view, 2> kKeys = {"role", "content"};
  return read_members(
      v, kKeys, [&](size_t i, Value m) { return i == 0 ? read_text(m, role) : read_array(m, content); });
}

struct ConverseResponse {
  bool has_message = false;
  std::optional<Value> content;
  Text stop_reason;
  std::optional<ConverseUsage> usage;
};

// has_message is set only for a non-null output.message, so a response with an explicit null
// message counts as having none.
bool read_converse_response(Value root, ConverseResponse& r) {
  static constexpr std::array<std::string_view, 3> kKeys = {"output", "stopReason", "usage"};
  static constexpr std::array<std::string_view, 1> kOutput = {"message"};
  return read_members(root, kKeys, [&](size_t i, Value m) {
    switch (i) {
      case 0:
        return m.is_null() || read_members(m, kOutput, [&](size_t, Value message) {
                 r.has_message = !message.is_null();
                 return read_message(message, r.content);
               });
      case 1:
        return read_text(m, r.stop_reason);
      default:
        return read_usage(m, r.usage);
    }
  });
}

struct InferenceConfig {
  std::optional<int64_t> max_tokens;
  std::optional<double> temperature, top_p;
  std::optional<std::vector<std::string>> stop_sequences;
};

struct ConverseRequest {
  std::optional<Value> messages, system;
  InferenceConfig config;
};

bool read_converse_request(Value root, ConverseRequest& r) {
  static constexpr std::array<std::string_view, 3> kKeys = {"messages", "system", "inferenceConfig"};
  static constexpr std::array<std::string_view, 4> kConfig = {"maxTokens", "temperature", "topP",
                                                              "stopSequences"};
  InferenceConfig& c = r.config;
  return read_members(root, kKeys, [&](size_t i, Value m) {
    switch (i) {
      case 0:
        return read_array(m, r.messages);
      case 1:
        return read_array(m, r.system);
      default:
        return m.is_null() || read_members(m, kConfig, [&](size_t j, Value v) {
                 switch (j) {
                   case 0:
                     return read_integer(v, c.max_tokens);
                   case 1:
                     return read_real(v, c.temperature);
                   case 2:
                     return read_real(v, c.top_p);
                   default:
                     return read_text_list(v, c.stop_sequences);
                 }
               });
    }
  });
}

// The response is read first, then the request. Each half is skipped on its own when its body does
// not parse or has the wrong shape, so a bad request body leaves the fields already taken from the
// response in place.
void interpret_converse(LlmSemantics& record, std::string_view request_body, std::string_view response_body) {
  BodyDocument response_doc(DocSlot::Response, response_body);
  ConverseResponse resp;
  if (response_doc.ok() && read_converse_response(response_doc.root(), resp)) {
    std::optional<std::string_view> finish;
    if (resp.stop_reason) {
      // finish_reasons keeps the raw stopReason, while the output message carries the value
      // map_finish_reason gives for it.
      record.finish_reasons = std::vector<std::string>{std::string(*resp.stop_reason)};
      finish = map_finish_reason("bedrock", *resp.stop_reason);
    }
    // An output list is written when there is a message or a stop reason, so a stop reason alone
    // gives one output message with no parts.
    if (resp.has_message || resp.stop_reason) {
      std::string out = "[";
      open_output_message(out, finish);
      ArrayWriter parts(out);
      converse_blocks(parts, resp.content, true, record.output_messages_has_unmapped);
      parts.close();
      close_output_message(out);
      out.push_back(']');
      record.output_messages = std::move(out);
    }
    if (resp.usage) {
      record.input_tokens = resp.usage->input;
      record.output_tokens = resp.usage->output;
      record.cache_read_input_tokens = resp.usage->cache_read;
      record.cache_creation_input_tokens = resp.usage->cache_write;
    }
  }

  BodyDocument request_doc(DocSlot::Request, request_body);
  ConverseRequest req;
  if (!request_doc.ok() || !read_converse_request(request_doc.root(), req)) return;
  record.max_tokens = req.config.max_tokens;
  record.temperature = req.config.temperature;
  record.top_p = req.config.top_p;
  record.stop_sequences = std::move(req.config.stop_sequences);
  RequestMessages mapped;
  std::string input, instructions_text;
  ArrayWriter inputs(input), instructions(instructions_text);
  // System blocks give text parts only; a system block without text is skipped and does not mark
  // anything unmapped.
  if (req.system) {
    for (Value block : req.system->elements()) {
      if (auto text = string_member(block, "text")) text_part(instructions.next(), *text);
    }
  }
  if (req.messages) {
    // Each message becomes one input message, and its role is written when that message is closed,
    // after its parts.
    for (Value message : req.messages->elements()) {
      std::string& out = inputs.next();
      open_input_message(out);
      ArrayWriter parts(out);
      converse_blocks(parts, message.find("content"), false, record.input_messages_has_unmapped);
      parts.close();
      close_input_message(out, string_member_or_empty(message, "role"));
    }
  }
  if (auto list = closed_or_absent(input, inputs)) record.input_messages = std::move(list);
  if (auto list = closed_or_absent(instructions_text, instructions))
    record.system_instructions = std::move(list);
}

// ---- streams ----

// The events of a framed body: each message's `:event-type` and payload. Reading stops at the
// first message that fails its framing, and at an exception, keeping what came before.
std::vector<protocol::SseEvent> framed_events(std::string_view body, const core::Limits& limits) {
  es::EventStreamParser parser = es::make_parser(limits);
  std::vector<es::EventStreamMessage> messages;
  es::feed(parser, body, messages);
  std::vector<protocol::SseEvent> events;
  events.reserve(messages.size());
  for (es::EventStreamMessage& m : messages) {
    // A message whose :message-type is present and not "event" is left out, and one with no such
    // header is taken as an event.
    if (es::string_header(m, ":message-type").value_or("event") != "event") continue;
    protocol::SseEvent e;
    // The event name stays unset when :event-type is missing, and reassemble_converse_stream then
    // skips that event.
    if (auto type = es::string_header(m, ":event-type")) e.event.emplace(*type);
    e.data = std::move(m.payload);
    events.push_back(std::move(e));
  }
  return events;
}

// InvokeModel's stream: each `chunk` carries the provider's own event, base64 in `bytes`.
std::vector<protocol::SseEvent> chunk_events(const std::vector<protocol::SseEvent>& framed) {
  std::vector<protocol::SseEvent> events;
  events.reserve(framed.size());
  for (const protocol::SseEvent& f : framed) {
    // Only events named chunk are unwrapped. A chunk whose JSON does not parse, lacks bytes, or
    // whose base64 fails to decode is dropped, and the resulting events carry no event names.
    if (f.event != "chunk") continue;
    BodyDocument doc(DocSlot::Event, f.data);
    if (!doc.ok()) continue;
    std::optional<std::string_view> bytes = string_member(doc.root(), "bytes");
    std::optional<std::string> decoded = bytes ? core::base64::decode(*bytes) : std::nullopt;
    if (!decoded) continue;
    protocol::SseEvent e;
    e.data = std::move(*decoded);
    events.push_back(std::move(e));
  }
  return events;
}

// Everything gathered for one content block across stream events: text deltas, tool-use identity
// and input fragments, or reasoning text with its signature and redacted pieces.
struct BlockAccumulator {
  std::string text;
  bool has_text = false;
  bool is_tool = false;
  std::optional<std::string> tool_id, tool_name;
  std::string tool_input;
  bool is_reasoning = false;
  std::string reasoning_text;
  std::optional<std::string> signature, redacted;
};

// The string is created on first use, so presence records that at least one fragment arrived, even
// an empty one.
void append_to(std::optional<std::string>& field, std::string_view s) {
  if (!field) field.emplace();
  field->append(s);
}

// Writes the block as a Converse content block, with tool use taking precedence over reasoning and
// reasoning over text. Tool input fragments, once joined, are re-parsed as JSON; an empty input
// becomes {}, and input that does not parse is written as a JSON string with unparsed set.
void write_block(const BlockAccumulator& b, bool& unparsed, std::string& out) {
  if (b.is_tool) {
    out += "{\"toolUse\":{\"input\":";
    if (b.tool_input.empty()) {
      out += "{}";
    } else if (!append_reparsed(b.tool_input, out)) {
      core::json::write_string(b.tool_input, out);
      unparsed = true;
    }
    out += ",\"name\":";
    if (b.tool_name) {
      core::json::write_string(*b.tool_name, out);
    } else {
      out += "null";
    }
    out += ",\"toolUseId\":";
    if (b.tool_id) {
      core::json::write_string(*b.tool_id, out);
    } else {
      out += "null";
    }
    out += "}}";
  } else if (b.is_reasoning) {
    // Redacted reasoning is written as such only when no reasoning text arrived; when text did
    // arrive, the text is written and the redacted content is left out.
    if (b.redacted && b.reasoning_text.empty()) {
      out += "{\"reasoningContent\":{\"redactedContent\":";
      core::json::write_string(*b.redacted, out);
      out += "}}";
      return;
    }
    out += "{\"reasoningContent\":{\"reasoningText\":{";
    // Keys go out in alphabetical order here and throughout the rebuilt document: input, name and
    // toolUseId, signature and text, then metrics, output, stopReason and usage at the top.
    if (b.signature) {
      out += "\"signature\":";
      core::json::write_string(*b.signature, out);
      out.push_back(',');
    }
    out += "\"text\":";
    core::json::write_string(b.reasoning_text, out);
    out += "}}}";
  } else {
    out += "{\"text\":";
    core::json::write_string(b.text, out);
    out += "}";
  }
}

}  // namespace

// Only these four method names count as Bedrock calls; read_bedrock treats every method other than
// the two Converse ones as InvokeModel.
bool is_bedrock_call(const ModelCall& call) {
  const std::string_view m = call.method;
  return m == "converse" || m == "converse-stream" || m == "invoke" || m == "invoke-with-response-stream";
}

std::string reassemble_converse_stream(const std::vector<protocol::SseEvent>& events,
                                       bool& tool_args_unparsed) {
  std::optional<std::string> role, stop_reason, usage, metrics;  // usage and metrics as compact JSON
  // A std::map keyed by contentBlockIndex, so blocks are written in index order whatever order
  // their events arrived in. An event that has no index goes to block 0.
  std::map<int64_t, BlockAccumulator> blocks;
  for (const protocol::SseEvent& e : events) {
    if (!e.event) continue;
    BodyDocument doc(DocSlot::Event, e.data);
    if (!doc.ok() || !doc.root().is_object()) continue;
    Value root = doc.root();
    const std::string_view type = *e.event;
    if (type == "messageStart") {
      // The first messageStart role is kept and later ones are ignored; with none, the role
      // written is "assistant".
      if (auto r = string_member(root, "role"); r && !role) role.emplace(*r);
    } else if (type == "contentBlockStart") {
      // operator[] creates the block when needed, so a block whose deltas arrive with no start
      // event is still written.
      BlockAccumulator& b = blocks[int64_member(root, "contentBlockIndex").value_or(0)];
      std::optional<Value> start = root.find("start");
      std::optional<Value> tool = start ? start->find("toolUse") : std::nullopt;
      if (tool) {
        b.is_tool = true;
        if (auto id = string_member(*tool, "toolUseId")) b.tool_id.emplace(*id);
        if (auto name = string_member(*tool, "name")) b.tool_name.emplace(*name);
      }
    } else if (type == "contentBlockDelta") {
      std::optional<Value> delta = root.find("delta");
      if (!delta) continue;
      BlockAccumulator& b = blocks[int64_member(root, "contentBlockIndex").value_or(0)];
      if (auto text = string_member(*delta, "text")) {
        b.text.append(*text);
        b.has_text = true;
      }
      if (std::optional<Value> tool = delta->find("toolUse")) {
        b.is_tool = true;
        if (auto input = string_member(*tool, "input")) b.tool_input.append(*input);
      }
      if (std::optional<Value> reasoning = delta->find("reasoningContent")) {
        b.is_reasoning = true;
        if (auto text = string_member(*reasoning, "text")) b.reasoning_text.append(*text);
        if (auto signature = string_member(*reasoning, "signature")) append_to(b.signature, *signature);
        if (auto redacted = string_member(*reasoning, "redactedContent")) append_to(b.redacted, *redacted);
      }
    } else if (type == "messageStop") {
      // emplace replaces any earlier value, so a later messageStop overwrites an earlier stop
      // reason.
      if (auto reason = string_member(root, "stopReason")) stop_reason.emplace(*reason);
    } else if (type == "metadata") {
      // usage and metrics are kept whole as compact JSON, only when they are objects, and a later
      // metadata event replaces them.
      if (std::optional<Value> u = root.find("usage"); u && u->is_object())
        usage = core::json::to_compact(*u);
      if (std::optional<Value> m = root.find("metrics"); m && m->is_object())
        metrics = core::json::to_compact(*m);
    }
  }
  // Example: a messageStart with role "assistant", one text delta "Hi" at index 0 and a
  // messageStop with stopReason "end_turn" give
  // {"output":{"message":{"content":[{"text":"Hi"}],"role":"assistant"}},"stopReason":"end_turn"}.
  std::string out = "{";
  if (metrics) out.append("\"metrics\":").append(*metrics).append(",");
  out += "\"output\":{\"message\":{\"content\":[";
  bool first = true;
  for (const auto& [index, block] : blocks) {
    if (!first) out.push_back(',');
    first = false;
    write_block(block, tool_args_unparsed, out);
  }
  out += "],\"role\":";
  core::json::write_string(role.value_or("assistant"), out);
  out += "}}";
  if (stop_reason) {
    out += ",\"stopReason\":";
    core::json::write_string(*stop_reason, out);
  }
  if (usage) out.append(",\"usage\":").append(*usage);
  out += "}";
  return out;
}

LlmSemantics read_bedrock(const ModelCall& call, std::string_view req, std::string body,
                          const core::Limits& limits) {
  // framed is decided by the body's first bytes, not by the method, so a converse-stream body that
  // lacks an event-stream prelude is read as one plain JSON response.
  const bool framed = es::starts_with_prelude(body);
  if (call.method == "converse" || call.method == "converse-stream") {
    LlmSemantics record;
    if (framed) {
      bool unparsed = false;
      std::string rebuilt = reassemble_converse_stream(framed_events(body, limits), unparsed);
      record = prepared_record(kProvider, "chat", std::move(rebuilt), true);
      // Set after prepared_record's result replaces the whole record, so the flag is not
      // overwritten.
      record.tool_args_unparsed = unparsed;
    } else {
      record = prepared_record(kProvider, "chat", std::move(body), false);
    }
    interpret_converse(record, req, *record.decoded_response);
    // request_model comes from the call's model, not from the request body.
    record.request_model = call.model;
    return record;
  }

  // InvokeModel: the request body names the provider's API version where the path's model id
  // does not name the provider (an inference-profile ARN, say).
  bool anthropic = call.model.find("anthropic") != std::string::npos;
  // The model id is checked first. The request body is parsed only when the id does not contain
  // "anthropic", and then an anthropic_version member in it is enough.
  if (!anthropic) {
    BodyDocument doc(DocSlot::Request, req);
    anthropic = doc.ok() && doc.root().find("anthropic_version").has_value();
  }
  if (anthropic) {
    if (!framed) return read_anthropic_body_of(kProvider, call.model, req, std::move(body), nullptr);
    // For streams the body is passed empty, and the unwrapped chunk events carry the content
    // instead.
    const std::vector<protocol::SseEvent> events = chunk_events(framed_events(body, limits));
    return read_anthropic_body_of(kProvider, call.model, req, std::string(), &events);
  }
  // Other InvokeModel calls are classed as embeddings when the model id contains "embed" and as
  // chat otherwise; their bodies get no message mapping here.
  const bool embeddings = call.model.find("embed") != std::string::npos;
  LlmSemantics record;
  if (framed) {
    std::string joined;
    // Decoded chunks are joined with newlines, one chunk per line, so chunks "A" and "B" give
    // "A\nB".
    for (const protocol::SseEvent& e : chunk_events(framed_events(body, limits))) {
      if (!joined.empty()) joined.push_back('\n');
      joined += e.data;
    }
    record = prepared_record(kProvider, embeddings ? "embeddings" : "chat", std::move(joined), true);
  } else {
    record = prepared_record(kProvider, embeddings ? "embeddings" : "chat", std::move(body), false);
  }
  record.request_model = call.model;
  return record;
}

}  // namespace korvel::semantic
