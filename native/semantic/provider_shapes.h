// The fixed shapes that provider response bodies are read into. Views point into the parsed
// document, which must outlive them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace korvel::semantic {

struct OAFunction {
  std::optional<std::string_view> name;
  std::optional<std::string_view> arguments;
};

struct OAToolCall {
  std::optional<std::string_view> id;
  std::optional<OAFunction> function;
};

struct OAMessage {
  std::optional<std::string_view> content;
  std::optional<std::string_view> refusal;
  std::vector<OAToolCall> tool_calls;
  std::optional<core::json::Value> audio;
};

struct OAUsage {
  std::optional<int64_t> prompt_tokens, completion_tokens, cached_tokens, reasoning_tokens;
};

// The request of an OpenAI chat or text completion: the sampling fields, and the `messages`
// or `prompt` given.
struct OpenAIRequest {
  std::optional<std::string_view> model;
  std::optional<double> temperature, top_p, frequency_penalty, presence_penalty;
  std::optional<int64_t> max_tokens, max_completion_tokens, seed, n;
  std::optional<bool> stream;
  std::optional<std::vector<std::string>> stop;
  std::optional<core::json::Value> input;
};

struct OAChoice {
  std::optional<std::string_view> finish_reason;
  std::optional<OAMessage> message;
};

}  // namespace korvel::semantic
