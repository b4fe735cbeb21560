// Ollama's native API: `/api/chat` (operation "chat"), `/api/generate` ("text_completion") and
// `/api/embed` or `/api/embeddings` ("embeddings"), plain or as newline-delimited JSON streams,
// read into the one record and message model. A stream is rebuilt into the body the same call
// would have answered without streaming, so both forms are read by one reader.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "semantic/exchange.h"
#include "semantic/llm_semantics.h"

namespace korvel::semantic {

// The operation an Ollama path names, or nullopt.
std::optional<std::string_view> ollama_operation(std::string_view path);

// The streamed lines of a chat or generate call as one response body (compact JSON, sorted
// keys): texts joined, tool calls gathered, the counts and reason of the last line that has them.
std::string reassemble_ollama_stream(const std::vector<std::string_view>& lines);

std::optional<LlmSemantics> read_ollama(Exchange& ex);

}  // namespace korvel::semantic
