#include "semantic/llm_semantics.h"

#include "core/deflate.h"
#include "protocol/sse.h"
#include "semantic/provider_bodies.h"
#include "semantic/stream_reassembly.h"

namespace korvel::semantic {
namespace {

std::optional<std::string_view> operation_from_path(std::string_view path) {
  if (path.find("/chat/completions") != std::string_view::npos) return "chat";
  if (path.find("/messages") != std::string_view::npos) return "chat";
  if (path.find("/embeddings") != std::string_view::npos) return "embeddings";
  return std::nullopt;
}

std::optional<std::string> provider_from_host(std::string_view host) {
  if (host.find("openai") != std::string_view::npos) return "openai";
  if (host.find("anthropic") != std::string_view::npos) return "anthropic";
  return std::nullopt;
}

LlmSemantics prepared(std::string provider, std::string_view operation, std::string decoded,
                      bool from_stream) {
  LlmSemantics r;
  r.provider = std::move(provider);
  r.operation = std::string(operation);
  r.output_type = "text";
  r.decoded_response = std::move(decoded);
  r.reassembled_from_stream = from_stream;
  return r;
}

LlmSemantics read_stream(std::string_view host, std::string_view path, std::string_view req,
                         std::string_view body) {
  std::vector<protocol::SseEvent> events = protocol::parse_sse_events(body);
  std::string_view operation = operation_from_path(path).value_or("chat");
  std::optional<std::string> provider = provider_from_host(host);
  if (!provider) provider = provider_from_events(events);
  if (!provider) {
    std::string joined;
    for (size_t i = 0; i < events.size(); ++i) {
      if (i) joined.push_back('\n');
      joined += events[i].data;
    }
    return prepared("", operation, std::move(joined), true);
  }
  // A stream is always a chat response, whatever endpoint it came from.
  const bool anthropic = *provider == "anthropic";
  bool unparsed = false;
  std::string rebuilt = anthropic ? reassemble_anthropic_stream(events, unparsed) : reassemble_openai_stream(events);
  LlmSemantics record = prepared(std::move(*provider), operation, std::move(rebuilt), true);
  record.tool_args_unparsed = unparsed;
  const std::string& text = *record.decoded_response;
  if (anthropic) {
    interpret_anthropic_messages(record, req, text);
  } else {
    interpret_openai_chat(record, req, text);
  }
  return record;
}

}  // namespace

std::string decode_response_body(std::string_view body, uint64_t max_decoded_bytes) {
  if (body.size() < 2) return std::string(body);
  const auto b0 = static_cast<unsigned char>(body[0]);
  const auto b1 = static_cast<unsigned char>(body[1]);
  std::optional<std::string> decoded;
  if (b0 == 0x78) {
    decoded = core::deflate::zlib_decompress(body, max_decoded_bytes);
  } else if (b0 == 0x1F && b1 == 0x8B) {
    decoded = core::deflate::gzip_decompress(body, max_decoded_bytes);
  } else {
    return std::string(body);
  }
  return decoded ? std::move(*decoded) : std::string(body);
}

std::optional<LlmSemantics> parse_llm_semantics(std::string_view host, std::string_view path,
                                                std::string_view req, std::string_view resp,
                                                const core::Limits& limits) {
  std::string body = decode_response_body(resp, limits.max_decoded_bytes);
  if (protocol::looks_like_event_stream(body)) return read_stream(host, path, req, body);

  std::optional<std::string_view> operation = operation_from_path(path);
  if (!operation) return std::nullopt;
  std::optional<std::string> provider = provider_from_host(host);
  if (!provider) provider = provider_from_response(body);
  if (!provider) return std::nullopt;

  LlmSemantics record = prepared(std::move(*provider), *operation, std::move(body), false);
  const std::string& text = *record.decoded_response;
  const bool chat = *operation == "chat";
  if (record.provider == "openai") {
    if (chat) {
      interpret_openai_chat(record, req, text);
    } else {
      interpret_openai_embeddings(record, req, text);
    }
  } else if (chat) {
    interpret_anthropic_messages(record, req, text);
  }
  return record;
}

}  // namespace korvel::semantic
