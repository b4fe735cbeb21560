// The fixed shapes that provider response bodies are read into. Views point into the parsed
// document, which must outlive them.
#pragma once

#include <cstdint>
#include <optional>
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

struct OAChoice {
  std::optional<std::string_view> finish_reason;
  std::optional<OAMessage> message;
};

}  // namespace korvel::semantic
