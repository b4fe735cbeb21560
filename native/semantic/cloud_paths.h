// The request paths of the cloud model APIs: which model and which method a call names.
// Model ids are percent-decoded, since Bedrock ids and ARNs carry `:` and `/` encoded.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvel::semantic {

struct ModelCall {
  std::string model;        // decoded
  std::string_view method;  // a view into the path
};

// Google's `.../{model}:{method}` (Gemini on Google AI and Vertex AI, Vertex AI publishers):
// the last path segment, before any query.
std::optional<ModelCall> google_model_call(std::string_view path);

// Bedrock runtime's `/model/{modelId}/{method}`.
std::optional<ModelCall> bedrock_model_call(std::string_view path);

// `%XX` escapes decoded; a `%` not followed by two hex digits is kept as it is.
std::string percent_decoded(std::string_view s);

}  // namespace korvel::semantic
