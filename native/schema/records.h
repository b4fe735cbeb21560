// The korvel.v1 messages as plain records, one member per field (proto/korvel/v1/ is the
// schema). Strings hold UTF-8 text, bytes fields hold raw bytes in std::string, message
// fields with explicit presence are std::optional, repeated fields are vectors, enums are
// their int32 numbers (see vocabulary.h), a oneof is a tagged choice that may be empty.
// Each record's field numbers, names and wire types are in schema/descriptions.h: a member
// added here is described there, which is all the codec and redaction need.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace korvel::schema {

// Declared ahead because AnyValue's kvlist_value holds KeyValue elements and KeyValue in turn
// holds an optional AnyValue. std::vector accepts the incomplete type in the member declaration,
// and both structs are complete before any inline function below uses them.
struct KeyValue;

// The schema's own AnyValue: bytes 5, array 6, kvlist 7 (OTLP numbers them differently).
struct AnyValue {
  // None means the value is present with no member set, which differs from KeyValue::value being
  // absent.
  enum class Kind : uint8_t {
    None = 0,
    String = 1,
    Bool = 2,
    Int = 3,
    Double = 4,
    Bytes = 5,
    Array = 6,
    KvList = 7
  };
  // Only the member that kind names carries meaning. The of_* factories leave every other member
  // at its default, and operator== ignores them, so code that sets a member by hand must also set
  // kind or the value compares as None.
  Kind kind = Kind::None;
  std::string string_value;  // String
  std::string bytes_value;   // Bytes
  bool bool_value = false;
  int64_t int_value = 0;
  double double_value = 0;
  // Elements are whole AnyValues, so arrays and kvlists nest to any depth, and copies and
  // comparisons recurse through them.
  std::vector<AnyValue> array_value;   // ArrayValue.values
  std::vector<KeyValue> kvlist_value;  // KeyValueList.values

  static AnyValue of_string(std::string s);
  static AnyValue of_bool(bool b);
  static AnyValue of_int(int64_t i);
  static AnyValue of_double(double d);
  static AnyValue of_bytes(std::string b);
  static AnyValue of_array(std::vector<AnyValue> a);
  static AnyValue of_kvlist(std::vector<KeyValue> kv);
  // Defined by hand below; a defaulted comparison would also compare the inactive members.
  bool operator==(const AnyValue&) const;
};

struct KeyValue {
  std::string key;
  std::optional<AnyValue> value;  // may be absent, or present with no member set
  // The defaulted comparison checks key, then value. An absent value equals only another absent
  // one, and two present values go through AnyValue::operator==.
  bool operator==(const KeyValue&) const = default;
};

// Each factory default-constructs a value, sets kind and moves its argument into the one matching
// member, so the result has exactly one meaningful member.
inline AnyValue AnyValue::of_string(std::string s) {
  AnyValue v;
  v.kind = Kind::String;
  v.string_value = std::move(s);
  return v;
}
inline AnyValue AnyValue::of_bool(bool b) {
  AnyValue v;
  v.kind = Kind::Bool;
  v.bool_value = b;
  return v;
}
inline AnyValue AnyValue::of_int(int64_t i) {
  AnyValue v;
  v.kind = Kind::Int;
  v.int_value = i;
  return v;
}
inline AnyValue AnyValue::of_double(double d) {
  AnyValue v;
  v.kind = Kind::Double;
  v.double_value = d;
  return v;
}
inline AnyValue AnyValue::of_bytes(std::string b) {
  AnyValue v;
  v.kind = Kind::Bytes;
  v.bytes_value = std::move(b);
  return v;
}
inline AnyValue AnyValue::of_array(std::vector<AnyValue> a) {
  AnyValue v;
  v.kind = Kind::Array;
  v.array_value = std::move(a);
  return v;
}
inline AnyValue AnyValue::of_kvlist(std::vector<KeyValue> kv) {
  AnyValue v;
  v.kind = Kind::KvList;
  v.kvlist_value = std::move(kv);
  return v;
}

// Compares the set member only.
inline bool AnyValue::operator==(const AnyValue& o) const {
  // Different kinds are never equal, not even Int 1 and Double 1.0, because the kind is checked
  // before any member.
  if (kind != o.kind) return false;
  switch (kind) {
    case Kind::None:
      return true;
    case Kind::String:
      return string_value == o.string_value;
    case Kind::Bool:
      return bool_value == o.bool_value;
    case Kind::Int:
      return int_value == o.int_value;
    case Kind::Double:
      // Plain double comparison: a Double holding NaN is not equal to itself, while 0.0 and -0.0
      // compare equal.
      return double_value == o.double_value;
    case Kind::Bytes:
      return bytes_value == o.bytes_value;
    case Kind::Array:
      // Element-wise vector comparison, which uses this operator for each element, or KeyValue's
      // defaulted comparison for each pair.
      return array_value == o.array_value;
    case Kind::KvList:
      return kvlist_value == o.kvlist_value;
  }
  // Reached only for a kind outside the declared enumerators, such as one cast to Kind from
  // another number.
  return false;
}

