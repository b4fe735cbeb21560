/*
 * Cuts a byte stream into newline-terminated lines and reads each line that holds a JSON-RPC
 * object as a message. feed keeps the bytes after the last newline in the parser's buffer and
 * finishes that line when a later feed brings its newline. Each whole line goes through
 * handle_line to read_line, which reuses the parser's Document. A pending line past the limit
 * latches the parser off for good.
 */
#include "protocol/json_rpc.h"

#include <cstring>

namespace korvel::protocol::jsonrpc {
namespace {

void handle_line(JsonRpcParser& p, std::string_view line, std::vector<JsonRpcMessage>& out) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return;
  if (std::optional<JsonRpcMessage> m = read_line(p.doc, line)) out.push_back(std::move(*m));
}

}  // namespace

JsonRpcParser make_parser(const core::Limits& limits) {
  JsonRpcParser p;
  p.limits = limits;
  return p;
}

std::optional<JsonRpcMessage> read_line(core::json::Document& doc, std::string_view line) {
  if (!doc.parse(line)) return std::nullopt;
  core::json::Value root = doc.root();
  if (!root.is_object()) return std::nullopt;

  // One pass over the members; of repeated names the last counts, as in json.loads.
  std::optional<core::json::Value> id, method, params, result, error;
  for (core::json::Member member : root.members()) {
    std::string_view k = member.key;
    if (k == "id")
      id = member.value();
    else if (k == "method")
      method = member.value();
    else if (k == "params")
      params = member.value();
    else if (k == "result")
      result = member.value();
    else if (k == "error")
      error = member.value();
  }

  JsonRpcMessage m;
  // A string id keeps its text and a number id its JSON text, so 7 and "7" both give "7"; any
  // other id leaves the id unset, so a line that also has a method counts as a notification.
  if (id) {
    if (std::optional<std::string_view> s = id->as_string()) {
      m.id.emplace(*s);
    } else if (id->is_number()) {
      m.id = id->number_text();
    }
  }
  if (method) {
    if (std::optional<std::string_view> s = method->as_string()) m.method.emplace(*s);
  }
  if (params) m.params = core::json::to_compact(*params);
  if (result) m.result = core::json::to_compact(*result);
  if (error) m.error = core::json::to_compact(*error);

  // A method that is not a string is not kept, so such a line is a response only through result or
  // error, and is dropped without them.
  if (m.method) {
    m.kind = m.id ? "request" : "notification";
  } else if (m.result || m.error) {
    m.kind = "response";
  } else {
    return std::nullopt;
  }
  return m;
}

void feed(JsonRpcParser& p, std::string_view data, std::vector<JsonRpcMessage>& out) {
  if (p.disabled_reason) return;
  // The buffer never holds a newline, so only the new bytes are searched.
  if (data.empty()) return;
  if (!p.buffer.empty()) {
    const void* nl = std::memchr(data.data(), '\n', data.size());
    if (!nl) {
      if (p.buffer.size() + data.size() > p.limits.max_stream_buffer_bytes) {
        p.disabled_reason = kStreamBufferExceeded;
        // Swapping with an empty string releases the buffer's memory, which clear would keep.
        std::string().swap(p.buffer);
        return;
      }
      p.buffer.append(data);
      return;
    }
    size_t n = static_cast<size_t>(static_cast<const char*>(nl) - data.data());
    p.buffer.append(data.data(), n);
    handle_line(p, p.buffer, out);
    p.buffer.clear();
    data.remove_prefix(n + 1);
  }
  // Whole lines straight from `data`, without copying them.
  while (!data.empty()) {
    const void* nl = std::memchr(data.data(), '\n', data.size());
    if (!nl) break;
    size_t n = static_cast<size_t>(static_cast<const char*>(nl) - data.data());
    handle_line(p, data.substr(0, n), out);
    data.remove_prefix(n + 1);
  }
  // Only the unterminated tail is checked here: the completed lines before it cost nothing to
  // hold.
  if (data.size() > p.limits.max_stream_buffer_bytes) {
    p.disabled_reason = kStreamBufferExceeded;
    std::string().swap(p.buffer);
    return;
  }
  p.buffer.assign(data);
}

}  // namespace korvel::protocol::jsonrpc
