// Reading provider bodies into a prepared record: OpenAI chat completions and embeddings,
// Anthropic messages. Each body is read into a fixed shape; one member of the wrong type
// anywhere, or a listed member written twice, makes that body unreadable as a whole, and an
// unreadable body adds no field. Request and response are read independently.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "semantic/llm_semantics.h"
#include "semantic/provider_shapes.h"

namespace korvel::semantic {

// Shared by OpenAI chat and text completions: the `usage` object and the request, whose input
// member (`messages`, an array, or `prompt`, any value) is named by `input_key`. Each reader
// returns false when the body does not fit; each apply sets the record's fields.
bool read_openai_usage(core::json::Value v, std::optional<OAUsage>& out);
bool read_openai_request(core::json::Value root, OpenAIRequest& r, std::string_view input_key);
void apply_openai_request(LlmSemantics& record, OpenAIRequest& req);
void apply_openai_usage(LlmSemantics& record, const OAUsage& usage);

void interpret_openai_chat(LlmSemantics& record, std::string_view request_body,
                           std::string_view response_body);
void interpret_anthropic_messages(LlmSemantics& record, std::string_view request_body,
                                  std::string_view response_body);
// Of an embeddings request only `model` is read.
void interpret_openai_embeddings(LlmSemantics& record, std::string_view request_body,
                                 std::string_view response_body);

}  // namespace korvel::semantic
