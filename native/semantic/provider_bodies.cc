/*
 * Reads OpenAI chat-completion, Anthropic messages and OpenAI embeddings bodies into fixed shapes
 * with `read_members`, then copies what was read into a prepared `LlmSemantics` record. Each
 * interpret function parses the response first and the request second, each in its own
 * `BodyDocument`, and a failure in one never stops the other. Shape structs hold string views into
 * their document, so every text reaches the record through `owned`, which copies it before the
 * document goes out of scope. The OpenAI usage and request readers and their apply functions sit
 * outside the anonymous namespace so other readers can call them.
 */
#include "semantic/provider_bodies.h"

#include <array>

#include "core/json.h"
#include "semantic/body_document.h"
#include "semantic/message_mapping.h"
#include "semantic/provider_shapes.h"
#include "semantic/shape_reading.h"

namespace korvel::semantic {
namespace {

// Reads one integer member of a `*_details` object, such as `cached_tokens`. A null details object
// leaves `out` empty. A non-object makes `read_members` fail, and with it the whole usage object.
bool read_details(Value v, std::string_view key, std::optional<int64_t>& out) {
  if (v.is_null()) return true;
  return read_members(v, std::array<std::string_view, 1>{key},
                      [&](size_t, Value m) { return read_integer(m, out); });
}

// Fills a local value first and assigns `out` only on success. `arguments` must be a string; it is
// kept unparsed, so an object there makes the body unreadable.
bool read_function(Value v, std::optional<OAFunction>& out) {
  if (v.is_null()) return true;
  static constexpr std::array<std::string_view, 2> kKeys = {"name", "arguments"};
  OAFunction f;
  bool ok =
      read_members(v, kKeys, [&](size_t i, Value m) { return read_text(m, i == 0 ? f.name : f.arguments); });
  if (ok) out = f;
  return ok;
}

// Null gives no tool calls, and any other non-array fails. Each element must be an object whose
// `id` is text and whose `function` fits `read_function`. One bad element fails the whole list.
bool read_tool_calls(Value v, std::vector<OAToolCall>& out) {
  if (v.is_null()) return true;
  if (!v.is_array()) return false;
  static constexpr std::array<std::string_view, 2> kKeys = {"id", "function"};
  out.reserve(v.size());
  for (Value e : v.elements()) {
    OAToolCall call;
    bool ok = read_members(e, kKeys, [&](size_t i, Value m) {
      return i == 0 ? read_text(m, call.id) : read_function(m, call.function);
    });
    if (!ok) return false;
    out.push_back(call);
  }
  return true;
}

// `audio` is kept as whatever value it holds, with no type check, so only `content`, `refusal` and
// `tool_calls` can make a message unreadable.
bool read_message(Value v, std::optional<OAMessage>& out) {
  if (v.is_null()) return true;
  static constexpr std::array<std::string_view, 4> kKeys = {"content", "refusal", "tool_calls", "audio"};
  OAMessage msg;
  bool ok = read_members(v, kKeys, [&](size_t i, Value m) {
    switch (i) {
      case 0:
        return read_text(m, msg.content);
      case 1:
        return read_text(m, msg.refusal);
      case 2:
        return read_tool_calls(m, msg.tool_calls);
      default:
        return read_any(m, msg.audio);
    }
  });
  if (ok) out = std::move(msg);
  return ok;
}

bool read_choices(Value v, std::vector<OAChoice>& out) {
  if (!v.is_array()) return false;  // null too: only a missing member means no choices
  static constexpr std::array<std::string_view, 2> kKeys = {"finish_reason", "message"};
  out.reserve(v.size());
  for (Value e : v.elements()) {
    OAChoice choice;
    bool ok = read_members(e, kKeys, [&](size_t i, Value m) {
      return i == 0 ? read_text(m, choice.finish_reason) : read_message(m, choice.message);
    });
    if (!ok) return false;
    out.push_back(std::move(choice));
  }
  return true;
}

struct OpenAIChatResponse {
  Text id, model;
  std::vector<OAChoice> choices;
  std::optional<OAUsage> usage;
};

// The root must be an object; `usage` goes through the shared OpenAI usage reader.
bool read_openai_chat_response(Value root, OpenAIChatResponse& r) {
  static constexpr std::array<std::string_view, 4> kKeys = {"id", "model", "choices", "usage"};
  return read_members(root, kKeys, [&](size_t i, Value m) {
    switch (i) {
      case 0:
        return read_text(m, r.id);
      case 1:
        return read_text(m, r.model);
      case 2:
        return read_choices(m, r.choices);
      default:
        return read_openai_usage(m, r.usage);
    }
  });
}

struct AnthUsage {
  std::optional<int64_t> input_tokens, output_tokens, cache_read_input_tokens, cache_creation_input_tokens;
};

struct AnthropicResponse {
  Text id, model, stop_reason;
  std::optional<Value> content;
  std::optional<AnthUsage> usage;
};

bool read_anth_usage(Value v, std::optional<AnthUsage>& out) {
  if (v.is_null()) return true;
  static constexpr std::array<std::string_view, 4> kKeys = {
      "input_tokens", "output_tokens", "cache_read_input_tokens", "cache_creation_input_tokens"};
  AnthUsage u;
  // Indexed by the same position as `kKeys`, so the two arrays must list the members in the same
  // order.
  std::optional<int64_t>* fields[] = {&u.input_tokens, &u.output_tokens, &u.cache_read_input_tokens,
                                      &u.cache_creation_input_tokens};
  bool ok = read_members(v, kKeys, [&](size_t i, Value m) { return read_integer(m, *fields[i]); });
  if (ok) out = u;
  return ok;
}

// `content` must be an array if present and is kept as a view for `map_anthropic_content`; `usage`
// fails on any non-integer token count.
bool read_anthropic_response(Value root, AnthropicResponse& r) {
  static constexpr std::array<std::string_view, 5> kKeys = {"id", "model", "stop_reason", "content", "usage"};
  return read_members(root, kKeys, [&](size_t i, Value m) {
    switch (i) {
      case 0:
        return read_text(m, r.id);
      case 1:
        return read_text(m, r.model);
      case 2:
        return read_text(m, r.stop_reason);
      case 3:
        return read_array(m, r.content);
      default:
        return read_anth_usage(m, r.usage);
    }
  });
}

// `top_k` is read as a real, so a fractional value passes here.
struct AnthropicRequest {
  Text model;
  std::optional<double> temperature, top_p, top_k;
  std::optional<int64_t> max_tokens;
  std::optional<bool> stream;
  std::optional<std::vector<std::string>> stop_sequences;
  std::optional<Value> system, messages;
};

// `stop_sequences` must be an array of strings, `system` may be any value (string or block array),
// and `messages` must be an array.
bool read_anthropic_request(Value root, AnthropicRequest& r) {
  static constexpr std::array<std::string_view, 9> kKeys = {"model",          "temperature", "max_tokens",
                                                            "top_p",          "top_k",       "stream",
                                                            "stop_sequences", "system",      "messages"};
  return read_members(root, kKeys, [&](size_t i, Value m) {
    switch (i) {
      case 0:
        return read_text(m, r.model);
      case 1:
        return read_real(m, r.temperature);
      case 2:
        return read_integer(m, r.max_tokens);
      case 3:
        return read_real(m, r.top_p);
      case 4:
        return read_real(m, r.top_k);
      case 5:
        return read_bool(m, r.stream);
      case 6:
        return read_text_list(m, r.stop_sequences);
      case 7:
        return read_any(m, r.system);
      default:
        return read_array(m, r.messages);
    }
  });
}

}  // namespace

// Flattens the two nested details objects into `OAUsage`. For example,
// `{"prompt_tokens":10,"prompt_tokens_details":{"cached_tokens":4}}` gives prompt_tokens 10,
// cached_tokens 4, and leaves the other two empty.
bool read_openai_usage(Value v, std::optional<OAUsage>& out) {
  if (v.is_null()) return true;
  static constexpr std::array<std::string_view, 4> kKeys = {
      "prompt_tokens", "completion_tokens", "prompt_tokens_details", "completion_tokens_details"};
  OAUsage u;
  bool ok = read_members(v, kKeys, [&](size_t i, Value m) {
    switch (i) {
      case 0:
        return read_integer(m, u.prompt_tokens);
      case 1:
        return read_integer(m, u.completion_tokens);
      case 2:
        return read_details(m, "cached_tokens", u.cached_tokens);
      default:
        return read_details(m, "reasoning_tokens", u.reasoning_tokens);
    }
  });
  if (ok) out = u;
  return ok;
}

bool read_openai_request(Value root, OpenAIRequest& r, std::string_view input_key) {
  // Not static, because its last entry is the caller's `input_key`; index 11 is the input member.
  const std::array<std::string_view, 12> keys = {"model",
                                                 "temperature",
                                                 "max_tokens",
                                                 "max_completion_tokens",
                                                 "top_p",
                                                 "frequency_penalty",
                                                 "presence_penalty",
                                                 "seed",
                                                 "n",
                                                 "stream",
                                                 "stop",
                                                 input_key};
  // A `messages` input must be an array; any other input key, such as `prompt`, takes any value,
  // string or array.
  const bool messages = input_key == "messages";
  return read_members(root, keys, [&](size_t i, Value m) {
    switch (i) {
      case 0:
        return read_text(m, r.model);
      case 1:
        return read_real(m, r.temperature);
      case 2:
        return read_integer(m, r.max_tokens);
      case 3:
        return read_integer(m, r.max_completion_tokens);
      case 4:
        return read_real(m, r.top_p);
      case 5:
        return read_real(m, r.frequency_penalty);
      case 6:
        return read_real(m, r.presence_penalty);
      case 7:
        return read_integer(m, r.seed);
      case 8:
        return read_integer(m, r.n);
      case 9:
        return read_bool(m, r.stream);
      case 10:
        return m.is_null() || read_string_or_list(m, r.stop);
      default:
        return messages ? read_array(m, r.input) : read_any(m, r.input);
    }
  });
}

// Takes `req` by non-const reference because `stop` is moved into the record.
void apply_openai_request(LlmSemantics& record, OpenAIRequest& req) {
  record.request_model = owned(req.model);
  record.temperature = req.temperature;
  record.top_p = req.top_p;
  record.frequency_penalty = req.frequency_penalty;
  record.presence_penalty = req.presence_penalty;
  record.seed = req.seed;
  record.stream = req.stream;
  record.choice_count = req.n;
  // `max_tokens` wins when present. With only `max_completion_tokens: 256` the record gets 256;
  // with neither it stays empty.
  record.max_tokens = req.max_tokens ? req.max_tokens : req.max_completion_tokens;
  record.stop_sequences = std::move(req.stop);
}

// Assigns all four fields, so a count missing from `usage` clears any earlier value in the record.
void apply_openai_usage(LlmSemantics& record, const OAUsage& usage) {
  record.input_tokens = usage.prompt_tokens;
  record.output_tokens = usage.completion_tokens;
  record.cache_read_input_tokens = usage.cached_tokens;
  record.reasoning_output_tokens = usage.reasoning_tokens;
}

void interpret_openai_chat(LlmSemantics& record, std::string_view request_body,
                           std::string_view response_body) {
  BodyDocument response_doc(DocSlot::Response, response_body);
  OpenAIChatResponse resp;
  // Views in `resp` point into `response_doc`, which lives to the end of the function, so `owned`
  // copies them while they are valid.
  if (response_doc.ok() && read_openai_chat_response(response_doc.root(), resp)) {
    record.response_id = owned(resp.id);
    record.response_model = owned(resp.model);
    // Only choices with a string `finish_reason` contribute. `finish_reasons` stays unset when
    // none do, rather than becoming an empty list.
    std::vector<std::string> reasons;
    for (const OAChoice& c : resp.choices) {
      if (c.finish_reason) reasons.emplace_back(*c.finish_reason);
    }
    if (!reasons.empty()) record.finish_reasons = std::move(reasons);
    // The output messages are a JSON array that `map_openai_choice` appends each choice to, with
    // commas between. `|=` keeps `tool_args_unparsed` true once any choice sets it. With no
    // choices, `output_messages` is left untouched.
    if (!resp.choices.empty()) {
      std::string out = "[";
      for (size_t i = 0; i < resp.choices.size(); ++i) {
        if (i) out.push_back(',');
        record.tool_args_unparsed |= map_openai_choice(resp.choices[i], out);
      }
      out.push_back(']');
      record.output_messages = std::move(out);
    }
    if (resp.usage) apply_openai_usage(record, *resp.usage);
  }

  BodyDocument request_doc(DocSlot::Request, request_body);
  OpenAIRequest req;
  // The request is read after the response, so a readable response is kept even when the request
  // does not fit.
  if (!request_doc.ok() || !read_openai_request(request_doc.root(), req, "messages")) return;
  apply_openai_request(record, req);
  // Input and system instructions are replaced only when the request carried `messages`.
  if (req.input) {
    RequestMessages mapped = map_openai_request_messages(*req.input);
    record.input_messages = std::move(mapped.input_messages);
    record.system_instructions = std::move(mapped.system_instructions);
    record.input_messages_has_unmapped |= mapped.has_unmapped;
  }
}

void interpret_anthropic_messages(LlmSemantics& record, std::string_view request_body,
                                  std::string_view response_body) {
  BodyDocument response_doc(DocSlot::Response, response_body);
  AnthropicResponse resp;
  // `stop_reason` becomes a one-element `finish_reasons` list. The four usage counts are assigned
  // as read, so absent ones clear the record's values.
  if (response_doc.ok() && read_anthropic_response(response_doc.root(), resp)) {
    record.response_id = owned(resp.id);
    record.response_model = owned(resp.model);
    if (resp.stop_reason) record.finish_reasons = std::vector<std::string>{std::string(*resp.stop_reason)};
    if (resp.usage) {
      record.input_tokens = resp.usage->input_tokens;
      record.output_tokens = resp.usage->output_tokens;
      record.cache_read_input_tokens = resp.usage->cache_read_input_tokens;
      record.cache_creation_input_tokens = resp.usage->cache_creation_input_tokens;
    }
    // Unlike the chat path, `output_messages` is set whenever the response is readable, even with
    // no `content`. In that case the mapping receives an empty optional between the brackets.
    std::string out = "[";
    record.output_messages_has_unmapped |= map_anthropic_content(resp.content, resp.stop_reason, out);
    out.push_back(']');
    record.output_messages = std::move(out);
  }

  BodyDocument request_doc(DocSlot::Request, request_body);
  AnthropicRequest req;
  if (!request_doc.ok() || !read_anthropic_request(request_doc.root(), req)) return;
  record.request_model = owned(req.model);
  record.temperature = req.temperature;
  record.max_tokens = req.max_tokens;
  record.top_p = req.top_p;
  record.top_k = req.top_k;
  record.stream = req.stream;
  record.stop_sequences = std::move(req.stop_sequences);
  // Either `system` or `messages` alone is enough to rebuild the input and system instructions;
  // with neither, the record keeps what it had.
  if (req.messages || req.system) {
    RequestMessages mapped = map_anthropic_request(req.system, req.messages);
    record.input_messages = std::move(mapped.input_messages);
    record.system_instructions = std::move(mapped.system_instructions);
    record.input_messages_has_unmapped |= mapped.has_unmapped;
  }
}

// Only `model` and `usage.prompt_tokens` are taken from the response. The whole usage object is
// still checked by `read_openai_usage`, so a non-integer `completion_tokens` drops the response
// model too.
void interpret_openai_embeddings(LlmSemantics& record, std::string_view request_body,
                                 std::string_view response_body) {
  BodyDocument response_doc(DocSlot::Response, response_body);
  Text model;
  std::optional<OAUsage> usage;
  static constexpr std::array<std::string_view, 2> kResponseKeys = {"model", "usage"};
  if (response_doc.ok() && read_members(response_doc.root(), kResponseKeys, [&](size_t i, Value m) {
        return i == 0 ? read_text(m, model) : read_openai_usage(m, usage);
      })) {
    record.response_model = owned(model);
    if (usage) record.input_tokens = usage->prompt_tokens;
  }

  BodyDocument request_doc(DocSlot::Request, request_body);
  Text request_model;
  static constexpr std::array<std::string_view, 1> kRequestKeys = {"model"};
  // Other request members are ignored, but the root must still be an object and `model` must be
  // text and appear at most once.
  if (request_doc.ok() && read_members(request_doc.root(), kRequestKeys,
                                       [&](size_t, Value m) { return read_text(m, request_model); })) {
    record.request_model = owned(request_model);
  }
}

}  // namespace korvel::semantic