// ---- Span and its parts ----

struct Status {
  // StatusCode number; in vocabulary.cc 0 is STATUS_CODE_UNSET, 1 is STATUS_CODE_OK and 2 is
  // STATUS_CODE_ERROR.
  int32_t code = 0;  // StatusCode
  std::string message;
  bool operator==(const Status&) const = default;
};

struct SpanEvent {
  std::string name;
  // Nanoseconds since the Unix epoch, unsigned, so no time before the epoch can be held.
  uint64_t time_unix_nano = 0;
  std::vector<KeyValue> attributes;
  bool operator==(const SpanEvent&) const = default;
};

struct SpanLink {
  std::string trace_id;  // bytes
  std::string span_id;   // bytes
  std::vector<KeyValue> attributes;
  // LinkReason number; link_reason_value turns 2 into "handoff_from" and 0 into an empty string.
  int32_t reason = 0;  // LinkReason
  bool operator==(const SpanLink&) const = default;
};

struct CallSite {
  std::string file;
  int32_t line = 0;
  std::string function;
  std::string module;
  bool operator==(const CallSite&) const = default;
};

struct ConversationContext {
  std::string conversation_id;
  std::string session_id;
  int32_t turn_index = 0;
  bool operator==(const ConversationContext&) const = default;
};

// All flags default to false. A Span whose capture_integrity is present with every flag false is a
// different value from one where it is absent.
struct CaptureIntegrity {
  bool request_headers_captured = false;
  bool request_body_captured = false;
  bool response_headers_captured = false;
  bool response_body_captured = false;
  bool redacted = false;
  bool truncated = false;
  int32_t dropped_chunk_count = 0;
  std::vector<int32_t> limitation_codes;  // Limitation, field 9
  bool operator==(const CaptureIntegrity&) const = default;
};

struct CorrelationInfo {
  std::string operation_id;
  std::string request_id;
  std::string attempt_id;
  std::string active_span_id_at_capture;  // bytes
  float confidence = 0;
  int32_t parent_source = 0;  // ParentSource, field 7
  bool operator==(const CorrelationInfo&) const = default;
};

// ---- Transport ----

struct TransportTiming {
  // Milliseconds as floats. With no presence per member, a timing never measured reads as 0, and
  // the defaulted comparison compares the floats exactly.
  float tcp_connect_ms = 0;
  float tls_handshake_ms = 0;
  float ttfb_ms = 0;
  float transfer_ms = 0;
  float ttft_ms = 0;
  bool operator==(const TransportTiming&) const = default;
};

struct HttpMeta {
  std::string method;
  int32_t status_code = 0;
  std::string url;
  bool operator==(const HttpMeta&) const = default;
};

struct GrpcMeta {
  std::string service;
  std::string method;
  int32_t stream_id = 0;
  int32_t status_code = 0;
  std::string encoding;
  std::string decoded_payload;
  bool operator==(const GrpcMeta&) const = default;
};

struct WebSocketMeta {
  int32_t opcode = 0;
  std::string direction;  // text, not the Direction enum
  bool operator==(const WebSocketMeta&) const = default;
};

struct McpMeta {
  std::string rpc_method;
  std::string rpc_id;
  bool operator==(const McpMeta&) const = default;
};

struct SseMeta {
  std::string event_type;
  bool operator==(const SseMeta&) const = default;
};

struct A2aMeta {
  std::string task_id;
  std::string transport;
  bool operator==(const A2aMeta&) const = default;
};

struct TransportAttributes {
  std::string connection_id;
  int32_t protocol = 0;   // Protocol
  int32_t direction = 0;  // Direction
  // Optional, so an absent TransportTiming differs from one whose members are all 0.
  std::optional<TransportTiming> timing;
  // Byte sizes are int32_t, so the largest size these members can hold is 2147483647.
  int32_t request_size = 0;
  int32_t response_size = 0;
  // One optional per protocol rather than a variant, so a record can carry several of them at
  // once, and nothing here ties them to the protocol number.
  std::optional<HttpMeta> http;            // 10
  std::optional<GrpcMeta> grpc;            // 11
  std::optional<WebSocketMeta> websocket;  // 12
  std::optional<McpMeta> mcp;              // 13
  std::optional<SseMeta> sse;              // 14
  std::optional<A2aMeta> a2a;              // 15
  std::string request_blob_ref;            // 20
  std::string response_blob_ref;           // 21
  int32_t request_modality = 0;            // Modality, 22
  int32_t response_modality = 0;           // Modality, 23
  bool is_streaming = false;               // 24
  int32_t chunk_index = 0;                 // 25
  bool is_final_chunk = false;             // 26
  bool connection_reused = false;          // 27
  bool operator==(const TransportAttributes&) const = default;
};

