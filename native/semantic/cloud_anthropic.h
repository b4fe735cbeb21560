// Anthropic message bodies served by the clouds: Vertex AI's `:rawPredict` /
// `:streamRawPredict` on `publishers/anthropic` models, and Bedrock's InvokeModel. The bodies
// are Anthropic's own (with `anthropic_version` in place of `model`), so the Anthropic reader
// reads them; the provider is the cloud's and the model comes from the path.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "protocol/sse.h"
#include "semantic/cloud_paths.h"
#include "semantic/llm_semantics.h"

namespace korvel::semantic {

bool is_vertex_anthropic_call(std::string_view path, const ModelCall& call);

// A plain response body, or (with `events`) a message-event stream rebuilt first.
LlmSemantics read_anthropic_body_of(std::string_view provider, std::string_view model, std::string_view req,
                                    std::string body, const std::vector<protocol::SseEvent>* events);

// Vertex AI: a plain message, or a server-sent event stream whose `events` are given.
LlmSemantics read_vertex_anthropic(const ModelCall& call, std::string_view req, std::string body,
                                   const std::vector<protocol::SseEvent>* events);

}  // namespace korvel::semantic
