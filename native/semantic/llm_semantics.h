// What one captured LLM API call was: the flat record handed to the host, and the entry
// operation that classifies an exchange and fills the record from its bodies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/limits.h"

namespace korvel::semantic {

struct LlmSemantics {
  std::optional<int64_t> input_tokens;
  std::optional<int64_t> output_tokens;
  std::optional<int64_t> cache_read_input_tokens;
  std::optional<int64_t> cache_creation_input_tokens;
  std::optional<int64_t> reasoning_output_tokens;
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::optional<double> top_k;
  std::optional<double> frequency_penalty;
  std::optional<double> presence_penalty;
  std::optional<int64_t> max_tokens;
  std::optional<int64_t> seed;
  std::optional<int64_t> choice_count;
  std::string provider;   // the family's provider name, or empty where nothing names one
  std::string operation;  // "chat", "embeddings", "generate_content" or "text_completion"
  std::optional<std::string> request_model;
  std::optional<std::string> response_model;
  std::optional<std::string> response_id;
  std::optional<std::vector<std::string>> stop_sequences;
  std::optional<std::vector<std::string>> finish_reasons;  // raw provider strings
  std::optional<bool> stream;
  std::optional<std::string> output_type;
  std::optional<std::string> decoded_response;  // bytes as interpreted
  std::optional<std::string> output_messages;   // JSON arrays, compact with sorted keys
  std::optional<std::string> input_messages;
  std::optional<std::string> system_instructions;
  bool reassembled_from_stream = false;
  bool tool_args_unparsed = false;
  bool output_messages_has_unmapped = false;
  bool input_messages_has_unmapped = false;
};

// A gzip (1F 8B) or zlib (78) response inflated within `max_decoded_bytes`; any other body,
// one that fails to inflate, or one that would inflate past the cap, comes back unchanged.
std::string decode_response_body(std::string_view body, uint64_t max_decoded_bytes);

// A record as every family reader starts it: provider, operation, output type "text", the
// body as interpreted, and whether it was rebuilt from a stream; every other field absent.
LlmSemantics prepared_record(std::string_view provider, std::string_view operation, std::string decoded,
                             bool from_stream);

// Classifies the exchange by host, path and bodies and reads it. nullopt when it is not
// recognised as an LLM call. Never fails on content: unreadable bodies add no fields.
std::optional<LlmSemantics> parse_llm_semantics(std::string_view host, std::string_view path,
                                                std::string_view req, std::string_view resp,
                                                const core::Limits& limits);

}  // namespace korvel::semantic
