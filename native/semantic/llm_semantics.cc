#include "semantic/llm_semantics.h"

#include <array>

#include "core/deflate.h"
#include "semantic/bedrock.h"
#include "semantic/cloud_anthropic.h"
#include "semantic/cloud_paths.h"
#include "semantic/exchange.h"
#include "semantic/gemini.h"
#include "semantic/ollama.h"
#include "semantic/openai_completions.h"
#include "semantic/openai_responses.h"
#include "semantic/provider_bodies.h"
#include "semantic/stream_reassembly.h"

namespace korvel::semantic {
namespace {

// ---- the chat and embeddings families of OpenAI and Anthropic ----

std::optional<std::string_view> operation_from_path(const Exchange& ex) {
  if (ex.path_has("/chat/completions")) return "chat";
  if (ex.path_has("/messages")) return "chat";
  if (ex.path_has("/embeddings")) return "embeddings";
  return std::nullopt;
}

// A stream is always read as a chat response, whatever endpoint it came from.
std::optional<LlmSemantics> read_openai_chat_stream(Exchange& ex) {
  LlmSemantics record = prepared_record("openai", operation_from_path(ex).value_or("chat"),
                                        reassemble_openai_stream(ex.events()), true);
  interpret_openai_chat(record, ex.req, *record.decoded_response);
  return record;
}

std::optional<LlmSemantics> read_anthropic_stream(Exchange& ex) {
  bool unparsed = false;
  std::string rebuilt = reassemble_anthropic_stream(ex.events(), unparsed);
  LlmSemantics record =
      prepared_record("anthropic", operation_from_path(ex).value_or("chat"), std::move(rebuilt), true);
  record.tool_args_unparsed = unparsed;
  interpret_anthropic_messages(record, ex.req, *record.decoded_response);
  return record;
}

// An event stream that names no provider: its data is kept, nothing is read from it.
std::optional<LlmSemantics> read_unattributed_stream(Exchange& ex) {
  std::string joined;
  const std::vector<protocol::SseEvent>& events = ex.events();
  for (size_t i = 0; i < events.size(); ++i) {
    if (i) joined.push_back('\n');
    joined += events[i].data;
  }
  return prepared_record("", operation_from_path(ex).value_or("chat"), std::move(joined), true);
}

std::optional<LlmSemantics> read_openai_plain(Exchange& ex) {
  std::string_view operation = *operation_from_path(ex);
  LlmSemantics record = prepared_record("openai", operation, std::move(ex.body), false);
  if (operation == "chat") {
    interpret_openai_chat(record, ex.req, *record.decoded_response);
  } else {
    interpret_openai_embeddings(record, ex.req, *record.decoded_response);
  }
  return record;
}

// Anthropic has no embeddings reader: such a call keeps only the prepared fields.
std::optional<LlmSemantics> read_anthropic_plain(Exchange& ex) {
  std::string_view operation = *operation_from_path(ex);
  LlmSemantics record = prepared_record("anthropic", operation, std::move(ex.body), false);
  if (operation == "chat") interpret_anthropic_messages(record, ex.req, *record.decoded_response);
  return record;
}

// ---- the cloud families: known by their paths (Bedrock's by its host too), wherever the
// host does not name OpenAI or Anthropic ----

std::optional<ModelCall> google_call(const Exchange& ex) {
  if (ex.host_has("openai") || ex.host_has("anthropic")) return std::nullopt;
  return google_model_call(ex.path);
}

std::optional<ModelCall> bedrock_call(const Exchange& ex) {
  if (ex.host_has("openai") || ex.host_has("anthropic") || !ex.host_has("bedrock")) return std::nullopt;
  std::optional<ModelCall> call = bedrock_model_call(ex.path);
  return call && is_bedrock_call(*call) ? call : std::nullopt;
}

bool vertex_anthropic(Exchange& ex) {
  std::optional<ModelCall> call = google_call(ex);
  return call && is_vertex_anthropic_call(ex.path, *call);
}

std::optional<LlmSemantics> read_vertex_anthropic_call(Exchange& ex) {
  const std::vector<protocol::SseEvent>* events = ex.event_stream() ? &ex.events() : nullptr;
  return read_vertex_anthropic(*google_model_call(ex.path), ex.req, std::move(ex.body), events);
}

bool gemini(Exchange& ex) {
  std::optional<ModelCall> call = google_call(ex);
  return call && is_gemini_call(*call);
}

// Vertex AI serves Gemini under its own hosts; every other host is the Google AI one.
std::optional<LlmSemantics> read_gemini_call(Exchange& ex) {
  const std::vector<protocol::SseEvent>* events = ex.event_stream() ? &ex.events() : nullptr;
  return read_gemini(ex.host_has("aiplatform") ? "gcp.vertex_ai" : "gcp.gemini", *google_model_call(ex.path),
                     ex.req, std::move(ex.body), events);
}

std::optional<LlmSemantics> read_bedrock_call(Exchange& ex) {
  return read_bedrock(*bedrock_call(ex), ex.req, std::move(ex.body), ex.limits);
}

bool sse(Exchange& ex) { return ex.event_stream(); }
bool plain(Exchange& ex) { return !ex.event_stream() && operation_from_path(ex); }

// ---- recognition: the first row whose test holds reads the exchange ----

struct Family {
  std::string_view name;
  bool (*recognises)(Exchange&);
  std::optional<LlmSemantics> (*read)(Exchange&);
};

const std::array kFamilies = {
    // The cloud families, known by path (Bedrock's by host too) on hosts that name neither
    // OpenAI nor Anthropic, so those hosts still decide first as the rows below have them do.
    // They come before any event is asked: Claude on Vertex AI streams Anthropic's own events
    // yet is Vertex AI's call.
    Family{"Claude on Vertex AI (rawPredict, streamRawPredict), by path", vertex_anthropic,
           read_vertex_anthropic_call},
    Family{"Gemini (Google AI, Vertex AI), by path", gemini, read_gemini_call},
    Family{"Amazon Bedrock (Converse, InvokeModel), by host and path",
           [](Exchange& ex) { return bedrock_call(ex).has_value(); }, read_bedrock_call},
    // Event streams. A Responses stream (by its events, or by its path when no event decides)
    // reads as one wherever the host alone would have said OpenAI chat; otherwise the host
    // names the provider, else the first event that decides does.
    Family{"OpenAI Responses stream",
           [](Exchange& ex) {
             if (!sse(ex) || ex.host_has("anthropic")) return false;
             StreamDialect d = ex.dialect();
             return d == StreamDialect::OpenAIResponses ||
                    (d == StreamDialect::None && ex.path_has("/responses"));
           },
           read_openai_responses_stream},
    // A text-completions stream is read as one where the host or its chunks said OpenAI chat.
    Family{"OpenAI text completions stream",
           [](Exchange& ex) {
             return sse(ex) && is_completions_path(ex.path) && !ex.host_has("anthropic") &&
                    ex.dialect() != StreamDialect::Anthropic;
           },
           read_openai_completions_stream},
    Family{"OpenAI chat stream, by host", [](Exchange& ex) { return sse(ex) && ex.host_has("openai"); },
           read_openai_chat_stream},
    Family{"Anthropic stream, by host", [](Exchange& ex) { return sse(ex) && ex.host_has("anthropic"); },
           read_anthropic_stream},
    Family{"Anthropic stream, by events",
           [](Exchange& ex) { return sse(ex) && ex.dialect() == StreamDialect::Anthropic; },
           read_anthropic_stream},
    Family{"OpenAI chat stream, by events",
           [](Exchange& ex) { return sse(ex) && ex.dialect() == StreamDialect::OpenAIChat; },
           read_openai_chat_stream},
    Family{"event stream of no provider", sse, read_unattributed_stream},
    // Plain bodies on the chat, messages and embeddings endpoints: the host, else the body.
    Family{"OpenAI chat or embeddings, by host",
           [](Exchange& ex) { return plain(ex) && ex.host_has("openai"); }, read_openai_plain},
    Family{"Anthropic messages, by host", [](Exchange& ex) { return plain(ex) && ex.host_has("anthropic"); },
           read_anthropic_plain},
    Family{"Anthropic messages, by body", [](Exchange& ex) { return plain(ex) && ex.body_marks().anthropic; },
           read_anthropic_plain},
    Family{"OpenAI chat or embeddings, by body",
           [](Exchange& ex) { return plain(ex) && ex.body_marks().openai; }, read_openai_plain},
    // Endpoints the rows above leave alone: the path, with the host or the body's shape.
    Family{"OpenAI Responses",
           [](Exchange& ex) {
             return !sse(ex) && ex.path_has("/responses") &&
                    (ex.host_has("openai") || ex.body_marks().openai_response);
           },
           read_openai_responses},
    Family{"OpenAI text completions", [](Exchange& ex) { return !sse(ex) && is_completions_path(ex.path); },
           read_openai_completions},
    // Ollama serves on hosts that name nothing: its paths with its port, its name or its body.
    Family{"Ollama",
           [](Exchange& ex) {
             return !sse(ex) && ollama_operation(ex.path) &&
                    (ex.host_has("ollama") || ex.host_has(":11434") || ex.body_marks().ollama);
           },
           read_ollama},
};

}  // namespace

LlmSemantics prepared_record(std::string_view provider, std::string_view operation, std::string decoded,
                             bool from_stream) {
  LlmSemantics r;
  r.provider = std::string(provider);
  r.operation = std::string(operation);
  r.output_type = "text";
  r.decoded_response = std::move(decoded);
  r.reassembled_from_stream = from_stream;
  return r;
}

std::string decode_response_body(std::string_view body, uint64_t max_decoded_bytes) {
  if (body.size() < 2) return std::string(body);
  const auto b0 = static_cast<unsigned char>(body[0]);
  const auto b1 = static_cast<unsigned char>(body[1]);
  if (b0 != 0x78 && !(b0 == 0x1F && b1 == 0x8B)) return std::string(body);
  core::Result<std::string> decoded = b0 == 0x78 ? core::deflate::zlib_decompress(body, max_decoded_bytes)
                                                 : core::deflate::gzip_decompress(body, max_decoded_bytes);
  return decoded.ok() ? std::move(decoded.value()) : std::string(body);
}

std::optional<LlmSemantics> parse_llm_semantics(std::string_view host, std::string_view path,
                                                std::string_view req, std::string_view resp,
                                                const core::Limits& limits) {
  Exchange ex(host, path, req, decode_response_body(resp, limits.max_decoded_bytes), limits);
  for (const Family& family : kFamilies) {
    if (family.recognises(ex)) return family.read(ex);
  }
  return std::nullopt;
}

}  // namespace korvel::semantic
