// The OpenAI Responses API (`/responses`): its requests, its response objects and its event
// streams, read into the one record and message model. A streamed call is read from the final
// response object its stream carries, or, when the stream was cut before one, from the
// response rebuilt out of the events that arrived.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/sse.h"
#include "semantic/exchange.h"
#include "semantic/llm_semantics.h"

namespace korvel::semantic {

// The response object of a Responses stream: the last final one it carries, else the one
// rebuilt from its events. Compact JSON with sorted keys.
std::string reassemble_responses_stream(const std::vector<protocol::SseEvent>& events);

// Fills a prepared record from a Responses request and response object.
void interpret_openai_responses(LlmSemantics& record, std::string_view request_body,
                                std::string_view response_body);

std::optional<LlmSemantics> read_openai_responses(Exchange& ex);
std::optional<LlmSemantics> read_openai_responses_stream(Exchange& ex);

}  // namespace korvel::semantic
