// The Gemini API family (generateContent, streamGenerateContent, embedContent,
// batchEmbedContents; on the Google AI host and on Vertex AI): requests, responses, and the
// two stream forms (server-sent events with `alt=sse`, or one JSON array of chunks) rebuilt
// into the plain response. Gemini accepts every member in camelCase and in snake_case; both
// are read, and both spellings of one member in one object make it unreadable, like any
// member written twice.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "protocol/sse.h"
#include "semantic/cloud_paths.h"
#include "semantic/llm_semantics.h"

namespace korvel::semantic {

// Whether the call is one of the Gemini methods read here: the content and embedding methods,
// and `predict` on an embedding model (Vertex AI's text-embedding models).
bool is_gemini_call(const ModelCall& call);

// Reads the exchange; `body` is the decoded response: plain, one JSON array of chunks, or an
// event stream whose `events` are given.
LlmSemantics read_gemini(std::string_view provider, const ModelCall& call, std::string_view req,
                         std::string body, const std::vector<protocol::SseEvent>* events);

// The chunks of a streamed response merged into one response body: per candidate index, text
// parts run together as the chunks add up, other parts are kept whole, the last finish reason
// and usage win, the first model version and response id win. Compact JSON, keys sorted.
std::string reassemble_gemini_stream(const std::vector<std::string_view>& chunks);

}  // namespace korvel::semantic
