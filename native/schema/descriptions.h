// The wire description of every korvel.v1 record of records.h (proto/korvel/v1/ is the
// schema): one Describe<M> per message, naming it and listing its fields in field-number
// order. The codec sizes, writes and reads each message by walking its description, and
// redaction masks the text and payload fields it lists (export/redact.h), so a field added
// to a record is described here and in no other list.
#pragma once

#include <tuple>

#include "core/wire_message.h"
#include "schema/records.h"

namespace korvel::core::wire {

// AnyValue holds one value out of seven kinds: every entry shares the oneof name value and is tied
// to one M::Kind, so the record's kind picks which of numbers 1 to 7 is used. Array and KvList go
// through a wrapper message, ArrayValue or KeyValueList, whose field values holds the elements, so
// an array nested in an array adds one wrapper per level.
template <>
struct Describe<schema::AnyValue> {
  using M = schema::AnyValue;
  static constexpr const char* name = "AnyValue";
  static constexpr auto fields = std::tuple{
      oneof<M::Kind::String, OneofAs::String>(1, "value", &M::string_value),
      oneof<M::Kind::Bool, OneofAs::Bool>(2, "value", &M::bool_value),
      oneof<M::Kind::Int, OneofAs::Int64>(3, "value", &M::int_value),
      oneof<M::Kind::Double, OneofAs::Double>(4, "value", &M::double_value),
      oneof<M::Kind::Bytes, OneofAs::Bytes>(5, "value", &M::bytes_value),
      oneof<M::Kind::Array, OneofAs::Wrapped>(6, "value", &M::array_value, "ArrayValue", "values"),
      oneof<M::Kind::KvList, OneofAs::Wrapped>(7, "value", &M::kvlist_value, "KeyValueList", "values"),
  };
};
// KeyValue and AnyValue refer to each other through field 2 here and the Array and KvList kinds
// there, so attribute values can nest as deep as the data does.
template <>
struct Describe<schema::KeyValue> {
  using M = schema::KeyValue;
  static constexpr const char* name = "KeyValue";
  static constexpr auto fields = std::tuple{
      field<As::String>(1, "key", &M::key),
      field<As::Message>(2, "value", &M::value),
  };
};
// code is As::Enum, so it goes on the wire as the enum's number, with message as free text beside
// it.
template <>
struct Describe<schema::Status> {
  using M = schema::Status;
  static constexpr const char* name = "Status";
  static constexpr auto fields = std::tuple{
      field<As::Enum>(1, "code", &M::code),
      field<As::String>(2, "message", &M::message),
  };
};
// time_unix_nano is Fixed64 and takes eight bytes whatever its value; a nanosecond count near 2^60
// needs 61 bits, which would be nine bytes as a varint.
template <>
struct Describe<schema::SpanEvent> {
  using M = schema::SpanEvent;
  static constexpr const char* name = "SpanEvent";
  static constexpr auto fields = std::tuple{
      field<As::String>(1, "name", &M::name),
      field<As::Fixed64>(2, "time_unix_nano", &M::time_unix_nano),
      field<As::Message>(3, "attributes", &M::attributes),
  };
};
// The ids are raw Bytes, under the same names and numbers 1 and 2 as in Span and StateSnapshot;
// reason is an enum number placed after attributes at 4.
template <>
struct Describe<schema::SpanLink> {
  using M = schema::SpanLink;
  static constexpr const char* name = "SpanLink";
  static constexpr auto fields = std::tuple{
      field<As::Bytes>(1, "trace_id", &M::trace_id),
      field<As::Bytes>(2, "span_id", &M::span_id),
      field<As::Message>(3, "attributes", &M::attributes),
      field<As::Enum>(4, "reason", &M::reason),
  };
};
// line is Int32, so by the protocol-buffers rules a negative line would cost ten bytes as a
// varint; the other three fields are strings.
template <>
struct Describe<schema::CallSite> {
  using M = schema::CallSite;
  static constexpr const char* name = "CallSite";
  static constexpr auto fields = std::tuple{
      field<As::String>(1, "file", &M::file),
      field<As::Int32>(2, "line", &M::line),
      field<As::String>(3, "function", &M::function),
      field<As::String>(4, "module", &M::module),
  };
};
// turn_index is an Int32 here as in StateSnapshot, where it sits at number 5 instead of 3.
template <>
struct Describe<schema::ConversationContext> {
  using M = schema::ConversationContext;
  static constexpr const char* name = "ConversationContext";
  static constexpr auto fields = std::tuple{
      field<As::String>(1, "conversation_id", &M::conversation_id),
      field<As::String>(2, "session_id", &M::session_id),
      field<As::Int32>(3, "turn_index", &M::turn_index),
  };
};
// Numbers jump from 7 to 9 with nothing at 8, and must stay as the schema has them since they are
// what the bytes carry. limitation_codes is packed, so all codes travel as one length-delimited
// field: codes 3 and 5 go out as one tag, a length of 2, then the bytes 3 and 5.
template <>
struct Describe<schema::CaptureIntegrity> {
  using M = schema::CaptureIntegrity;
  static constexpr const char* name = "CaptureIntegrity";
  static constexpr auto fields = std::tuple{
      field<As::Bool>(1, "request_headers_captured", &M::request_headers_captured),
      field<As::Bool>(2, "request_body_captured", &M::request_body_captured),
      field<As::Bool>(3, "response_headers_captured", &M::response_headers_captured),
      field<As::Bool>(4, "response_body_captured", &M::response_body_captured),
      field<As::Bool>(5, "redacted", &M::redacted),
      field<As::Bool>(6, "truncated", &M::truncated),
      field<As::Int32>(7, "dropped_chunk_count", &M::dropped_chunk_count),
      field<As::PackedInt32>(9, "limitation_codes", &M::limitation_codes),
  };
};
// confidence is a 32-bit Float, four fixed bytes on the wire; number 6 holds no field, so
// parent_source sits at 7.
template <>
struct Describe<schema::CorrelationInfo> {
  using M = schema::CorrelationInfo;
  static constexpr const char* name = "CorrelationInfo";
  static constexpr auto fields = std::tuple{
      field<As::String>(1, "operation_id", &M::operation_id),
      field<As::String>(2, "request_id", &M::request_id),
      field<As::String>(3, "attempt_id", &M::attempt_id),
      field<As::Bytes>(4, "active_span_id_at_capture", &M::active_span_id_at_capture),
      field<As::Float>(5, "confidence", &M::confidence),
      field<As::Enum>(7, "parent_source", &M::parent_source),
  };
};
// Each timing is a 32-bit Float in milliseconds, which keeps only about seven significant digits,
// so 123456.789 ms comes back with its last digits rounded.
template <>
struct Describe<schema::TransportTiming> {
  using M = schema::TransportTiming;
  static constexpr const char* name = "TransportTiming";
  static constexpr auto fields = std::tuple{
      field<As::Float>(1, "tcp_connect_ms", &M::tcp_connect_ms),
      field<As::Float>(2, "tls_handshake_ms", &M::tls_handshake_ms),
      field<As::Float>(3, "ttfb_ms", &M::ttfb_ms),
      field<As::Float>(4, "transfer_ms", &M::transfer_ms),
      field<As::Float>(5, "ttft_ms", &M::ttft_ms),
  };
};
// status_code is an Int32 as in GrpcMeta, where it sits at 4 instead of 2.
template <>
struct Describe<schema::HttpMeta> {
  using M = schema::HttpMeta;
  static constexpr const char* name = "HttpMeta";
  static constexpr auto fields = std::tuple{
      field<As::String>(1, "method", &M::method),
      field<As::Int32>(2, "status_code", &M::status_code),
      field<As::String>(3, "url", &M::url),
  };
};
// stream_id and status_code are Int32 varints; service, method, encoding and decoded_payload are
// strings.
template <>
struct Describe<schema::GrpcMeta> {
  using M = schema::GrpcMeta;
  static constexpr const char* name = "GrpcMeta";
  static constexpr auto fields = std::tuple{
      field<As::String>(1, "service", &M::service),
      field<As::String>(2, "method", &M::method),
      field<As::Int32>(3, "stream_id", &M::stream_id),
      field<As::Int32>(4, "status_code", &M::status_code),
      field<As::String>(5, "encoding", &M::encoding),
      field<As::String>(6, "decoded_payload", &M::decoded_payload),
  };
};
// opcode is a plain Int32 and direction a string, unlike TransportAttributes, whose direction at 3
// is an enum.
template <>
struct Describe<schema::WebSocketMeta> {
  using M = schema::WebSocketMeta;
  static constexpr const char* name = "WebSocketMeta";
  static constexpr auto fields = std::tuple{
      field<As::Int32>(1, "opcode", &M::opcode),
      field<As::String>(2, "direction", &M::direction),
  };
};
// rpc_id is a String, so any id reaches the wire as text.
template <>
struct Describe<schema::McpMeta> {
  using M = schema::McpMeta;
  static constexpr const char* name = "McpMeta";
  static constexpr auto fields = std::tuple{
      field<As::String>(1, "rpc_method", &M::rpc_method),
      field<As::String>(2, "rpc_id", &M::rpc_id),
  };
};
// The one field is event_type, a string at number 1.
template <>
struct Describe<schema::SseMeta> {
  using M = schema::SseMeta;
  static constexpr const char* name = "SseMeta";
  static constexpr auto fields = std::tuple{
      field<As::String>(1, "event_type", &M::event_type),
  };
};
// task_id and transport are both strings.
template <>
struct Describe<schema::A2aMeta> {
  using M = schema::A2aMeta;
  static constexpr const char* name = "A2aMeta";
  static constexpr auto fields = std::tuple{
      field<As::String>(1, "task_id", &M::task_id),
      field<As::String>(2, "transport", &M::transport),
  };
};
// Numbers fall in groups: 1 to 6 for the connection, 10 to 15 for one nested record per protocol,
// and 20 to 27 for blob refs, modality and chunking; 7 to 9 and 16 to 19 hold no field. Each
// protocol record is its own field rather than a oneof as in AnyValue, so nothing in this
// description keeps two of them from being set together.
template <>
struct Describe<schema::TransportAttributes> {
  using M = schema::TransportAttributes;
  static constexpr const char* name = "TransportAttributes";
  static constexpr auto fields = std::tuple{
      field<As::String>(1, "connection_id", &M::connection_id),
      field<As::Enum>(2, "protocol", &M::protocol),
      field<As::Enum>(3, "direction", &M::direction),
      field<As::Message>(4, "timing", &M::timing),
      field<As::Int32>(5, "request_size", &M::request_size),
      field<As::Int32>(6, "response_size", &M::response_size),
      field<As::Message>(10, "http", &M::http),
      field<As::Message>(11, "grpc", &M::grpc),
      field<As::Message>(12, "websocket", &M::websocket),
      field<As::Message>(13, "mcp", &M::mcp),
      field<As::Message>(14, "sse", &M::sse),
      field<As::Message>(15, "a2a", &M::a2a),
      field<As::String>(20, "request_blob_ref", &M::request_blob_ref),
      field<As::String>(21, "response_blob_ref", &M::response_blob_ref),
      field<As::Enum>(22, "request_modality", &M::request_modality),
      field<As::Enum>(23, "response_modality", &M::response_modality),
      field<As::Bool>(24, "is_streaming", &M::is_streaming),
      field<As::Int32>(25, "chunk_index", &M::chunk_index),
      field<As::Bool>(26, "is_final_chunk", &M::is_final_chunk),
      field<As::Bool>(27, "connection_reused", &M::connection_reused),
  };
};
// Every number from 1 to 26 is taken. The three ids are Bytes and both times Fixed64,
// capture_sources is packed like limitation_codes, and status, transport, call_site, conversation,
// capture_integrity and correlation are laid out by their own descriptions above.
template <>
struct Describe<schema::Span> {
  using M = schema::Span;
  static constexpr const char* name = "Span";
  static constexpr auto fields = std::tuple{
      field<As::Bytes>(1, "trace_id", &M::trace_id),
      field<As::Bytes>(2, "span_id", &M::span_id),
      field<As::Bytes>(3, "parent_span_id", &M::parent_span_id),
      field<As::String>(4, "name", &M::name),
      field<As::Enum>(5, "kind", &M::kind),
      field<As::Fixed64>(6, "start_time_unix_nano", &M::start_time_unix_nano),
      field<As::Fixed64>(7, "end_time_unix_nano", &M::end_time_unix_nano),
      field<As::Message>(8, "status", &M::status),
      field<As::Message>(9, "extra", &M::extra),
      field<As::Message>(10, "events", &M::events),
      field<As::Message>(11, "links", &M::links),
      field<As::Int32>(12, "dropped_extra_count", &M::dropped_extra_count),
      field<As::Int32>(13, "dropped_events_count", &M::dropped_events_count),
      field<As::Int32>(14, "dropped_links_count", &M::dropped_links_count),
      field<As::Bytes>(15, "input_data", &M::input_data),
      field<As::Bytes>(16, "output_data", &M::output_data),
      field<As::Message>(17, "transport", &M::transport),
      field<As::String>(18, "error_type", &M::error_type),
      field<As::String>(19, "server_address", &M::server_address),
      field<As::Int32>(20, "server_port", &M::server_port),
      field<As::String>(21, "workflow_name", &M::workflow_name),
      field<As::Message>(22, "call_site", &M::call_site),
      field<As::Message>(23, "conversation", &M::conversation),
      field<As::PackedInt32>(24, "capture_sources", &M::capture_sources),
      field<As::Message>(25, "capture_integrity", &M::capture_integrity),
      field<As::Message>(26, "correlation", &M::correlation),
  };
};
// adapters and interceptors are RepeatedString: strings cannot be packed, so each name is written
// as its own field 6 or 7 entry, tag and length included.
template <>
struct Describe<schema::SdkInfo> {
  using M = schema::SdkInfo;
  static constexpr const char* name = "SdkInfo";
  static constexpr auto fields = std::tuple{
      field<As::String>(1, "name", &M::name),
      field<As::String>(2, "version", &M::version),
      field<As::String>(3, "python_version", &M::python_version),
      field<As::String>(4, "os", &M::os),
      field<As::String>(5, "arch", &M::arch),
      field<As::RepeatedString>(6, "adapters", &M::adapters),
      field<As::RepeatedString>(7, "interceptors", &M::interceptors),
      field<As::String>(8, "otel_semconv_version", &M::otel_semconv_version),
      field<As::String>(9, "shell", &M::shell),
  };
};
// Three strings naming the service, its release and its environment.
template <>
struct Describe<schema::ResourceInfo> {
  using M = schema::ResourceInfo;
  static constexpr const char* name = "ResourceInfo";
  static constexpr auto fields = std::tuple{
      field<As::String>(1, "service_name", &M::service_name),
      field<As::String>(2, "release", &M::release),
      field<As::String>(3, "environment", &M::environment),
  };
};
// sent_at_unix_nano is Fixed64 like the span times; session_status and retention_class are plain
// Int32 rather than enums, so their numbers go out as stored.
template <>
struct Describe<schema::EnvelopeHeader> {
  using M = schema::EnvelopeHeader;
  static constexpr const char* name = "EnvelopeHeader";
  static constexpr auto fields = std::tuple{
      field<As::String>(1, "event_id", &M::event_id),
      field<As::String>(2, "api_key", &M::api_key),
      field<As::Message>(3, "sdk", &M::sdk),
      field<As::Fixed64>(4, "sent_at_unix_nano", &M::sent_at_unix_nano),
      field<As::Int32>(5, "session_status", &M::session_status),
      field<As::Int32>(6, "retention_class", &M::retention_class),
      field<As::Message>(7, "resource", &M::resource),
  };
};
// length is Int32, so it cannot hold a value above 2147483647.
template <>
struct Describe<schema::EnvelopeItemHeader> {
  using M = schema::EnvelopeItemHeader;
  static constexpr const char* name = "EnvelopeItemHeader";
  static constexpr auto fields = std::tuple{
      field<As::String>(1, "type", &M::type),
      field<As::Int32>(2, "length", &M::length),
  };
};
// All three fields are strings.
template <>
struct Describe<schema::InputRef> {
  using M = schema::InputRef;
  static constexpr const char* name = "InputRef";
  static constexpr auto fields = std::tuple{
      field<As::String>(1, "key", &M::key),
      field<As::String>(2, "content_hash", &M::content_hash),
      field<As::String>(3, "blob_ref", &M::blob_ref),
  };
};
// parameters_schema is Bytes while the other five fields are strings.
template <>
struct Describe<schema::ToolDefinition> {
  using M = schema::ToolDefinition;
  static constexpr const char* name = "ToolDefinition";
  static constexpr auto fields = std::tuple{
      field<As::String>(1, "name", &M::name),
      field<As::String>(2, "description", &M::description),
      field<As::Bytes>(3, "parameters_schema", &M::parameters_schema),
      field<As::String>(4, "version", &M::version),
      field<As::String>(5, "type", &M::type),
      field<As::String>(6, "hash", &M::hash),
  };
};
// tools holds the ToolDefinition records at 1, with set_hash, a string, at 2.
template <>
struct Describe<schema::ToolDefinitionSet> {
  using M = schema::ToolDefinitionSet;
  static constexpr const char* name = "ToolDefinitionSet";
  static constexpr auto fields = std::tuple{
      field<As::Message>(1, "tools", &M::tools),
      field<As::String>(2, "set_hash", &M::set_hash),
  };
};
// timestamp_ns is Fixed64 and conversation_state is Bytes; input_refs and tool_definitions nest
// the InputRef and ToolDefinitionSet descriptions above.
template <>
struct Describe<schema::StateSnapshot> {
  using M = schema::StateSnapshot;
  static constexpr const char* name = "StateSnapshot";
  static constexpr auto fields = std::tuple{
      field<As::Bytes>(1, "trace_id", &M::trace_id),
      field<As::Bytes>(2, "span_id", &M::span_id),
      field<As::Fixed64>(3, "timestamp_ns", &M::timestamp_ns),
      field<As::Enum>(4, "snapshot_type", &M::snapshot_type),
      field<As::Int32>(5, "turn_index", &M::turn_index),
      field<As::Message>(6, "attributes", &M::attributes),
      field<As::Bytes>(7, "conversation_state", &M::conversation_state),
      field<As::Message>(8, "input_refs", &M::input_refs),
      field<As::Message>(9, "tool_definitions", &M::tool_definitions),
  };
};
// discarded_events is a map from string to Int32. uptime_ms is the only Uint64 field in these
// descriptions, so it holds values past Int32's 2147483647: thirty days is 2592000000 ms.
template <>
struct Describe<schema::ClientReport> {
  using M = schema::ClientReport;
  static constexpr const char* name = "ClientReport";
  static constexpr auto fields = std::tuple{
      field<As::Fixed64>(1, "timestamp_ns", &M::timestamp_ns),
      field<As::StringInt32Map>(2, "discarded_events", &M::discarded_events),
      field<As::Int32>(3, "failed_sends", &M::failed_sends),
      field<As::Int32>(4, "queue_depth", &M::queue_depth),
      field<As::Uint64>(5, "uptime_ms", &M::uptime_ms),
  };
};
// The three alternatives share the name payload and the member M::payload, each keyed by the
// record type it holds: a Span payload goes under 2, a StateSnapshot under 3 and a ClientReport
// under 4, so the number on the wire tells which type the payload is.
template <>
struct Describe<schema::EnvelopeItem> {
  using M = schema::EnvelopeItem;
  static constexpr const char* name = "EnvelopeItem";
  static constexpr auto fields = std::tuple{
      field<As::Message>(1, "header", &M::header),
      alternative<schema::Span>(2, "payload", &M::payload),
      alternative<schema::StateSnapshot>(3, "payload", &M::payload),
      alternative<schema::ClientReport>(4, "payload", &M::payload),
  };
};
// The top record: the header at 1 and every item at 2, each item a nested EnvelopeItem carried as
// a length-delimited field.
template <>
struct Describe<schema::Envelope> {
  using M = schema::Envelope;
  static constexpr const char* name = "Envelope";
  static constexpr auto fields = std::tuple{
      field<As::Message>(1, "header", &M::header),
      field<As::Message>(2, "items", &M::items),
  };
};

}  // namespace korvel::core::wire

namespace korvel::schema {

// The protocol-buffers encoding of one message, written into a string of its exact size.
using core::wire::encode_message;

}  // namespace korvel::schema