// Scalar and string members left at 0 or empty cannot be told apart from unset fields. The
// std::optional members record whether their message was present even when every field inside it
// holds its default.
struct Span {
  std::string trace_id;                               // 1, bytes
  std::string span_id;                                // 2, bytes
  std::string parent_span_id;                         // 3, bytes
  std::string name;                                   // 4
  int32_t kind = 0;                                   // 5, SpanKind
  uint64_t start_time_unix_nano = 0;                  // 6, fixed64
  uint64_t end_time_unix_nano = 0;                    // 7, fixed64
  std::optional<Status> status;                       // 8
  std::vector<KeyValue> extra;                        // 9
  std::vector<SpanEvent> events;                      // 10
  std::vector<SpanLink> links;                        // 11
  int32_t dropped_extra_count = 0;                    // 12
  int32_t dropped_events_count = 0;                   // 13
  int32_t dropped_links_count = 0;                    // 14
  std::string input_data;                             // 15, bytes
  std::string output_data;                            // 16, bytes
  std::optional<TransportAttributes> transport;       // 17
  std::string error_type;                             // 18
  std::string server_address;                         // 19
  int32_t server_port = 0;                            // 20
  std::string workflow_name;                          // 21
  std::optional<CallSite> call_site;                  // 22
  std::optional<ConversationContext> conversation;    // 23
  // CaptureSource numbers; capture_source_value maps each to its korvel value, turning 2 into
  // "ssl".
  std::vector<int32_t> capture_sources;               // 24, CaptureSource, packed
  std::optional<CaptureIntegrity> capture_integrity;  // 25
  std::optional<CorrelationInfo> correlation;         // 26
  bool operator==(const Span&) const = default;
};

// ---- Envelope ----

struct SdkInfo {
  std::string name;
  std::string version;
  std::string python_version;
  std::string os;
  std::string arch;
  std::vector<std::string> adapters;
  std::vector<std::string> interceptors;
  std::string otel_semconv_version;
  std::string shell;
  bool operator==(const SdkInfo&) const = default;
};

struct ResourceInfo {
  std::string service_name;
  std::string release;
  std::string environment;
  bool operator==(const ResourceInfo&) const = default;
};

struct EnvelopeHeader {
  std::string event_id;
  std::string api_key;
  std::optional<SdkInfo> sdk;
  uint64_t sent_at_unix_nano = 0;  // fixed64
  int32_t session_status = 0;
  int32_t retention_class = 0;
  std::optional<ResourceInfo> resource;
  bool operator==(const EnvelopeHeader&) const = default;
};

struct EnvelopeItemHeader {
  std::string type;
  int32_t length = 0;
  bool operator==(const EnvelopeItemHeader&) const = default;
};

struct InputRef {
  std::string key;
  std::string content_hash;
  std::string blob_ref;
  bool operator==(const InputRef&) const = default;
};

struct ToolDefinition {
  std::string name;
  std::string description;
  std::string parameters_schema;  // bytes
  std::string version;
  std::string type;
  std::string hash;
  bool operator==(const ToolDefinition&) const = default;
};

struct ToolDefinitionSet {
  std::vector<ToolDefinition> tools;
  std::string set_hash;
  bool operator==(const ToolDefinitionSet&) const = default;
};

struct StateSnapshot {
  std::string trace_id;       // bytes
  std::string span_id;        // bytes
  uint64_t timestamp_ns = 0;  // fixed64
  int32_t snapshot_type = 0;  // SnapshotType
  int32_t turn_index = 0;
  std::vector<KeyValue> attributes;
  std::string conversation_state;  // bytes
  std::vector<InputRef> input_refs;
  std::optional<ToolDefinitionSet> tool_definitions;
  bool operator==(const StateSnapshot&) const = default;
};

struct ClientReport {
  uint64_t timestamp_ns = 0;                        // fixed64
  std::map<std::string, int32_t> discarded_events;  // a repeated key keeps its last value
  int32_t failed_sends = 0;
  int32_t queue_depth = 0;
  uint64_t uptime_ms = 0;
  bool operator==(const ClientReport&) const = default;
};

struct EnvelopeItem {
  std::optional<EnvelopeItemHeader> header;
  // oneof payload: empty, span (2), state_snapshot (3) or client_report (4).
  std::variant<std::monostate, Span, StateSnapshot, ClientReport> payload;
  // The defaulted comparison checks the header, then the payload: different alternatives are never
  // equal, and within one alternative that record's own operator== decides. The variant index is
  // the oneof field number minus one, so StateSnapshot at index 2 is field 3, and index 0 is an
  // unset payload.
  bool operator==(const EnvelopeItem&) const = default;
};

struct Envelope {
  std::optional<EnvelopeHeader> header;
  std::vector<EnvelopeItem> items;
  bool operator==(const Envelope&) const = default;
};

}  // namespace korvel::schema
