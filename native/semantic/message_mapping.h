// Provider message structures rewritten in the gen_ai message model: a message is a role and
// an ordered list of typed parts. Anything not recognised becomes a bare part carrying only the
// provider's type name and raises an "unmapped" flag, so the host can tell the capture is
// incomplete. Output is compact JSON with the members of every object in ascending key order.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "semantic/message_parts.h"
#include "semantic/provider_shapes.h"

namespace korvel::semantic {

// Serialised message lists of a request; a list that would be empty is absent.
struct RequestMessages {
  std::optional<std::string> input_messages;       // JSON array of input messages
  std::optional<std::string> system_instructions;  // JSON array of parts
  bool has_unmapped = false;
};

// `messages` is the request's array of messages.
RequestMessages map_openai_request_messages(core::json::Value messages);

// `system` may be absent; `messages` absent counts as an empty list.
RequestMessages map_anthropic_request(std::optional<core::json::Value> system,
                                      std::optional<core::json::Value> messages);

// Appends one output message (a JSON object) to `out`. Returns whether a tool call's
// arguments failed to parse as JSON.
bool map_openai_choice(const OAChoice& choice, std::string& out);

// Appends the one output message of an Anthropic response to `out`. Returns whether a block
// had a type the mapping does not know.
bool map_anthropic_content(std::optional<core::json::Value> content,
                           std::optional<std::string_view> stop_reason, std::string& out);

// The gen_ai finish reason for a provider's stop reason, or nullopt when there is none.
// `provider` names the reason's vocabulary: "openai", "anthropic", "gemini" or "bedrock".
std::optional<std::string_view> map_finish_reason(std::string_view provider, std::string_view reason);

// Appends `text` parsed as JSON and rewritten compactly with sorted keys; false, with nothing
// appended, when it is not one valid JSON value.
bool append_reparsed(std::string_view text, std::string& out);

// "image", "audio" or "video" from the MIME type's leading "<kind>/", else "document".
std::string_view modality_from_mime(std::string_view mime);

}  // namespace korvel::semantic
