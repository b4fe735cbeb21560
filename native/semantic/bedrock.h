// Amazon Bedrock runtime: the Converse API (converse, converse-stream) and InvokeModel
// (invoke, invoke-with-response-stream). Streams arrive in AWS event-stream framing; their
// events are rebuilt into the plain response before it is read. InvokeModel bodies are each
// provider's own: Anthropic bodies are read by the Anthropic reader, other families give the
// record with provider, operation and model only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/limits.h"
#include "protocol/sse.h"
#include "semantic/cloud_paths.h"
#include "semantic/llm_semantics.h"

namespace korvel::semantic {

bool is_bedrock_call(const ModelCall& call);

// `body` is the decoded response: framed for the stream methods, JSON otherwise (an error
// answer to a stream call is JSON too).
LlmSemantics read_bedrock(const ModelCall& call, std::string_view req, std::string body,
                          const core::Limits& limits);

// ConverseStream events (type and JSON payload) rebuilt into the Converse response: content
// blocks in index order, text and tool input and reasoning run together, the stop reason,
// usage and metrics of the stream. Sets `tool_args_unparsed` when a tool's input never became
// valid JSON; that input is then the text that arrived, as a JSON string.
std::string reassemble_converse_stream(const std::vector<protocol::SseEvent>& events,
                                       bool& tool_args_unparsed);

}  // namespace korvel::semantic
