// The legacy OpenAI text completions endpoint (`/completions`, not `/chat/completions`), still
// served by many OpenAI-compatible servers: a prompt in, `choices[].text` out, plain or as an
// event stream of text chunks. Operation "text_completion"; provider "openai" where the host
// or the body says so, else none named.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/sse.h"
#include "semantic/exchange.h"
#include "semantic/llm_semantics.h"

namespace korvel::semantic {

bool is_completions_path(std::string_view path);

// The chunks of a streamed completion as one completion body: each choice's text joined, its
// last finish reason, the first id and model, the last usage. Compact JSON with sorted keys.
std::string reassemble_completions_stream(const std::vector<protocol::SseEvent>& events);

void interpret_openai_completions(LlmSemantics& record, std::string_view request_body,
                                  std::string_view response_body);

std::optional<LlmSemantics> read_openai_completions(Exchange& ex);
std::optional<LlmSemantics> read_openai_completions_stream(Exchange& ex);

}  // namespace korvel::semantic
