// One line of the claude agent's stream-json event stream, read into one flat event whose
// `kind` says which of seven kinds it is. Pure: splitting the stream into lines and any state
// across lines are the caller's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::protocol::claude_stream {

struct ToolUse {
  std::string id;
  std::string name;
  std::string input_json;  // compact JSON of "input"; empty when there is none
};

struct ClaudeStreamEvent {
  std::string_view kind;  // static text
  std::optional<std::string> session_id;
  std::optional<std::string> model;
  std::optional<std::string> message_id;
  std::optional<std::string> stop_reason;
  std::optional<std::string> tool_result_id;
  std::optional<std::string> parent_tool_use_id;
  std::optional<std::string> subtype;
  std::optional<std::string> task_id;
  std::optional<std::string> task_status;
  std::optional<std::string> task_tool_use_id;
  std::optional<std::string> content_json;
  std::vector<ToolUse> tool_uses;
  std::optional<int64_t> input_tokens;
  std::optional<int64_t> output_tokens;
  std::optional<int64_t> cache_read_tokens;
  std::optional<int64_t> cache_creation_tokens;
  std::optional<int64_t> num_turns;
  std::optional<double> total_cost_usd;
  std::optional<int64_t> duration_ms;
  std::optional<int64_t> duration_api_ms;
  bool is_error = false;
};

// `outbound`: a line sent to the agent (only user turns count) rather than one it printed.
// Nothing for lines that are not JSON, of no known type, or missing what their kind needs.
std::optional<ClaudeStreamEvent> parse_claude_stream_line(std::string_view data, bool outbound);

}  // namespace korvel::protocol::claude_stream
