// Newline-delimited JSON-RPC 2.0 (the framing of MCP tool servers over stdio), one direction.
// Each completed line that holds a JSON object is classified as request, notification or
// response; its params, result and error members are kept as compact JSON text with sorted
// keys. Other lines cost only themselves. Only an unterminated line that outgrows
// `max_stream_buffer_bytes` latches the parser off.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/limits.h"

namespace korvel::protocol::jsonrpc {

struct JsonRpcMessage {
  std::string_view kind;          // "request", "response" or "notification" (static text)
  std::optional<std::string> id;  // a string id as its text, a number id as its JSON text
  std::optional<std::string> method;
  std::optional<std::string> params;  // compact JSON text
  std::optional<std::string> result;
  std::optional<std::string> error;
};

inline constexpr std::string_view kStreamBufferExceeded = "stream_buffer_exceeded";

struct JsonRpcParser {
  core::Limits limits;
  std::string buffer;  // bytes after the last newline, awaiting theirs
  std::optional<std::string_view> disabled_reason;
  core::json::Document doc;  // reused across lines
};

JsonRpcParser make_parser(const core::Limits& limits);

// Appends the messages on the lines completed by `data`, in line order.
void feed(JsonRpcParser& p, std::string_view data, std::vector<JsonRpcMessage>& out);

// One line (without its newline) read as a message; nothing for lines that are not one.
std::optional<JsonRpcMessage> read_line(core::json::Document& doc, std::string_view line);

inline size_t buffered_len(const JsonRpcParser& p) { return p.buffer.size(); }
inline std::optional<std::string_view> disabled_reason(const JsonRpcParser& p) { return p.disabled_reason; }

}  // namespace korvel::protocol::jsonrpc
