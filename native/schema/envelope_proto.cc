// Protocol-buffers encoding and decoding of the korvel.v1 records (proto/korvel/v1/): one
// description per message, which wire_message.h walks to size, write and read it.
#include <utility>

#include "core/wire_message.h"
#include "schema/envelope_codec.h"

namespace korvel::core::wire {

using namespace korvel::schema;

template <>
struct Describe<AnyValue> {
  static constexpr const char* name = "AnyValue";
  static constexpr auto fields = std::tuple{
      oneof<AnyValue::Kind::String, OneofAs::String>(1, "value", &AnyValue::string_value),
      oneof<AnyValue::Kind::Bool, OneofAs::Bool>(2, "value", &AnyValue::bool_value),
      oneof<AnyValue::Kind::Int, OneofAs::Int64>(3, "value", &AnyValue::int_value),
      oneof<AnyValue::Kind::Double, OneofAs::Double>(4, "value", &AnyValue::double_value),
      oneof<AnyValue::Kind::Bytes, OneofAs::Bytes>(5, "value", &AnyValue::bytes_value),
      oneof<AnyValue::Kind::Array, OneofAs::Wrapped>(6, "value", &AnyValue::array_value, "ArrayValue", "values"),
      oneof<AnyValue::Kind::KvList, OneofAs::Wrapped>(7, "value", &AnyValue::kvlist_value, "KeyValueList", "values"),
  };
};
template <>
struct Describe<KeyValue> {
  static constexpr const char* name = "KeyValue";
  static constexpr auto fields = std::tuple{
      field<As::String>(1, "key", &KeyValue::key),
      field<As::Message>(2, "value", &KeyValue::value),
  };
};
template <>
struct Describe<Status> {
  static constexpr const char* name = "Status";
  static constexpr auto fields = std::tuple{
      field<As::Enum>(1, "code", &Status::code),
      field<As::String>(2, "message", &Status::message),
  };
};
template <>
struct Describe<SpanEvent> {
  static constexpr const char* name = "SpanEvent";
  static constexpr auto fields = std::tuple{
      field<As::String>(1, "name", &SpanEvent::name),
      field<As::Fixed64>(2, "time_unix_nano", &SpanEvent::time_unix_nano),
      field<As::Message>(3, "attributes", &SpanEvent::attributes),
  };
};
template <>
struct Describe<SpanLink> {
  static constexpr const char* name = "SpanLink";
  static constexpr auto fields = std::tuple{
      field<As::Bytes>(1, "trace_id", &SpanLink::trace_id),
      field<As::Bytes>(2, "span_id", &SpanLink::span_id),
      field<As::Message>(3, "attributes", &SpanLink::attributes),
      field<As::Enum>(4, "reason", &SpanLink::reason),
  };
};
template <>
struct Describe<CallSite> {
  static constexpr const char* name = "CallSite";
  static constexpr auto fields = std::tuple{
      field<As::String>(1, "file", &CallSite::file),
      field<As::Int32>(2, "line", &CallSite::line),
      field<As::String>(3, "function", &CallSite::function),
      field<As::String>(4, "module", &CallSite::module),
  };
};
template <>
struct Describe<ConversationContext> {
  static constexpr const char* name = "ConversationContext";
  static constexpr auto fields = std::tuple{
      field<As::String>(1, "conversation_id", &ConversationContext::conversation_id),
      field<As::String>(2, "session_id", &ConversationContext::session_id),
      field<As::Int32>(3, "turn_index", &ConversationContext::turn_index),
  };
};
template <>
struct Describe<CaptureIntegrity> {
  static constexpr const char* name = "CaptureIntegrity";
  static constexpr auto fields = std::tuple{
      field<As::Bool>(1, "request_headers_captured", &CaptureIntegrity::request_headers_captured),
      field<As::Bool>(2, "request_body_captured", &CaptureIntegrity::request_body_captured),
      field<As::Bool>(3, "response_headers_captured", &CaptureIntegrity::response_headers_captured),
      field<As::Bool>(4, "response_body_captured", &CaptureIntegrity::response_body_captured),
      field<As::Bool>(5, "redacted", &CaptureIntegrity::redacted),
      field<As::Bool>(6, "truncated", &CaptureIntegrity::truncated),
      field<As::Int32>(7, "dropped_chunk_count", &CaptureIntegrity::dropped_chunk_count),
      field<As::PackedInt32>(9, "limitation_codes", &CaptureIntegrity::limitation_codes),
  };
};
template <>
struct Describe<CorrelationInfo> {
  static constexpr const char* name = "CorrelationInfo";
  static constexpr auto fields = std::tuple{
      field<As::String>(1, "operation_id", &CorrelationInfo::operation_id),
      field<As::String>(2, "request_id", &CorrelationInfo::request_id),
      field<As::String>(3, "attempt_id", &CorrelationInfo::attempt_id),
      field<As::Bytes>(4, "active_span_id_at_capture", &CorrelationInfo::active_span_id_at_capture),
      field<As::Float>(5, "confidence", &CorrelationInfo::confidence),
      field<As::Enum>(7, "parent_source", &CorrelationInfo::parent_source),
  };
};
template <>
struct Describe<TransportTiming> {
  static constexpr const char* name = "TransportTiming";
  static constexpr auto fields = std::tuple{
      field<As::Float>(1, "tcp_connect_ms", &TransportTiming::tcp_connect_ms),
      field<As::Float>(2, "tls_handshake_ms", &TransportTiming::tls_handshake_ms),
      field<As::Float>(3, "ttfb_ms", &TransportTiming::ttfb_ms),
      field<As::Float>(4, "transfer_ms", &TransportTiming::transfer_ms),
      field<As::Float>(5, "ttft_ms", &TransportTiming::ttft_ms),
  };
};
template <>
struct Describe<HttpMeta> {
  static constexpr const char* name = "HttpMeta";
  static constexpr auto fields = std::tuple{
      field<As::String>(1, "method", &HttpMeta::method),
      field<As::Int32>(2, "status_code", &HttpMeta::status_code),
      field<As::String>(3, "url", &HttpMeta::url),
  };
};
template <>
struct Describe<GrpcMeta> {
  static constexpr const char* name = "GrpcMeta";
  static constexpr auto fields = std::tuple{
      field<As::String>(1, "service", &GrpcMeta::service),
      field<As::String>(2, "method", &GrpcMeta::method),
      field<As::Int32>(3, "stream_id", &GrpcMeta::stream_id),
      field<As::Int32>(4, "status_code", &GrpcMeta::status_code),
      field<As::String>(5, "encoding", &GrpcMeta::encoding),
      field<As::String>(6, "decoded_payload", &GrpcMeta::decoded_payload),
  };
};
template <>
struct Describe<WebSocketMeta> {
  static constexpr const char* name = "WebSocketMeta";
  static constexpr auto fields = std::tuple{
      field<As::Int32>(1, "opcode", &WebSocketMeta::opcode),
      field<As::String>(2, "direction", &WebSocketMeta::direction),
  };
};
template <>
struct Describe<McpMeta> {
  static constexpr const char* name = "McpMeta";
  static constexpr auto fields = std::tuple{
      field<As::String>(1, "rpc_method", &McpMeta::rpc_method),
      field<As::String>(2, "rpc_id", &McpMeta::rpc_id),
  };
};
template <>
struct Describe<SseMeta> {
  static constexpr const char* name = "SseMeta";
  static constexpr auto fields = std::tuple{
      field<As::String>(1, "event_type", &SseMeta::event_type),
  };
};
template <>
struct Describe<A2aMeta> {
  static constexpr const char* name = "A2aMeta";
  static constexpr auto fields = std::tuple{
      field<As::String>(1, "task_id", &A2aMeta::task_id),
      field<As::String>(2, "transport", &A2aMeta::transport),
  };
};
template <>
struct Describe<TransportAttributes> {
  static constexpr const char* name = "TransportAttributes";
  static constexpr auto fields = std::tuple{
      field<As::String>(1, "connection_id", &TransportAttributes::connection_id),
      field<As::Enum>(2, "protocol", &TransportAttributes::protocol),
      field<As::Enum>(3, "direction", &TransportAttributes::direction),
      field<As::Message>(4, "timing", &TransportAttributes::timing),
      field<As::Int32>(5, "request_size", &TransportAttributes::request_size),
      field<As::Int32>(6, "response_size", &TransportAttributes::response_size),
      field<As::Message>(10, "http", &TransportAttributes::http),
      field<As::Message>(11, "grpc", &TransportAttributes::grpc),
      field<As::Message>(12, "websocket", &TransportAttributes::websocket),
      field<As::Message>(13, "mcp", &TransportAttributes::mcp),
      field<As::Message>(14, "sse", &TransportAttributes::sse),
      field<As::Message>(15, "a2a", &TransportAttributes::a2a),
      field<As::String>(20, "request_blob_ref", &TransportAttributes::request_blob_ref),
      field<As::String>(21, "response_blob_ref", &TransportAttributes::response_blob_ref),
      field<As::Enum>(22, "request_modality", &TransportAttributes::request_modality),
      field<As::Enum>(23, "response_modality", &TransportAttributes::response_modality),
      field<As::Bool>(24, "is_streaming", &TransportAttributes::is_streaming),
      field<As::Int32>(25, "chunk_index", &TransportAttributes::chunk_index),
      field<As::Bool>(26, "is_final_chunk", &TransportAttributes::is_final_chunk),
      field<As::Bool>(27, "connection_reused", &TransportAttributes::connection_reused),
  };
};
template <>
struct Describe<Span> {
  static constexpr const char* name = "Span";
  static constexpr auto fields = std::tuple{
      field<As::Bytes>(1, "trace_id", &Span::trace_id),
      field<As::Bytes>(2, "span_id", &Span::span_id),
      field<As::Bytes>(3, "parent_span_id", &Span::parent_span_id),
      field<As::String>(4, "name", &Span::name),
      field<As::Enum>(5, "kind", &Span::kind),
      field<As::Fixed64>(6, "start_time_unix_nano", &Span::start_time_unix_nano),
      field<As::Fixed64>(7, "end_time_unix_nano", &Span::end_time_unix_nano),
      field<As::Message>(8, "status", &Span::status),
      field<As::Message>(9, "extra", &Span::extra),
      field<As::Message>(10, "events", &Span::events),
      field<As::Message>(11, "links", &Span::links),
      field<As::Int32>(12, "dropped_extra_count", &Span::dropped_extra_count),
      field<As::Int32>(13, "dropped_events_count", &Span::dropped_events_count),
      field<As::Int32>(14, "dropped_links_count", &Span::dropped_links_count),
      field<As::Bytes>(15, "input_data", &Span::input_data),
      field<As::Bytes>(16, "output_data", &Span::output_data),
      field<As::Message>(17, "transport", &Span::transport),
      field<As::String>(18, "error_type", &Span::error_type),
      field<As::String>(19, "server_address", &Span::server_address),
      field<As::Int32>(20, "server_port", &Span::server_port),
      field<As::String>(21, "workflow_name", &Span::workflow_name),
      field<As::Message>(22, "call_site", &Span::call_site),
      field<As::Message>(23, "conversation", &Span::conversation),
      field<As::PackedInt32>(24, "capture_sources", &Span::capture_sources),
      field<As::Message>(25, "capture_integrity", &Span::capture_integrity),
      field<As::Message>(26, "correlation", &Span::correlation),
  };
};
template <>
struct Describe<SdkInfo> {
  static constexpr const char* name = "SdkInfo";
  static constexpr auto fields = std::tuple{
      field<As::String>(1, "name", &SdkInfo::name),
      field<As::String>(2, "version", &SdkInfo::version),
      field<As::String>(3, "python_version", &SdkInfo::python_version),
      field<As::String>(4, "os", &SdkInfo::os),
      field<As::String>(5, "arch", &SdkInfo::arch),
      field<As::RepeatedString>(6, "adapters", &SdkInfo::adapters),
      field<As::RepeatedString>(7, "interceptors", &SdkInfo::interceptors),
      field<As::String>(8, "otel_semconv_version", &SdkInfo::otel_semconv_version),
      field<As::String>(9, "shell", &SdkInfo::shell),
  };
};
template <>
struct Describe<ResourceInfo> {
  static constexpr const char* name = "ResourceInfo";
  static constexpr auto fields = std::tuple{
      field<As::String>(1, "service_name", &ResourceInfo::service_name),
      field<As::String>(2, "release", &ResourceInfo::release),
      field<As::String>(3, "environment", &ResourceInfo::environment),
  };
};
template <>
struct Describe<EnvelopeHeader> {
  static constexpr const char* name = "EnvelopeHeader";
  static constexpr auto fields = std::tuple{
      field<As::String>(1, "event_id", &EnvelopeHeader::event_id),
      field<As::String>(2, "api_key", &EnvelopeHeader::api_key),
      field<As::Message>(3, "sdk", &EnvelopeHeader::sdk),
      field<As::Fixed64>(4, "sent_at_unix_nano", &EnvelopeHeader::sent_at_unix_nano),
      field<As::Int32>(5, "session_status", &EnvelopeHeader::session_status),
      field<As::Int32>(6, "retention_class", &EnvelopeHeader::retention_class),
      field<As::Message>(7, "resource", &EnvelopeHeader::resource),
  };
};
template <>
struct Describe<EnvelopeItemHeader> {
  static constexpr const char* name = "EnvelopeItemHeader";
  static constexpr auto fields = std::tuple{
      field<As::String>(1, "type", &EnvelopeItemHeader::type),
      field<As::Int32>(2, "length", &EnvelopeItemHeader::length),
  };
};
template <>
struct Describe<InputRef> {
  static constexpr const char* name = "InputRef";
  static constexpr auto fields = std::tuple{
      field<As::String>(1, "key", &InputRef::key),
      field<As::String>(2, "content_hash", &InputRef::content_hash),
      field<As::String>(3, "blob_ref", &InputRef::blob_ref),
  };
};
template <>
struct Describe<ToolDefinition> {
  static constexpr const char* name = "ToolDefinition";
  static constexpr auto fields = std::tuple{
      field<As::String>(1, "name", &ToolDefinition::name),
      field<As::String>(2, "description", &ToolDefinition::description),
      field<As::Bytes>(3, "parameters_schema", &ToolDefinition::parameters_schema),
      field<As::String>(4, "version", &ToolDefinition::version),
      field<As::String>(5, "type", &ToolDefinition::type),
      field<As::String>(6, "hash", &ToolDefinition::hash),
  };
};
template <>
struct Describe<ToolDefinitionSet> {
  static constexpr const char* name = "ToolDefinitionSet";
  static constexpr auto fields = std::tuple{
      field<As::Message>(1, "tools", &ToolDefinitionSet::tools),
      field<As::String>(2, "set_hash", &ToolDefinitionSet::set_hash),
  };
};
template <>
struct Describe<StateSnapshot> {
  static constexpr const char* name = "StateSnapshot";
  static constexpr auto fields = std::tuple{
      field<As::Bytes>(1, "trace_id", &StateSnapshot::trace_id),
      field<As::Bytes>(2, "span_id", &StateSnapshot::span_id),
      field<As::Fixed64>(3, "timestamp_ns", &StateSnapshot::timestamp_ns),
      field<As::Enum>(4, "snapshot_type", &StateSnapshot::snapshot_type),
      field<As::Int32>(5, "turn_index", &StateSnapshot::turn_index),
      field<As::Message>(6, "attributes", &StateSnapshot::attributes),
      field<As::Bytes>(7, "conversation_state", &StateSnapshot::conversation_state),
      field<As::Message>(8, "input_refs", &StateSnapshot::input_refs),
      field<As::Message>(9, "tool_definitions", &StateSnapshot::tool_definitions),
  };
};
template <>
struct Describe<ClientReport> {
  static constexpr const char* name = "ClientReport";
  static constexpr auto fields = std::tuple{
      field<As::Fixed64>(1, "timestamp_ns", &ClientReport::timestamp_ns),
      field<As::StringInt32Map>(2, "discarded_events", &ClientReport::discarded_events),
      field<As::Int32>(3, "failed_sends", &ClientReport::failed_sends),
      field<As::Int32>(4, "queue_depth", &ClientReport::queue_depth),
      field<As::Uint64>(5, "uptime_ms", &ClientReport::uptime_ms),
  };
};
template <>
struct Describe<EnvelopeItem> {
  static constexpr const char* name = "EnvelopeItem";
  static constexpr auto fields = std::tuple{
      field<As::Message>(1, "header", &EnvelopeItem::header),
      alternative<Span>(2, "payload", &EnvelopeItem::payload),
      alternative<StateSnapshot>(3, "payload", &EnvelopeItem::payload),
      alternative<ClientReport>(4, "payload", &EnvelopeItem::payload),
  };
};
template <>
struct Describe<Envelope> {
  static constexpr const char* name = "Envelope";
  static constexpr auto fields = std::tuple{
      field<As::Message>(1, "header", &Envelope::header),
      field<As::Message>(2, "items", &Envelope::items),
  };
};

}  // namespace korvel::core::wire

