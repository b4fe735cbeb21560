/*
 * Reads Anthropic message bodies served by a cloud through the Anthropic reader. A streamed answer
 * is first rebuilt from its events into one message and flagged when a tool input stayed unparsed.
 * The plain or rebuilt response and the request are then read into one record that carries the
 * cloud's provider name.
 */
#include "semantic/cloud_anthropic.h"

#include "semantic/provider_bodies.h"
#include "semantic/stream_reassembly.h"

namespace korvel::semantic {

bool is_vertex_anthropic_call(std::string_view path, const ModelCall& call) {
  return (call.method == "rawPredict" || call.method == "streamRawPredict") &&
         path.find("/publishers/anthropic/") != std::string_view::npos;
}

LlmSemantics read_anthropic_body_of(std::string_view provider, std::string_view model, std::string_view req,
                                    std::string body, const std::vector<protocol::SseEvent>* events) {
  LlmSemantics record;
  if (events) {
    bool unparsed = false;
    std::string rebuilt = reassemble_anthropic_stream(*events, unparsed);
    record = prepared_record(provider, "chat", std::move(rebuilt), true);
    record.tool_args_unparsed = unparsed;
  } else {
    record = prepared_record(provider, "chat", std::move(body), false);
  }
  interpret_anthropic_messages(record, req, *record.decoded_response);
  // A model named in the request body wins; only when it has none is the model taken from the
  // path.
  if (!record.request_model) record.request_model = std::string(model);
  return record;
}

LlmSemantics read_vertex_anthropic(const ModelCall& call, std::string_view req, std::string body,
                                   const std::vector<protocol::SseEvent>* events) {
  // With events the body is not read, so an empty string is passed instead of moving the body in.
  return read_anthropic_body_of("gcp.vertex_ai", call.model, req, events ? std::string() : std::move(body),
                                events);
}

}  // namespace korvel::semantic
