/*
 * Reads an Ollama chat, generate or embed exchange into an LlmSemantics record. read_ollama
 * chooses the operation from the path. When the response arrived as NDJSON chunks, it first folds
 * them into one body shaped like a non-streamed answer, so interpret sees the same shape either
 * way. interpret reads the response first and the request second, each through a shape reader
 * whose failure leaves that side's fields unset. Chat messages go through map_chat_messages, while
 * a generate call's prompt, images and system text are built here into one user message and one
 * instruction part.
 */
#include "semantic/ollama.h"

#include <array>

#include "core/json.h"
#include "protocol/ndjson.h"
#include "semantic/body_document.h"
#include "semantic/message_mapping.h"
#include "semantic/shape_reading.h"

namespace korvel::semantic {
namespace {

using core::json::Owned;

// ---- messages ----

void reasoning_part(std::string& out, std::string_view content) {
  // Unlike the shared reasoning_part, this overload always writes content; message_parts calls it
  // only with non-empty text.
  out += "{\"content\":";
  core::json::write_string(content, out);
  out += ",\"type\":\"reasoning\"}";
}

// Images travel as bare base64, without a MIME type.
void image_parts(ArrayWriter& parts, Value obj) {
  // Non-string entries are skipped. Each base64 string becomes an image blob without mime_type, so
  // its modality is fixed as image instead of being derived from a MIME type.
  std::optional<Value> images = obj.find("images");
  if (!images) return;
  for (Value image : images->elements()) {
    if (auto data = image.as_string()) blob_part(parts.next(), "image", std::nullopt, *data);
  }
}

// Tool calls carry their arguments as a JSON object, and an id only in newer servers.
void tool_call_parts(ArrayWriter& parts, Value message) {
  std::optional<Value> calls = message.find("tool_calls");
  if (!calls) return;
  for (Value call : calls->elements()) {
    std::optional<Value> function = call.find("function");
    // A call without a function is skipped, and a missing arguments member is written as null.
    if (!function) continue;
    tool_call_part_from_value(parts.next(), string_member(call, "id"),
                              string_member_or_empty(*function, "name"), function->find("arguments"));
  }
}

// The parts of one message, or of a generate call's prompt or answer: reasoning first, as the
// model produced it, then text, images and tool calls.
void message_parts(ArrayWriter& parts, Value obj, std::string_view text_key) {
  // text_key is content for a chat message and response for a generate answer read from the body
  // root; thinking, images and tool_calls are read under fixed names either way.
  std::string_view thinking = string_member_or_empty(obj, "thinking");
  if (!thinking.empty()) reasoning_part(parts.next(), thinking);
  std::string_view text = string_member_or_empty(obj, text_key);
  if (!text.empty()) text_part(parts.next(), text);
  image_parts(parts, obj);
  tool_call_parts(parts, obj);
}

RequestMessages map_chat_messages(Value messages) {
  RequestMessages result;
  std::string input, system;
  ArrayWriter inputs(input), instructions(system);
  for (Value message : messages.elements()) {
    std::string_view role = string_member_or_empty(message, "role");
    // A system message adds a text part only when its content is a string, and it never opens an
    // input message; roles other than user, assistant and tool are dropped.
    if (role == "system") {
      if (auto text = string_member(message, "content")) text_part(instructions.next(), *text);
      continue;
    }
    if (role != "user" && role != "assistant" && role != "tool") continue;
    std::string& out = inputs.next();
    open_input_message(out);
    ArrayWriter parts(out);
    if (role == "tool") {
      // A tool message becomes one tool_call_response part whose id comes from tool_call_id, which
      // may be absent, and whose response is the content value.
      tool_response_part(parts.next(), string_member(message, "tool_call_id"), message.find("content"));
    } else {
      message_parts(parts, message, "content");
    }
    parts.close();
    close_input_message(out, role);
  }
  result.input_messages = closed_or_absent(input, inputs);
  result.system_instructions = closed_or_absent(system, instructions);
  return result;
}

// ---- shapes ----

struct OllamaOptions {
  std::optional<double> temperature, top_p, top_k;
  std::optional<int64_t> num_predict, seed;
  std::optional<std::vector<std::string>> stop;
};

bool read_options(Value v, OllamaOptions& o) {
  // A null options member is accepted and leaves every option unset.
  if (v.is_null()) return true;
  static constexpr std::array<std::string_view, 6> kKeys = {"temperature", "top_p", "top_k",
                                                            "num_predict", "seed",  "stop"};
  return read_members(v, kKeys, [&](size_t i, Value m) {
    switch (i) {
      case 0:
        return read_real(m, o.temperature);
      case 1:
        return read_real(m, o.top_p);
      case 2:
        return read_real(m, o.top_k);
      case 3:
        return read_integer(m, o.num_predict);
      case 4:
        return read_integer(m, o.seed);
      default:
        // A null stop is accepted as absent; any other value is left to read_string_or_list.
        return m.is_null() || read_string_or_list(m, o.stop);
    }
  });
}

// One request shape serves the three endpoints: each reads the members it has.
struct OllamaRequest {
  Text model, prompt, system;
  std::optional<bool> stream;
  std::optional<Value> messages, images;
  OllamaOptions options;
};

bool read_request(Value root, OllamaRequest& r) {
  static constexpr std::array<std::string_view, 7> kKeys = {"model",  "messages", "prompt", "system",
                                                            "images", "stream",   "options"};
  return read_members(root, kKeys, [&](size_t i, Value m) {
    switch (i) {
      case 0:
        return read_text(m, r.model);
      case 1:
        return read_array(m, r.messages);
      case 2:
        return read_text(m, r.prompt);
      case 3:
        return read_text(m, r.system);
      case 4:
        return read_array(m, r.images);
      case 5:
        return read_bool(m, r.stream);
      default:
        return read_options(m, r.options);
    }
  });
}

struct OllamaResponse {
  Text model, done_reason;
  std::optional<int64_t> prompt_eval_count, eval_count;
  std::optional<Value> message;  // chat
  bool has_answer = false;       // generate: `response` or `thinking` present
};

bool read_response(Value root, OllamaResponse& r) {
  static constexpr std::array<std::string_view, 7> kKeys = {
      "model", "done_reason", "prompt_eval_count", "eval_count", "message", "response", "thinking"};
  return read_members(root, kKeys, [&](size_t i, Value m) {
    switch (i) {
      case 0:
        return read_text(m, r.model);
      case 1:
        return read_text(m, r.done_reason);
      case 2:
        return read_integer(m, r.prompt_eval_count);
      case 3:
        return read_integer(m, r.eval_count);
      case 4:
        // A null message counts as absent; any other non-object makes the reader return false.
        if (m.is_null()) return true;
        r.message = m;
        return m.is_object();
      default:
        // Both response and thinking land here. Either one being non-null marks a generate answer,
        // and each must be a string or null.
        r.has_answer |= !m.is_null();
        return m.is_null() || m.is_string();
    }
  });
}

void interpret(LlmSemantics& record, std::string_view request_body, std::string_view response_body) {
  const bool chat = record.operation == "chat";
  const bool embeddings = record.operation == "embeddings";
  {
    BodyDocument doc(DocSlot::Response, response_body);
    OllamaResponse resp;
    if (doc.ok() && read_response(doc.root(), resp)) {
      record.response_model = owned(resp.model);
      record.input_tokens = resp.prompt_eval_count;
      if (!embeddings) {
        record.output_tokens = resp.eval_count;
        // finish_reasons keeps Ollama's raw done_reason, while the output message carries the
        // mapped form.
        if (resp.done_reason)
          record.finish_reasons = std::vector<std::string>{std::string(*resp.done_reason)};
        // A chat answer needs a message object and a generate answer needs a response or thinking
        // member; otherwise no output message is recorded.
        if (chat ? resp.message.has_value() : resp.has_answer) {
          std::optional<std::string_view> finish;
          // map_finish_reason has no ollama-specific names, so only shared reasons such as stop
          // and length map, and any other reason leaves finish_reason out.
          if (resp.done_reason) finish = map_finish_reason("ollama", *resp.done_reason);
          // The output is a one-element array, with the single message written between the
          // hand-pushed brackets.
          std::string out = "[";
          open_output_message(out, finish);
          ArrayWriter parts(out);
          if (chat) {
            message_parts(parts, *resp.message, "content");
          } else {
            message_parts(parts, doc.root(), "response");
          }
          parts.close();
          close_output_message(out);
          out.push_back(']');
          record.output_messages = std::move(out);
        }
      }
    }
  }

  BodyDocument doc(DocSlot::Request, request_body);
  OllamaRequest req;
  // A request that fails to parse or fails its shape check leaves the record holding only what the
  // response gave.
  if (!doc.ok() || !read_request(doc.root(), req)) return;
  record.request_model = owned(req.model);
  // For embeddings only the request model is taken from the request, and options and input are not
  // read.
  if (embeddings) return;
  record.stream = req.stream.value_or(true);  // Ollama streams unless told not to
  record.temperature = req.options.temperature;
  record.top_p = req.options.top_p;
  record.top_k = req.options.top_k;
  record.max_tokens = req.options.num_predict;
  record.seed = req.options.seed;
  record.stop_sequences = std::move(req.options.stop);
  if (chat) {
    if (req.messages) {
      RequestMessages mapped = map_chat_messages(*req.messages);
      record.input_messages = std::move(mapped.input_messages);
      record.system_instructions = std::move(mapped.system_instructions);
    }
    return;
  }
  // Only generate calls reach here, where system becomes an instruction array holding a single
  // text part.
  if (req.system) {
    std::string system = "[";
    text_part(system, *req.system);
    system.push_back(']');
    record.system_instructions = std::move(system);
  }
  // A present but empty prompt with no images still yields a user message with an empty parts
  // array. Images are read again from the root rather than from req.images.
  if (req.prompt || req.images) {
    std::string out = "[";
    open_input_message(out);
    ArrayWriter parts(out);
    if (req.prompt && !req.prompt->empty()) text_part(parts.next(), *req.prompt);
    image_parts(parts, doc.root());
    parts.close();
    close_input_message(out, "user");
    out.push_back(']');
    record.input_messages = std::move(out);
  }
}

}  // namespace

std::optional<std::string_view> ollama_operation(std::string_view path) {
  // Matching is by substring in this order, so /api/embeddings also counts as embeddings, and a
  // path containing /api/chat anywhere wins over the others.
  if (path.find("/api/chat") != std::string_view::npos) return "chat";
  if (path.find("/api/generate") != std::string_view::npos) return "text_completion";
  if (path.find("/api/embed") != std::string_view::npos) return "embeddings";
  return std::nullopt;
}

std::string reassemble_ollama_stream(const std::vector<std::string_view>& lines) {
  // model keeps the first chunk's value, while done_reason, the counts and done keep the last
  // value seen; content, thinking and response text are concatenated in line order.
  std::optional<std::string> model, done_reason;
  std::optional<int64_t> prompt_eval_count, eval_count;
  std::optional<bool> done;
  std::string content, thinking, response, response_thinking;
  bool chat = false, generate = false;
  Owned tool_calls = Owned::array();
  for (std::string_view line : lines) {
    BodyDocument doc(DocSlot::Event, line);
    // Lines that fail to parse or are not objects are skipped, so one bad line does not stop the
    // rebuild.
    if (!doc.ok() || !doc.root().is_object()) continue;
    Value chunk = doc.root();
    if (!model) {
      if (auto s = string_member(chunk, "model")) model.emplace(*s);
    }
    if (auto s = string_member(chunk, "done_reason")) done_reason.emplace(*s);
    if (auto n = int64_member(chunk, "prompt_eval_count")) prompt_eval_count = n;
    if (auto n = int64_member(chunk, "eval_count")) eval_count = n;
    if (std::optional<Value> d = chunk.find("done"); d && d->is_bool()) done = d->as_bool();
    if (std::optional<Value> message = chunk.find("message"); message && message->is_object()) {
      chat = true;
      if (auto s = string_member(*message, "content")) content.append(*s);
      if (auto s = string_member(*message, "thinking")) thinking.append(*s);
      if (std::optional<Value> calls = message->find("tool_calls")) {
        // Tool calls from every chunk are gathered in order into one owned array.
        for (Value call : calls->elements()) tool_calls.push(Owned::from(call));
      }
    }
    // Top-level response and thinking members mark a generate stream. A chunk that also carries a
    // message sets both flags, and the body then carries both shapes.
    if (auto s = string_member(chunk, "response")) {
      generate = true;
      response.append(*s);
    }
    if (auto s = string_member(chunk, "thinking")) {
      generate = true;
      response_thinking.append(*s);
    }
  }
  // For example, chunks {"response":"Hel"} and {"response":"lo","done":true,"done_reason":"stop"}
  // rebuild to a body with done true, done_reason stop and response Hello.
  Owned body = Owned::object();
  if (model) body.set("model", Owned::string(*model));
  if (done) body.set("done", Owned::boolean(*done));
  if (done_reason) body.set("done_reason", Owned::string(*done_reason));
  if (prompt_eval_count) body.set("prompt_eval_count", Owned::integer(*prompt_eval_count));
  if (eval_count) body.set("eval_count", Owned::integer(*eval_count));
  if (chat) {
    Owned message = Owned::object();
    message.set("role", Owned::string("assistant"));
    // For chat, content is always set, empty when no chunk carried any, while thinking and
    // tool_calls appear only when non-empty.
    message.set("content", Owned::string(std::move(content)));
    if (!thinking.empty()) message.set("thinking", Owned::string(std::move(thinking)));
    if (!tool_calls.items().empty()) message.set("tool_calls", std::move(tool_calls));
    body.set("message", std::move(message));
  }
  if (generate) {
    body.set("response", Owned::string(std::move(response)));
    if (!response_thinking.empty()) body.set("thinking", Owned::string(std::move(response_thinking)));
  }
  return core::json::to_compact(body);
}

std::optional<LlmSemantics> read_ollama(Exchange& ex) {
  // The optional is dereferenced unchecked, so callers must pass only exchanges whose path
  // ollama_operation recognises.
  std::string_view operation = *ollama_operation(ex.path);
  // Several lines, the first a JSON text of its own: a stream, rebuilt. Otherwise the plain
  // answer (a pretty-printed body spans lines too, but its first line is no JSON text).
  const std::vector<std::string_view>& lines = ex.ndjson_lines();
  // Embeddings are never treated as streams, and a pretty-printed single answer fails the
  // first-line parse and stays as the plain body.
  bool stream =
      lines.size() > 1 && operation != "embeddings" && BodyDocument(DocSlot::Event, lines.front()).ok();
  LlmSemantics record = stream ? prepared_record("ollama", operation, reassemble_ollama_stream(lines), true)
                               : prepared_record("ollama", operation, std::move(ex.body), false);
  interpret(record, ex.req, *record.decoded_response);
  return record;
}

}  // namespace korvel::semantic
