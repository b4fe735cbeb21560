/*
 * Reads Gemini-shaped calls into an LlmSemantics record: generateContent, its streaming form, and
 * the embedding methods. read_gemini picks the route. Embedding responses yield only a token
 * count. Streamed chunks, whether server-sent events or one JSON array, are merged by
 * reassemble_gemini_stream into a single response body first. That response is then read into
 * GeminiResponse and mapped to output messages, finish reasons and usage, and the request is read
 * into GeminiRequest for parameters and input messages. Members are looked up under both their
 * camelCase and snake_case spellings.
 */
#include "semantic/gemini.h"

#include <map>

#include "core/json.h"
#include "protocol/json_array_stream.h"
#include "protocol/sse.h"
#include "semantic/body_document.h"
#include "semantic/message_mapping.h"
#include "semantic/message_parts.h"
#include "semantic/shape_reading.h"

namespace korvel::semantic {
namespace {

using core::json::Value;
using Keys2 = std::pair<std::string_view, std::string_view>;

// The camelCase spelling is tried first, so it wins when a body carries both.
std::optional<Value> either(Value obj, std::string_view camel, std::string_view snake) {
  if (std::optional<Value> v = obj.find(camel)) return v;
  return obj.find(snake);
}

// Gives nullopt both when the member is missing and when as_string yields nothing for it.
std::optional<std::string_view> string_either(Value obj, std::string_view camel, std::string_view snake) {
  std::optional<Value> v = either(obj, camel, snake);
  return v ? v->as_string() : std::nullopt;
}

// Members that qualify a part rather than carry its content.
bool is_modifier(std::string_view key) {
  return key == "thought" || key == "thoughtSignature" || key == "thought_signature" ||
         key == "videoMetadata" || key == "video_metadata" || key == "partMetadata" || key == "part_metadata";
}

// ---- message mapping ----

// One Gemini part as the gen_ai part that means the same. Empty text, and a part holding
// nothing but qualifiers, carry nothing and are dropped.
void gemini_part(ArrayWriter& parts, Value part, bool& unmapped) {
  // A part that is not an object becomes an unmapped part with an empty key, and the flag tells
  // the caller that the mapping lost content.
  if (!part.is_object()) {
    unmapped_part(parts.next(), "");
    unmapped = true;
    return;
  }
  // The first content member found decides the kind, in this order: text, inline data, file data,
  // function call, function response, executable code, execution result; a part holding several of
  // these maps only the first.
  if (std::optional<std::string_view> text = string_member(part, "text")) {
    if (text->empty()) return;
    std::optional<Value> thought = part.find("thought");
    // Only a boolean true marks reasoning; a missing, false or non-boolean thought gives ordinary
    // text.
    if (thought && thought->as_bool() == true) {
      reasoning_part(parts.next(), *text);
    } else {
      text_part(parts.next(), *text);
    }
  } else if (std::optional<Value> inline_data = either(part, "inlineData", "inline_data")) {
    std::optional<std::string_view> mime = string_either(*inline_data, "mimeType", "mime_type");
    // A missing mime type passes on as absent and gives modality_from_mime an empty string;
    // missing data becomes empty.
    blob_part(parts.next(), modality_from_mime(mime.value_or("")), mime,
              string_member_or_empty(*inline_data, "data"));
  } else if (std::optional<Value> file_data = either(part, "fileData", "file_data")) {
    std::optional<std::string_view> mime = string_either(*file_data, "mimeType", "mime_type");
    uri_part(parts.next(), modality_from_mime(mime.value_or("")),
             string_either(*file_data, "fileUri", "file_uri").value_or(""));
  } else if (std::optional<Value> call = either(part, "functionCall", "function_call")) {
    // An absent id stays absent, and args is passed on as found, which may be missing.
    tool_call_part_from_value(parts.next(), string_member(*call, "id"), string_member_or_empty(*call, "name"),
                              call->find("args"));
  } else if (std::optional<Value> response = either(part, "functionResponse", "function_response")) {
    tool_response_part(parts.next(), string_member(*response, "id"), response->find("response"));
  } else if (std::optional<Value> code = either(part, "executableCode", "executable_code")) {
    // Code the model wrote for the built-in code-execution tool, and that tool's result.
    server_tool_call_part(parts.next(), std::nullopt, "code_execution", code);
  } else if (std::optional<Value> result = either(part, "codeExecutionResult", "code_execution_result")) {
    server_tool_response_part(parts.next(), std::nullopt, result);
  } else {
    // Only the first member that is not a qualifier is reported, then the part ends; a part of
    // qualifiers only leaves the loop having added nothing.
    for (core::json::Member m : part.members()) {
      if (is_modifier(m.key)) continue;
      unmapped_part(parts.next(), m.key);
      unmapped = true;
      return;
    }
  }
}

void gemini_parts(ArrayWriter& parts, std::optional<Value> list, bool& unmapped) {
  // A missing or non-array list adds nothing, so the message keeps an empty parts array.
  if (!list || !list->is_array()) return;
  for (Value part : list->elements()) gemini_part(parts, part, unmapped);
}

std::string_view gen_ai_role(std::optional<std::string_view> role) {
  if (!role) return "user";  // a content without a role is the user's
  // Gemini's "model" becomes "assistant"; any other role, "user" or "function" for example, passes
  // through unchanged.
  if (*role == "model") return "assistant";
  return *role;
}

RequestMessages map_gemini_request(std::optional<Value> system, std::optional<Value> contents) {
  RequestMessages result;
  std::string input, instructions_text;
  ArrayWriter inputs(input), instructions(instructions_text);
  if (system) {
    // A system instruction may be a bare string or a Content; from a Content only text parts are
    // kept, and other parts are skipped without setting has_unmapped.
    if (system->is_string()) {
      text_part(instructions.next(), *system->as_string());
    } else if (std::optional<Value> parts = system->find("parts"); parts && parts->is_array()) {
      for (Value part : parts->elements()) {
        if (auto text = string_member(part, "text")) text_part(instructions.next(), *text);
      }
    }
  }
  if (contents) {
    for (Value content : contents->elements()) {
      // Each content becomes one input message, even when all of its parts are dropped.
      std::string& out = inputs.next();
      open_input_message(out);
      ArrayWriter parts(out);
      gemini_parts(parts, content.find("parts"), result.has_unmapped);
      parts.close();
      close_input_message(out, gen_ai_role(string_member(content, "role")));
    }
  }
  result.input_messages = closed_or_absent(input, inputs);
  result.system_instructions = closed_or_absent(instructions_text, instructions);
  return result;
}

// ---- shapes ----

struct GeminiCandidate {
  std::optional<Value> parts;
  Text finish_reason;
};

// A null content counts as read and leaves parts unset; role is read so that its type is checked,
// but its value is not kept.
bool read_content(Value v, std::optional<Value>& parts) {
  if (v.is_null()) return true;
  Text role;
  static constexpr std::array<std::string_view, 2> kKeys = {"role", "parts"};
  return read_members(v, kKeys,
                      [&](size_t i, Value m) { return i == 0 ? read_text(m, role) : read_array(m, parts); });
}

// One mistyped candidate fails the whole response, and interpret_gemini_response then records
// nothing from it.
bool read_candidates(Value v, std::vector<GeminiCandidate>& out) {
  if (v.is_null()) return true;
  if (!v.is_array()) return false;
  static constexpr std::array<Keys2, 3> kKeys = {
      Keys2{"content", "content"}, Keys2{"finishReason", "finish_reason"}, Keys2{"index", "index"}};
  for (Value e : v.elements()) {
    GeminiCandidate c;
    // index is only type-checked here; candidates keep their array order.
    std::optional<int64_t> index;
    bool ok = read_members_either(e, kKeys, [&](size_t i, Value m) {
      switch (i) {
        case 0:
          return read_content(m, c.parts);
        case 1:
          return read_text(m, c.finish_reason);
        default:
          return read_integer(m, index);
      }
    });
    if (!ok) return false;
    out.push_back(c);
  }
  return true;
}

struct GeminiUsage {
  std::optional<int64_t> prompt, candidates, cached, thoughts;
};

bool read_usage(Value v, std::optional<GeminiUsage>& out) {
  if (v.is_null()) return true;
  static constexpr std::array<Keys2, 4> kKeys = {
      Keys2{"promptTokenCount", "prompt_token_count"},
      Keys2{"candidatesTokenCount", "candidates_token_count"},
      Keys2{"cachedContentTokenCount", "cached_content_token_count"},
      Keys2{"thoughtsTokenCount", "thoughts_token_count"}};
  GeminiUsage u;
  // The pointers follow kKeys order, so the index i handed to the lambda selects the matching
  // field.
  std::optional<int64_t>* fields[] = {&u.prompt, &u.candidates, &u.cached, &u.thoughts};
  if (!read_members_either(v, kKeys, [&](size_t i, Value m) { return read_integer(m, *fields[i]); }))
    return false;
  // out is set only after every count has read, so a malformed usage leaves it unset; a null usage
  // also leaves it unset.
  out = u;
  return true;
}

struct GeminiResponse {
  std::vector<GeminiCandidate> candidates;
  std::optional<GeminiUsage> usage;
  Text model_version, response_id;
};

bool read_response(Value root, GeminiResponse& r) {
  static constexpr std::array<Keys2, 4> kKeys = {
      Keys2{"candidates", "candidates"}, Keys2{"usageMetadata", "usage_metadata"},
      Keys2{"modelVersion", "model_version"}, Keys2{"responseId", "response_id"}};
  return read_members_either(root, kKeys, [&](size_t i, Value m) {
    switch (i) {
      case 0:
        return read_candidates(m, r.candidates);
      case 1:
        return read_usage(m, r.usage);
      case 2:
        return read_text(m, r.model_version);
      default:
        return read_text(m, r.response_id);
    }
  });
}

struct GenerationConfig {
  std::optional<double> temperature, top_p, top_k, presence_penalty, frequency_penalty;
  std::optional<int64_t> max_output_tokens, candidate_count, seed;
  std::optional<std::vector<std::string>> stop_sequences;
};

bool read_generation_config(Value v, GenerationConfig& g) {
  if (v.is_null()) return true;
  // The switch below relies on this order: the default arm takes index 8, so a new key needs its
  // own case.
  static constexpr std::array<Keys2, 9> kKeys = {Keys2{"temperature", "temperature"},
                                                 Keys2{"topP", "top_p"},
                                                 Keys2{"topK", "top_k"},
                                                 Keys2{"maxOutputTokens", "max_output_tokens"},
                                                 Keys2{"stopSequences", "stop_sequences"},
                                                 Keys2{"candidateCount", "candidate_count"},
                                                 Keys2{"seed", "seed"},
                                                 Keys2{"presencePenalty", "presence_penalty"},
                                                 Keys2{"frequencyPenalty", "frequency_penalty"}};
  return read_members_either(v, kKeys, [&](size_t i, Value m) {
    switch (i) {
      case 0:
        return read_real(m, g.temperature);
      case 1:
        return read_real(m, g.top_p);
      case 2:
        return read_real(m, g.top_k);
      case 3:
        return read_integer(m, g.max_output_tokens);
      case 4:
        return read_text_list(m, g.stop_sequences);
      case 5:
        return read_integer(m, g.candidate_count);
      case 6:
        return read_integer(m, g.seed);
      case 7:
        return read_real(m, g.presence_penalty);
      default:
        return read_real(m, g.frequency_penalty);
    }
  });
}

struct GeminiRequest {
  Text model;
  std::optional<Value> contents, system;
  GenerationConfig config;
};

// system is kept as any value because it may be a string or an object.
bool read_request(Value root, GeminiRequest& r) {
  static constexpr std::array<Keys2, 4> kKeys = {Keys2{"model", "model"}, Keys2{"contents", "contents"},
                                                 Keys2{"systemInstruction", "system_instruction"},
                                                 Keys2{"generationConfig", "generation_config"}};
  return read_members_either(root, kKeys, [&](size_t i, Value m) {
    switch (i) {
      case 0:
        return read_text(m, r.model);
      case 1:
        return read_array(m, r.contents);
      case 2:
        return read_any(m, r.system);
      default:
        return read_generation_config(m, r.config);
    }
  });
}

void interpret_gemini_response(LlmSemantics& record, std::string_view body) {
  BodyDocument doc(DocSlot::Response, body);
  GeminiResponse resp;
  // A body that fails to parse, or has a mistyped member, leaves the record without any response
  // fields.
  if (!doc.ok() || !read_response(doc.root(), resp)) return;
  record.response_id = owned(resp.response_id);
  record.response_model = owned(resp.model_version);
  // finish_reasons keeps the raw Gemini values, while each output message gets the reason mapped
  // for gen_ai.
  std::vector<std::string> reasons;
  if (!resp.candidates.empty()) {
    std::string out;
    ArrayWriter messages(out);
    for (const GeminiCandidate& c : resp.candidates) {
      std::optional<std::string_view> finish;
      if (c.finish_reason) {
        reasons.emplace_back(*c.finish_reason);
        finish = map_finish_reason("gemini", *c.finish_reason);
      }
      std::string& m = messages.next();
      open_output_message(m, finish);
      ArrayWriter parts(m);
      gemini_parts(parts, c.parts, record.output_messages_has_unmapped);
      parts.close();
      close_output_message(m);
    }
    messages.close();
    record.output_messages = std::move(out);
  }
  // Stays unset, not empty, when no candidate carried a reason.
  if (!reasons.empty()) record.finish_reasons = std::move(reasons);
  if (resp.usage) {
    // All four are assigned together, so a count that usageMetadata omits becomes absent and
    // overwrites any earlier value.
    record.input_tokens = resp.usage->prompt;
    record.output_tokens = resp.usage->candidates;
    record.cache_read_input_tokens = resp.usage->cached;
    record.reasoning_output_tokens = resp.usage->thoughts;
  }
}

void interpret_gemini_request(LlmSemantics& record, std::string_view body) {
  BodyDocument doc(DocSlot::Request, body);
  GeminiRequest req;
  if (!doc.ok() || !read_request(doc.root(), req)) return;
  // Set only when the body names a model; read_gemini falls back to the path's model afterwards.
  if (req.model) record.request_model = std::string(*req.model);
  const GenerationConfig& g = req.config;
  // Settings are copied even when absent, so each missing one is absent in the record.
  record.temperature = g.temperature;
  record.top_p = g.top_p;
  record.top_k = g.top_k;
  record.max_tokens = g.max_output_tokens;
  record.stop_sequences = g.stop_sequences;
  record.choice_count = g.candidate_count;
  record.seed = g.seed;
  record.presence_penalty = g.presence_penalty;
  record.frequency_penalty = g.frequency_penalty;
  // The unmapped flag is ORed, so a true that was set earlier is kept.
  if (req.contents || req.system) {
    RequestMessages mapped = map_gemini_request(req.system, req.contents);
    record.input_messages = std::move(mapped.input_messages);
    record.system_instructions = std::move(mapped.system_instructions);
    record.input_messages_has_unmapped |= mapped.has_unmapped;
  }
}

// Embedding responses carry no model; the token count, where one is given: Gemini's
// `usageMetadata`, or the per-instance statistics of Vertex AI's `predict`.
void interpret_embeddings_response(LlmSemantics& record, std::string_view body) {
  BodyDocument doc(DocSlot::Response, body);
  if (!doc.ok() || !doc.root().is_object()) return;
  Value root = doc.root();
  // A usageMetadata count takes precedence, and the predict statistics are consulted only without
  // one.
  if (std::optional<Value> usage = either(root, "usageMetadata", "usage_metadata")) {
    std::optional<Value> n = either(*usage, "promptTokenCount", "prompt_token_count");
    if (n) record.input_tokens = n->as_int64();
  }
  std::optional<Value> predictions = root.find("predictions");
  // Vertex AI predict counts are summed over all predictions; counts 5 and 7.0 give 12.
  if (!record.input_tokens && predictions && predictions->is_array()) {
    int64_t total = 0;
    bool any = false;
    for (Value p : predictions->elements()) {
      std::optional<Value> embeddings = p.find("embeddings");
      std::optional<Value> stats = embeddings ? embeddings->find("statistics") : std::nullopt;
      std::optional<int64_t> n = stats ? int64_member(*stats, "token_count") : std::nullopt;
      if (!n && stats) {
        // Vertex AI writes the count as a float.
        std::optional<Value> v = stats->find("token_count");
        std::optional<double> d = v ? v->as_double() : std::nullopt;
        // The range check keeps the cast defined: negative values, NaN and anything beyond int64
        // are skipped.
        if (d && *d >= 0 && *d < 9.2e18) n = static_cast<int64_t>(*d);
      }
      if (n) {
        total += *n;
        any = true;
      }
    }
    // A sum of real counts is recorded even when it is zero; with no count at all the field stays
    // absent.
    if (any) record.input_tokens = total;
  }
}

// ---- stream rebuilding ----

struct MergedPart {
  bool text = false;  // a run of text, or any other part kept whole
  // Meaningful only for text runs; parts kept whole always hold false here.
  bool thought = false;
  std::string body;  // the text, or the part's compact JSON
};

// The state of one candidate index across stream chunks: the first role seen, the merged parts,
// and the most recent finish reason.
struct CandidateAccumulator {
  std::optional<std::string> role;
  std::vector<MergedPart> parts;
  std::optional<std::string> finish_reason;
};

// The text of a part whose only content is text; its qualifiers other than `thought` are
// not kept across the merge.
std::optional<std::string_view> merge_text(Value part, bool& thought) {
  // A part with text plus any content member, such as a function call, is kept whole rather than
  // merged.
  std::optional<std::string_view> text = string_member(part, "text");
  if (!text) return std::nullopt;
  for (core::json::Member m : part.members()) {
    if (m.key != "text" && !is_modifier(m.key)) return std::nullopt;
  }
  std::optional<Value> t = part.find("thought");
  thought = t && t->as_bool() == true;
  return text;
}

void add_candidate(CandidateAccumulator& acc, Value candidate) {
  if (std::optional<Value> content = candidate.find("content")) {
    // The first role wins; later chunks repeating it change nothing.
    if (auto role = string_member(*content, "role"); role && !acc.role) acc.role.emplace(*role);
    std::optional<Value> parts = content->find("parts");
    if (parts && parts->is_array()) {
      for (Value part : parts->elements()) {
        bool thought = false;
        if (std::optional<std::string_view> text = merge_text(part, thought)) {
          // Consecutive text with the same thought flag joins into one part: "Hel" then "lo" give
          // "Hello". A switch between thought and answer, or any part kept whole, starts a new
          // part.
          if (!acc.parts.empty() && acc.parts.back().text && acc.parts.back().thought == thought) {
            acc.parts.back().body.append(*text);
          } else {
            acc.parts.push_back(MergedPart{true, thought, std::string(*text)});
          }
        } else {
          // Whole parts are stored as compact JSON and written back verbatim.
          acc.parts.push_back(MergedPart{false, false, core::json::to_compact(part)});
        }
      }
    }
  }
  // Each chunk that carries a reason overwrites the previous one, so the last reason wins.
  if (auto reason = string_either(candidate, "finishReason", "finish_reason"))
    acc.finish_reason.emplace(*reason);
}

// Writes the camelCase candidate shape that read_candidates reads back; the index member is always
// written.
void write_candidate(int64_t index, const CandidateAccumulator& acc, std::string& out) {
  out += "{\"content\":{\"parts\":[";
  for (size_t i = 0; i < acc.parts.size(); ++i) {
    if (i) out.push_back(',');
    const MergedPart& p = acc.parts[i];
    if (!p.text) {
      out += p.body;
      continue;
    }
    out += "{\"text\":";
    core::json::write_string(p.body, out);
    // thought is written only when true, which gemini_part reads the same way as an absent flag.
    out += p.thought ? ",\"thought\":true}" : "}";
  }
  out += "]";
  if (acc.role) {
    out += ",\"role\":";
    core::json::write_string(*acc.role, out);
  }
  out += "}";
  if (acc.finish_reason) {
    out += ",\"finishReason\":";
    core::json::write_string(*acc.finish_reason, out);
  }
  out += ",\"index\":";
  core::json::write_int(index, out);
  out += "}";
}

// A body sent as one JSON array of chunks (Gemini's default streaming form).
bool streamed_as_array(std::string_view body) {
  // Judges by the first non-whitespace character alone; an empty or all-whitespace body is not an
  // array.
  for (char c : body) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    return c == '[';
  }
  return false;
}

}  // namespace

