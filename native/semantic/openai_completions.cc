/*
 * Reads exchanges with the legacy text completions endpoint into an LlmSemantics record. The
 * response body goes through read_completion_response, and each choice becomes one output message
 * holding its text and mapped finish reason. The request is read by the shared OpenAI request
 * reader, with "prompt" as the input member, and the prompt becomes user messages. A streamed call
 * is first rebuilt by reassemble_completions_stream into the body a plain call would have
 * returned, so interpret_openai_completions reads both forms. It reads the response before the
 * request.
 */
#include "semantic/openai_completions.h"

#include <array>
#include <map>

#include "core/json.h"
#include "semantic/body_document.h"
#include "semantic/message_mapping.h"
#include "semantic/provider_bodies.h"
#include "semantic/shape_reading.h"

namespace korvel::semantic {
namespace {

struct CompletionChoice {
  Text text, finish_reason;
};

// A null choices member counts as no choices, while any other non-array fails the whole response
// read. For each element, member index 0 fills text and index 1 fills finish_reason.
bool read_completion_choices(Value v, std::vector<CompletionChoice>& out) {
  if (v.is_null()) return true;
  if (!v.is_array()) return false;
  static constexpr std::array<std::string_view, 2> kKeys = {"text", "finish_reason"};
  out.reserve(v.size());
  for (Value e : v.elements()) {
    CompletionChoice c;
    if (!read_members(e, kKeys,
                      [&](size_t i, Value m) { return read_text(m, i == 0 ? c.text : c.finish_reason); })) {
      return false;
    }
    out.push_back(c);
  }
  return true;
}

struct CompletionResponse {
  Text id, model;
  std::vector<CompletionChoice> choices;
  std::optional<OAUsage> usage;
};

// Returns whatever read_members reports. When this is false, interpret_openai_completions takes
// nothing at all from the response.
bool read_completion_response(Value root, CompletionResponse& r) {
  static constexpr std::array<std::string_view, 4> kKeys = {"id", "model", "choices", "usage"};
  return read_members(root, kKeys, [&](size_t i, Value m) {
    switch (i) {
      case 0:
        return read_text(m, r.id);
      case 1:
        return read_text(m, r.model);
      case 2:
        return read_completion_choices(m, r.choices);
      default:
        return read_openai_usage(m, r.usage);
    }
  });
}

// A prompt is text, or a batch of texts: one user message each. Prompts given as token ids
// carry no text and give no message.
std::optional<std::string> prompt_messages(Value prompt) {
  // A string prompt gives one message, and an array gives one message per string element. Elements
  // that are not strings, such as token ids, are skipped.
  std::string out;
  ArrayWriter messages(out);
  auto one = [&](std::string_view text) {
    std::string& o = messages.next();
    open_input_message(o);
    o.push_back('[');
    text_part(o, text);
    o.push_back(']');
    close_input_message(o, "user");
  };
  if (auto single = prompt.as_string()) {
    one(*single);
  } else {
    for (Value e : prompt.elements()) {
      if (auto each = e.as_string()) one(*each);
    }
  }
  return closed_or_absent(out, messages);
}

// finish_reason stays empty until some chunk names one, and it is then written as JSON null.
struct ChoiceBuild {
  std::string text;
  std::optional<std::string> finish_reason;
};

}  // namespace

// For example, "/v1/completions" matches, while "/v1/chat/completions" does not because the second
// find rules it out.
bool is_completions_path(std::string_view path) {
  return path.find("/completions") != std::string_view::npos &&
         path.find("/chat/completions") == std::string_view::npos;
}

// Chunks go into a map keyed by choice index, so choices come out sorted by index. For example,
// chunks {index 1, "b"}, {index 0, "a"} and {index 0, "c"} give [{index 0, text "ac"}, {index 1,
// text "b"}]. Keys are written in sorted order by hand: choices, id, model, usage, and within a
// choice finish_reason, index, text.
std::string reassemble_completions_stream(const std::vector<protocol::SseEvent>& events) {
  std::optional<std::string> id, model, usage;
  std::map<int64_t, ChoiceBuild> choices;
  for (const protocol::SseEvent& e : events) {
    BodyDocument doc(DocSlot::Event, e.data);
    if (!doc.ok() || !doc.root().is_object()) continue;  // "[DONE]" too
    Value chunk = doc.root();
    if (!id) {
      if (auto s = string_member(chunk, "id")) id.emplace(*s);
    }
    if (!model) {
      if (auto s = string_member(chunk, "model")) model.emplace(*s);
    }
    if (std::optional<Value> list = chunk.find("choices")) {
      for (Value choice : list->elements()) {
        // A choice without an index is counted as index 0.
        ChoiceBuild& b = choices[int64_member(choice, "index").value_or(0)];
        if (auto text = string_member(choice, "text")) b.text.append(*text);
        // A later finish reason replaces an earlier one, so the last one named wins.
        if (auto reason = string_member(choice, "finish_reason")) b.finish_reason.emplace(*reason);
      }
    }
    std::optional<Value> u = chunk.find("usage");
    // A null usage is ignored, so a later null does not erase an earlier count.
    if (u && !u->is_null()) usage = core::json::to_compact(*u);
  }
  std::string out = "{\"choices\":[";
  bool first = true;
  for (const auto& [index, b] : choices) {
    if (!first) out.push_back(',');
    first = false;
    out += "{\"finish_reason\":";
    if (b.finish_reason) {
      core::json::write_string(*b.finish_reason, out);
    } else {
      out += "null";
    }
    out += ",\"index\":";
    core::json::write_int(index, out);
    out += ",\"text\":";
    core::json::write_string(b.text, out);
    out.push_back('}');
  }
  out += "]";
  // id and model are written only when some chunk carried them, and they come after choices to
  // keep the keys sorted.
  for (auto [key, value] : {std::pair{"id", &id}, std::pair{"model", &model}}) {
    if (!*value) continue;
    out += ",\"";
    out += key;
    out += "\":";
    core::json::write_string(**value, out);
  }
  if (usage) {
    out += ",\"usage\":";
    out += *usage;
  }
  out.push_back('}');
  return out;
}

void interpret_openai_completions(LlmSemantics& record, std::string_view request_body,
                                  std::string_view response_body) {
  {
    BodyDocument doc(DocSlot::Response, response_body);
    CompletionResponse resp;
    if (doc.ok() && read_completion_response(doc.root(), resp)) {
      record.response_id = owned(resp.id);
      record.response_model = owned(resp.model);
      std::vector<std::string> reasons;
      std::string out;
      ArrayWriter messages(out);
      for (const CompletionChoice& c : resp.choices) {
        // finish_reasons keeps the raw provider words, while each message gets the reason mapped
        // for "openai".
        if (c.finish_reason) reasons.emplace_back(*c.finish_reason);
        std::string& o = messages.next();
        open_output_message(o,
                            c.finish_reason ? map_finish_reason("openai", *c.finish_reason) : std::nullopt);
        ArrayWriter parts(o);
        // A choice with empty or missing text still gives a message, but its parts list is empty.
        if (c.text && !c.text->empty()) text_part(parts.next(), *c.text);
        parts.close();
        close_output_message(o);
      }
      if (!reasons.empty()) record.finish_reasons = std::move(reasons);
      record.output_messages = closed_or_absent(out, messages);
      if (resp.usage) apply_openai_usage(record, *resp.usage);
    }
  }

  BodyDocument doc(DocSlot::Request, request_body);
  OpenAIRequest req;
  // The "prompt" argument names the member that the shared reader stores in req.input.
  if (!doc.ok() || !read_openai_request(doc.root(), req, "prompt")) return;
  apply_openai_request(record, req);
  if (req.input) record.input_messages = prompt_messages(*req.input);
}

std::optional<LlmSemantics> read_openai_completions(Exchange& ex) {
  // The provider is "openai" only when the host or the body shows it, and otherwise it is the
  // empty string.
  bool openai = ex.host_has("openai") || ex.body_marks().openai;
  LlmSemantics record = prepared_record(openai ? "openai" : "", "text_completion", std::move(ex.body), false);
  interpret_openai_completions(record, ex.req, *record.decoded_response);
  return record;
}

std::optional<LlmSemantics> read_openai_completions_stream(Exchange& ex) {
  // For streams, the evidence from the body is the stream dialect instead of body marks.
  bool openai = ex.host_has("openai") || ex.dialect() == StreamDialect::OpenAIChat;
  LlmSemantics record = prepared_record(openai ? "openai" : "", "text_completion",
                                        reassemble_completions_stream(ex.events()), true);
  interpret_openai_completions(record, ex.req, *record.decoded_response);
  return record;
}

}  // namespace korvel::semantic
