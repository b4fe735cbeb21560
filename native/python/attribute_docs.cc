/*
 * Holds a static table of docstrings for the record classes' attributes and looks one up by class
 * name and attribute name. The table is a constexpr array of string views and C string literals,
 * so it needs no initialisation at run time. Every pointer it returns lives for the whole program.
 * Lookup is a linear scan in table order that returns the first match, so only the first of any
 * repeated class-and-attribute pair could ever be returned.
 */
#include "python/attribute_docs.h"

#include <string_view>

namespace korvel::python {
namespace {

// One row of the table: the class and attribute it documents, and their text.
struct AttributeDoc {
  // Views compared by content with ==, so the names a caller passes need not be null-terminated.
  std::string_view cls;
  std::string_view attr;
  // A C string rather than a view, so the caller receives a null-terminated pointer it can hand on
  // directly.
  const char* doc;
};

// Kept beside each other so that help() and IDEs read one consistent account of every record.
constexpr AttributeDoc kDocs[] = {
    {"Limits", "max_headers", "Header fields allowed in one HTTP/1 head (default 96)."},
    {"Limits", "max_body_bytes",
     "Body bytes kept for textual, JSON, form, gRPC or untyped content, HTTP/1 and HTTP/2 (default 32 MiB)."},
    {"Limits", "max_opaque_body_bytes", "Body bytes kept for any other content type (default 256 KiB)."},
    {"Limits", "max_stream_buffer_bytes",
     "Bytes a parser may hold between calls: HTTP/1, HTTP/2 header blocks, JSON-RPC lines (default 16 MiB)."},
    {"Limits", "max_decoded_bytes",
     "Inflated size allowed for a compressed response or WebSocket message, and bytes of AWS event-stream "
     "messages read from one stream (default 8 MiB)."},
    {"Limits", "max_streams", "HTTP/2 streams tracked at once on one connection (default 1024)."},
    {"Limits", "max_ws_frame_bytes", "Largest WebSocket frame payload (default 1 MiB)."},
    {"Limits", "ws_sample_bytes", "Bytes kept of each WebSocket message (default 64 KiB)."},
    {"Limits", "max_connections", "Carried for the host package; not read by the core."},
    {"Limits", "max_sessions", "Carried for the host package; not read by the core."},
    {"Limits", "max_session_entries", "Carried for the host package; not read by the core."},
    {"Limits", "max_units", "Carried for the host package; not read by the core."},
    {"Limits", "max_entries_per_unit", "Carried for the host package; not read by the core."},
    {"Limits", "mcp_sniff_bytes", "Carried for the host package; not read by the core."},
    {"Limits", "max_buffer_spans", "Carried for the host package; not read by the core."},
    {"Limits", "max_buffer_bytes", "Carried for the host package; not read by the core."},
    {"Limits", "replay_buffer_size", "Carried for the host package; not read by the core."},
    {"Limits", "max_otel_bridge_body_bytes", "Carried for the host package; not read by the core."},
    {"Limits", "max_otel_bridge_spans_per_session", "Carried for the host package; not read by the core."},
    {"Limits", "zstd_level", "zstd compression level of encoded envelopes (default 3)."},
    {"Limits", "max_otlp_attribute_bytes",
     "Longest OTLP attribute value before it is truncated and the span marked (default 1 MiB)."},
    {"Limits", "max_otlp_request_bytes",
     "Largest OTLP request body, compressed and uncompressed (default 4 MiB)."},
    {"Limits", "max_link_targets", "Carried for the host package; not read by the core."},

    {"RawHttpMessage", "is_request", "True for a request, False for a response (as the parser was built)."},
    {"RawHttpMessage", "method", "The request method; None in responses."},
    {"RawHttpMessage", "path", "The request target; None in responses."},
    {"RawHttpMessage", "version", "The minor HTTP version: 0 or 1."},
    {"RawHttpMessage", "status", "The status code; None in requests."},
    {"RawHttpMessage", "headers", "Header fields as (name, value) pairs in wire order, names as sent."},
    {"RawHttpMessage", "body", "The kept body bytes (de-chunked; cut at the body cap)."},
    {"RawHttpMessage", "truncated",
     "Body bytes were dropped, or the message was cut off by the end of the connection."},
    {"RawHttpMessage", "header_len", "Bytes the head occupied on the wire."},

    {"Http2Transaction", "stream_id", "The HTTP/2 stream identifier."},
    {"Http2Transaction", "method", "The :method value; empty when none was seen."},
    {"Http2Transaction", "path", "The :path value; empty when none was seen."},
    {"Http2Transaction", "status", "The :status value; 0 when none was seen."},
    {"Http2Transaction", "request_body", "The client's body as gathered (cut at the body cap)."},
    {"Http2Transaction", "response_body", "The server's body as gathered (cut at the body cap)."},
    {"Http2Transaction", "truncated", "A body was cut by its cap."},
    {"Http2Transaction", "content_type",
     "The response's content type, else the request's; None without either."},
    {"Http2Transaction", "grpc_status", "The grpc-status value, when the exchange carried one."},
    {"Http2Transaction", "grpc_message", "The grpc-message value, when the exchange carried one."},

    {"LlmSemantics", "provider",
     "The provider as the GenAI conventions name it (\"openai\", \"anthropic\", \"ollama\", \"gcp.gemini\", "
     "\"gcp.vertex_ai\", \"aws.bedrock\"), or empty where nothing names one."},
    {"LlmSemantics", "operation",
     "The operation: \"chat\", \"text_completion\", \"generate_content\" or \"embeddings\"."},
    {"LlmSemantics", "request_model", "The model the request asked for."},
    {"LlmSemantics", "response_model", "The model that answered."},
    {"LlmSemantics", "response_id", "The provider's identifier of the response."},
    {"LlmSemantics", "input_tokens", "Input tokens counted by the provider."},
    {"LlmSemantics", "output_tokens", "Output tokens counted by the provider."},
    {"LlmSemantics", "cache_read_input_tokens", "Input tokens read from the provider's prompt cache."},
    {"LlmSemantics", "cache_creation_input_tokens", "Input tokens written to the provider's prompt cache."},
    {"LlmSemantics", "reasoning_output_tokens", "Output tokens spent on reasoning."},
    {"LlmSemantics", "temperature", "The requested sampling temperature."},
    {"LlmSemantics", "top_p", "The requested nucleus sampling mass."},
    {"LlmSemantics", "top_k", "The requested top-k (as a float)."},
    {"LlmSemantics", "frequency_penalty", "The requested frequency penalty."},
    {"LlmSemantics", "presence_penalty", "The requested presence penalty."},
    {"LlmSemantics", "max_tokens", "The requested output token limit."},
    {"LlmSemantics", "seed", "The requested sampling seed."},
    {"LlmSemantics", "choice_count", "The number of choices requested."},
    {"LlmSemantics", "stop_sequences", "The requested stop sequences."},
    {"LlmSemantics", "stream", "Whether the request asked for a streamed response."},
    {"LlmSemantics", "finish_reasons", "Why each choice ended, in choice order."},
    {"LlmSemantics", "output_type", "The requested output type (for example \"json\")."},
    {"LlmSemantics", "decoded_response",
     "The response body as it was interpreted: inflated, or rebuilt from its event stream."},
    {"LlmSemantics", "reassembled_from_stream", "The response was rebuilt from a server-sent event stream."},
    {"LlmSemantics", "output_messages", "The output messages as gen_ai JSON text."},
    {"LlmSemantics", "tool_args_unparsed",
     "Some tool-call arguments were not valid JSON and are kept as text."},
    {"LlmSemantics", "output_messages_has_unmapped",
     "Some output content had no gen_ai form and was left out."},
    {"LlmSemantics", "input_messages", "The input messages as gen_ai JSON text."},
    {"LlmSemantics", "system_instructions", "The system instructions as gen_ai JSON text."},
    {"LlmSemantics", "input_messages_has_unmapped",
     "Some input content had no gen_ai form and was left out."},

    {"JsonRpcMessage", "kind", "\"request\", \"response\" or \"notification\"."},
    {"JsonRpcMessage", "id", "The id as text; None for notifications."},
    {"JsonRpcMessage", "method", "The method name; None in responses."},
    {"JsonRpcMessage", "params", "The params member as compact JSON text, UTF-8 encoded."},
    {"JsonRpcMessage", "result", "The result member as compact JSON text, UTF-8 encoded."},
    {"JsonRpcMessage", "error", "The error member as compact JSON text, UTF-8 encoded."},
    {"EventStreamMessage", "headers",
     "(name, value) pairs in wire order: bool, int (timestamps in milliseconds), str, or bytes for byte "
     "arrays and UUIDs."},
    {"EventStreamMessage", "payload", "The message payload."},

    {"WsFeedResult", "frames", "The frames completed by this feed, in wire order."},
    {"WsFeedResult", "messages",
     "A sample of each message completed by this feed (its first ws_sample_bytes)."},
    {"WsFrame", "fin", "The FIN bit: the frame ends its message."},
    {"WsFrame", "opcode",
     "\"continuation\", \"text\", \"binary\", \"close\", \"ping\", \"pong\" or \"reserved\"."},
    {"WsFrame", "masked", "The MASK bit: the payload was masked (client frames)."},
    {"WsFrame", "payload_len", "The declared payload length."},
    {"WsFrame", "close_code", "The close code of a close frame that carries one."},

    {"GrpcMessage", "compressed", "The message's compressed flag."},
    {"GrpcMessage", "length", "The declared message length."},
    {"GrpcFrames", "messages", "The length-prefixed messages found, in order."},
    {"GrpcFrames", "truncated", "The body ended inside a message or its prefix."},

    {"ClaudeStreamEvent", "kind",
     "\"session_init\", \"user_prompt\", \"assistant_turn\", \"tool_result\", \"stream_delta\", "
     "\"task_lifecycle\" or \"session_result\"."},
    {"ClaudeStreamEvent", "session_id", "The session the event belongs to."},
    {"ClaudeStreamEvent", "model", "The model named by the event."},
    {"ClaudeStreamEvent", "message_id", "The assistant message's identifier."},
    {"ClaudeStreamEvent", "stop_reason", "Why the assistant turn stopped."},
    {"ClaudeStreamEvent", "tool_result_id", "The tool use a tool result answers."},
    {"ClaudeStreamEvent", "parent_tool_use_id", "The tool use inside which the event happened (sub-agents)."},
    {"ClaudeStreamEvent", "subtype", "The event's subtype as sent."},
    {"ClaudeStreamEvent", "task_id", "The background task's identifier."},
    {"ClaudeStreamEvent", "task_status", "The background task's status."},
    {"ClaudeStreamEvent", "task_tool_use_id", "The tool use that started the background task."},
    {"ClaudeStreamEvent", "content_json", "The event's content as compact JSON text, UTF-8 encoded."},
    {"ClaudeStreamEvent", "tool_uses",
     "The tool calls of an assistant message, in content order, as (id, name, input) with the input\n"
     "as its compact JSON text in UTF-8 bytes (empty when the call had none)."},
    {"ClaudeStreamEvent", "input_tokens", "Input tokens reported by the event."},
    {"ClaudeStreamEvent", "output_tokens", "Output tokens reported by the event."},
    {"ClaudeStreamEvent", "cache_read_tokens", "Input tokens read from the prompt cache."},
    {"ClaudeStreamEvent", "cache_creation_tokens", "Input tokens written to the prompt cache."},
    {"ClaudeStreamEvent", "num_turns", "The session's number of turns (session results)."},
    {"ClaudeStreamEvent", "total_cost_usd", "The session's cost in US dollars (session results)."},
    {"ClaudeStreamEvent", "duration_ms", "The session's duration in milliseconds (session results)."},
    {"ClaudeStreamEvent", "duration_api_ms", "Time spent in API calls, in milliseconds (session results)."},
    {"ClaudeStreamEvent", "is_error", "The session ended in an error (session results)."},
};

}  // namespace

// Scans every row until both names match, for example ("Limits", "max_streams"). A class or
// attribute absent from the table gives nullptr, which callers must handle.
const char* attribute_doc(std::string_view cls, std::string_view attr) {
  for (const AttributeDoc& d : kDocs) {
    // Both names must match exactly, byte for byte: there is no case folding and no prefix match.
    if (d.cls == cls && d.attr == attr) return d.doc;
  }
  return nullptr;
}

}  // namespace korvel::python