namespace korvel::schema {

void encode_envelope_proto(const Envelope& envelope, std::vector<size_t>* sizes, core::ByteBuffer* out) {
  // The lengths are written over the previous call's, so the vector is not regrown.
  const size_t n = core::wire::Sizer(sizes).body(envelope);
  out->clear();
  char* start = out->grow(n);
  core::wire::Encoder enc(start, *sizes);
  enc.body(envelope);
  enc.check(reinterpret_cast<const uint8_t*>(start), n);
  out->commit(n);
}

template <class M>
std::string encode_message(const M& message) {
  return core::wire::encode_message(message);
}

template std::string encode_message(const AnyValue&);
template std::string encode_message(const KeyValue&);
template std::string encode_message(const Status&);
template std::string encode_message(const SpanEvent&);
template std::string encode_message(const SpanLink&);
template std::string encode_message(const CallSite&);
template std::string encode_message(const ConversationContext&);
template std::string encode_message(const CaptureIntegrity&);
template std::string encode_message(const CorrelationInfo&);
template std::string encode_message(const TransportTiming&);
template std::string encode_message(const HttpMeta&);
template std::string encode_message(const GrpcMeta&);
template std::string encode_message(const WebSocketMeta&);
template std::string encode_message(const McpMeta&);
template std::string encode_message(const SseMeta&);
template std::string encode_message(const A2aMeta&);
template std::string encode_message(const TransportAttributes&);
template std::string encode_message(const Span&);
template std::string encode_message(const SdkInfo&);
template std::string encode_message(const ResourceInfo&);
template std::string encode_message(const EnvelopeHeader&);
template std::string encode_message(const EnvelopeItemHeader&);
template std::string encode_message(const InputRef&);
template std::string encode_message(const ToolDefinition&);
template std::string encode_message(const ToolDefinitionSet&);
template std::string encode_message(const StateSnapshot&);
template std::string encode_message(const ClientReport&);
template std::string encode_message(const EnvelopeItem&);
template std::string encode_message(const Envelope&);

core::Result<Envelope> decode_envelope_proto(std::string_view data) {
  Envelope out;
  core::wire::Decoder d(data);
  if (!d.top(out)) return core::Error::decode(d.r.error());
  return out;
}

}  // namespace korvel::schema
