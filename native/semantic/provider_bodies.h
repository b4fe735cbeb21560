// Reading provider bodies into a prepared record: OpenAI chat completions and embeddings,
// Anthropic messages. Each body is read into a fixed shape; one member of the wrong type
// anywhere, or a listed member written twice, makes that body unreadable as a whole, and an
// unreadable body adds no field. Request and response are read independently.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "semantic/llm_semantics.h"

namespace korvel::semantic {

void interpret_openai_chat(LlmSemantics& record, std::string_view request_body,
                           std::string_view response_body);
void interpret_anthropic_messages(LlmSemantics& record, std::string_view request_body,
                                  std::string_view response_body);
// Of an embeddings request only `model` is read.
void interpret_openai_embeddings(LlmSemantics& record, std::string_view request_body,
                                 std::string_view response_body);

}  // namespace korvel::semantic
