// Rebuilding the non-streamed response body of a streamed call from its events, so that the
// ordinary body readers see streamed and plain calls alike. Rebuilt bodies are compact JSON
// with the members of every object in ascending key order.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "protocol/sse.h"

namespace korvel::semantic {

// Chat-completion chunks into one chat-completion response, one choice per choice index in
// ascending order.
std::string reassemble_openai_stream(const std::vector<protocol::SseEvent>& events);

// Message events into one message response. Sets `tool_args_unparsed` when a tool's input
// never became valid JSON; that input is then the text that arrived, as a JSON string.
std::string reassemble_anthropic_stream(const std::vector<protocol::SseEvent>& events,
                                        bool& tool_args_unparsed);

}  // namespace korvel::semantic