bool is_gemini_call(const ModelCall& call) {
  const std::string_view m = call.method;
  if (m == "generateContent" || m == "streamGenerateContent" || m == "embedContent" ||
      m == "batchEmbedContents") {
    return true;
  }
  // predict is accepted only for models with "embedding" in the id; other predict calls return
  // false.
  return m == "predict" && call.model.find("embedding") != std::string::npos;
}

std::string reassemble_gemini_stream(const std::vector<std::string_view>& chunks) {
  // modelVersion and responseId keep their first value, while usage is replaced by each later
  // object, so the last one wins.
  std::optional<std::string> model_version, response_id, usage;
  std::map<int64_t, CandidateAccumulator> candidates;
  for (std::string_view text : chunks) {
    BodyDocument doc(DocSlot::Event, text);
    // Chunks that fail to parse or are not objects are skipped rather than failing the whole
    // stream.
    if (!doc.ok() || !doc.root().is_object()) continue;
    Value chunk = doc.root();
    if (auto v = string_either(chunk, "modelVersion", "model_version"); v && !model_version)
      model_version.emplace(*v);
    if (auto v = string_either(chunk, "responseId", "response_id"); v && !response_id)
      response_id.emplace(*v);
    if (std::optional<Value> u = either(chunk, "usageMetadata", "usage_metadata"); u && u->is_object()) {
      usage = core::json::to_compact(*u);
    }
    std::optional<Value> list = chunk.find("candidates");
    if (!list || !list->is_array()) continue;
    int64_t position = 0;
    for (Value candidate : list->elements()) {
      // Candidates are keyed by their index, or by their position in the chunk when index is
      // absent; both [{index 0}] and a later [{}] land in candidate 0. The std::map writes them
      // out in ascending index order.
      add_candidate(candidates[int64_member(candidate, "index").value_or(position)], candidate);
      ++position;
    }
  }
  std::string out = "{";
  if (!candidates.empty()) {
    out += "\"candidates\":[";
    bool first = true;
    for (const auto& [index, acc] : candidates) {
      if (!first) out.push_back(',');
      first = false;
      write_candidate(index, acc, out);
    }
    out += "]";
  }
  auto member = [&](std::string_view key, const std::optional<std::string>& value, bool raw) {
    if (!value) return;
    // A size above 1 means a member already follows the opening brace, so a comma is needed; a
    // stream with nothing kept gives "{}".
    if (out.size() > 1) out.push_back(',');
    core::json::write_string(key, out);
    out.push_back(':');
    if (raw) {
      out += *value;
    } else {
      core::json::write_string(*value, out);
    }
  };
  member("modelVersion", model_version, false);
  member("responseId", response_id, false);
  // usage was stored as compact JSON, so it is written raw rather than as a quoted string.
  member("usageMetadata", usage, true);
  out += "}";
  return out;
}

LlmSemantics read_gemini(std::string_view provider, const ModelCall& call, std::string_view req,
                         std::string body, const std::vector<protocol::SseEvent>* events) {
  // Any method other than the two generate methods is read as embeddings, predict and
  // batchEmbedContents included.
  const bool embeddings = call.method != "generateContent" && call.method != "streamGenerateContent";
  LlmSemantics record;
  if (embeddings) {
    record = prepared_record(provider, "embeddings", std::move(body), false);
    interpret_embeddings_response(record, *record.decoded_response);
    // For embeddings the model always comes from the path, and the request body is not read.
    record.request_model = call.model;
    return record;
  }
  // SSE data fields and the elements of a top-level JSON array become the same kind of chunk for
  // one rebuild.
  if (events || streamed_as_array(body)) {
    std::vector<std::string_view> chunks;
    if (events) {
      chunks.reserve(events->size());
      for (const protocol::SseEvent& e : *events) chunks.push_back(e.data);
    } else {
      // These views point into body, which stays alive here until the rebuild has produced its own
      // string.
      chunks = protocol::split_json_array(body);
    }
    record = prepared_record(provider, "generate_content", reassemble_gemini_stream(chunks), true);
  } else {
    record = prepared_record(provider, "generate_content", std::move(body), false);
  }
  interpret_gemini_response(record, *record.decoded_response);
  // The request is read after the response, and a model named in its body beats the path's model
  // set below.
  interpret_gemini_request(record, req);
  if (!record.request_model) record.request_model = call.model;
  return record;
}

}  // namespace korvel::semantic
