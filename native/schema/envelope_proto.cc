// Protocol-buffers encoding and decoding of the korvel.v1 records.
//
// Encoding runs in two passes over the same field order: Sizer computes every nested
// message's length once (recorded in pre-order), Encoder writes into the exactly sized
// buffer, taking the recorded lengths in the same order for the length prefixes.
#include <cstring>
#include <utility>

#include "schema/envelope_codec.h"

namespace korvel::schema {
namespace {

using wire::Reader;
using wire::WireType;
using wire::Writer;
namespace w = korvel::wire;

// ---------------------------------------------------------------------------------------
// Sizes

class Sizer {
 public:
  std::vector<size_t> sizes;  // nested message lengths, in pre-order

  template <class M>
  size_t nested(uint32_t f, const M& m) {
    size_t slot = sizes.size();
    sizes.push_back(0);
    size_t n = len(m);
    sizes[slot] = n;
    return w::size_message(f, n);
  }
  template <class M>
  size_t optional(uint32_t f, const std::optional<M>& m) {
    return m ? nested(f, *m) : 0;
  }
  template <class M>
  size_t repeated(uint32_t f, const std::vector<M>& v) {
    size_t n = 0;
    for (const M& m : v) n += nested(f, m);
    return n;
  }

  size_t len(const AnyValue& m) {
    switch (m.kind) {
      case AnyValue::Kind::None: return 0;
      case AnyValue::Kind::String: return w::size_bytes_always(1, m.string_value);
      case AnyValue::Kind::Bool: return w::key_size(2) + 1;
      case AnyValue::Kind::Int: return w::key_size(3) + w::varint_size(static_cast<uint64_t>(m.int_value));
      case AnyValue::Kind::Double: return w::key_size(4) + 8;
      case AnyValue::Kind::Bytes: return w::size_bytes_always(5, m.bytes_value);
      case AnyValue::Kind::Array: {
        size_t slot = sizes.size();
        sizes.push_back(0);
        size_t n = repeated(1, m.array_value);  // ArrayValue
        sizes[slot] = n;
        return w::size_message(6, n);
      }
      case AnyValue::Kind::KvList: {
        size_t slot = sizes.size();
        sizes.push_back(0);
        size_t n = repeated(1, m.kvlist_value);  // KeyValueList
        sizes[slot] = n;
        return w::size_message(7, n);
      }
    }
    return 0;
  }
  size_t len(const KeyValue& m) { return w::size_string(1, m.key) + optional(2, m.value); }
  size_t len(const Status& m) { return w::size_enum(1, m.code) + w::size_string(2, m.message); }
  size_t len(const SpanEvent& m) {
    return w::size_string(1, m.name) + w::size_fixed64(2, m.time_unix_nano) + repeated(3, m.attributes);
  }
  size_t len(const SpanLink& m) {
    return w::size_bytes(1, m.trace_id) + w::size_bytes(2, m.span_id) + repeated(3, m.attributes) +
           w::size_enum(4, m.reason);
  }
  size_t len(const CallSite& m) {
    return w::size_string(1, m.file) + w::size_int32(2, m.line) + w::size_string(3, m.function) +
           w::size_string(4, m.module);
  }
  size_t len(const ConversationContext& m) {
    return w::size_string(1, m.conversation_id) + w::size_string(2, m.session_id) + w::size_int32(3, m.turn_index);
  }
  size_t len(const CaptureIntegrity& m) {
    return w::size_bool(1, m.request_headers_captured) + w::size_bool(2, m.request_body_captured) +
           w::size_bool(3, m.response_headers_captured) + w::size_bool(4, m.response_body_captured) +
           w::size_bool(5, m.redacted) + w::size_bool(6, m.truncated) + w::size_int32(7, m.dropped_chunk_count) +
           w::size_packed_int32(9, m.limitation_codes);
  }
  size_t len(const CorrelationInfo& m) {
    return w::size_string(1, m.operation_id) + w::size_string(2, m.request_id) + w::size_string(3, m.attempt_id) +
           w::size_bytes(4, m.active_span_id_at_capture) + w::size_float(5, m.confidence) +
           w::size_enum(7, m.parent_source);
  }
  size_t len(const TransportTiming& m) {
    return w::size_float(1, m.tcp_connect_ms) + w::size_float(2, m.tls_handshake_ms) + w::size_float(3, m.ttfb_ms) +
           w::size_float(4, m.transfer_ms) + w::size_float(5, m.ttft_ms);
  }
  size_t len(const HttpMeta& m) {
    return w::size_string(1, m.method) + w::size_int32(2, m.status_code) + w::size_string(3, m.url);
  }
  size_t len(const GrpcMeta& m) {
    return w::size_string(1, m.service) + w::size_string(2, m.method) + w::size_int32(3, m.stream_id) +
           w::size_int32(4, m.status_code) + w::size_string(5, m.encoding) + w::size_string(6, m.decoded_payload);
  }
  size_t len(const WebSocketMeta& m) { return w::size_int32(1, m.opcode) + w::size_string(2, m.direction); }
  size_t len(const McpMeta& m) { return w::size_string(1, m.rpc_method) + w::size_string(2, m.rpc_id); }
  size_t len(const SseMeta& m) { return w::size_string(1, m.event_type); }
  size_t len(const A2aMeta& m) { return w::size_string(1, m.task_id) + w::size_string(2, m.transport); }
  size_t len(const TransportAttributes& m) {
    return w::size_string(1, m.connection_id) + w::size_enum(2, m.protocol) + w::size_enum(3, m.direction) +
           optional(4, m.timing) + w::size_int32(5, m.request_size) + w::size_int32(6, m.response_size) +
           optional(10, m.http) + optional(11, m.grpc) + optional(12, m.websocket) + optional(13, m.mcp) +
           optional(14, m.sse) + optional(15, m.a2a) + w::size_string(20, m.request_blob_ref) +
           w::size_string(21, m.response_blob_ref) + w::size_enum(22, m.request_modality) +
           w::size_enum(23, m.response_modality) + w::size_bool(24, m.is_streaming) +
           w::size_int32(25, m.chunk_index) + w::size_bool(26, m.is_final_chunk) +
           w::size_bool(27, m.connection_reused);
  }
  size_t len(const Span& m) {
    return w::size_bytes(1, m.trace_id) + w::size_bytes(2, m.span_id) + w::size_bytes(3, m.parent_span_id) +
           w::size_string(4, m.name) + w::size_enum(5, m.kind) + w::size_fixed64(6, m.start_time_unix_nano) +
           w::size_fixed64(7, m.end_time_unix_nano) + optional(8, m.status) + repeated(9, m.extra) +
           repeated(10, m.events) + repeated(11, m.links) + w::size_int32(12, m.dropped_extra_count) +
           w::size_int32(13, m.dropped_events_count) + w::size_int32(14, m.dropped_links_count) +
           w::size_bytes(15, m.input_data) + w::size_bytes(16, m.output_data) + optional(17, m.transport) +
           w::size_string(18, m.error_type) + w::size_string(19, m.server_address) +
           w::size_int32(20, m.server_port) + w::size_string(21, m.workflow_name) + optional(22, m.call_site) +
           optional(23, m.conversation) + w::size_packed_int32(24, m.capture_sources) +
           optional(25, m.capture_integrity) + optional(26, m.correlation);
  }
  size_t len(const SdkInfo& m) {
    return w::size_string(1, m.name) + w::size_string(2, m.version) + w::size_string(3, m.python_version) +
           w::size_string(4, m.os) + w::size_string(5, m.arch) + w::size_repeated_string(6, m.adapters) +
           w::size_repeated_string(7, m.interceptors) + w::size_string(8, m.otel_semconv_version) +
           w::size_string(9, m.shell);
  }
  size_t len(const ResourceInfo& m) {
    return w::size_string(1, m.service_name) + w::size_string(2, m.release) + w::size_string(3, m.environment);
  }
  size_t len(const EnvelopeHeader& m) {
    return w::size_string(1, m.event_id) + w::size_string(2, m.api_key) + optional(3, m.sdk) +
           w::size_fixed64(4, m.sent_at_unix_nano) + w::size_int32(5, m.session_status) +
           w::size_int32(6, m.retention_class) + optional(7, m.resource);
  }
  size_t len(const EnvelopeItemHeader& m) { return w::size_string(1, m.type) + w::size_int32(2, m.length); }
  size_t len(const InputRef& m) {
    return w::size_string(1, m.key) + w::size_string(2, m.content_hash) + w::size_string(3, m.blob_ref);
  }
  size_t len(const ToolDefinition& m) {
    return w::size_string(1, m.name) + w::size_string(2, m.description) + w::size_bytes(3, m.parameters_schema) +
           w::size_string(4, m.version) + w::size_string(5, m.type) + w::size_string(6, m.hash);
  }
  size_t len(const ToolDefinitionSet& m) { return repeated(1, m.tools) + w::size_string(2, m.set_hash); }
  size_t len(const StateSnapshot& m) {
    return w::size_bytes(1, m.trace_id) + w::size_bytes(2, m.span_id) + w::size_fixed64(3, m.timestamp_ns) +
           w::size_enum(4, m.snapshot_type) + w::size_int32(5, m.turn_index) + repeated(6, m.attributes) +
           w::size_bytes(7, m.conversation_state) + repeated(8, m.input_refs) + optional(9, m.tool_definitions);
  }
  static size_t entry_len(const std::string& k, int32_t v) { return w::size_string(1, k) + w::size_int32(2, v); }
  size_t len(const ClientReport& m) {
    size_t n = w::size_fixed64(1, m.timestamp_ns);
    for (const auto& [k, v] : m.discarded_events) n += w::size_message(2, entry_len(k, v));
    return n + w::size_int32(3, m.failed_sends) + w::size_int32(4, m.queue_depth) + w::size_uint64(5, m.uptime_ms);
  }
  size_t len(const EnvelopeItem& m) {
    size_t n = optional(1, m.header);
    if (const Span* s = std::get_if<Span>(&m.payload)) n += nested(2, *s);
    if (const StateSnapshot* s = std::get_if<StateSnapshot>(&m.payload)) n += nested(3, *s);
    if (const ClientReport* c = std::get_if<ClientReport>(&m.payload)) n += nested(4, *c);
    return n;
  }
  size_t len(const Envelope& m) { return optional(1, m.header) + repeated(2, m.items); }
};

// ---------------------------------------------------------------------------------------
// Writing

class Encoder {
 public:
  Encoder(char* out, const std::vector<size_t>& sizes) : w_(out), sizes_(sizes) {}

  template <class M>
  void nested(uint32_t f, const M& m) {
    w_.message_header(f, sizes_[next_++]);
    put(m);
  }
  template <class M>
  void optional(uint32_t f, const std::optional<M>& m) {
    if (m) nested(f, *m);
  }
  template <class M>
  void repeated(uint32_t f, const std::vector<M>& v) {
    for (const M& m : v) nested(f, m);
  }

  void put(const AnyValue& m) {
    switch (m.kind) {
      case AnyValue::Kind::None: break;
      case AnyValue::Kind::String: w_.bytes_always(1, m.string_value); break;
      case AnyValue::Kind::Bool: w_.varint_always(2, m.bool_value ? 1 : 0); break;
      case AnyValue::Kind::Int: w_.varint_always(3, static_cast<uint64_t>(m.int_value)); break;
      case AnyValue::Kind::Double: w_.fixed64_always(4, std::bit_cast<uint64_t>(m.double_value)); break;
      case AnyValue::Kind::Bytes: w_.bytes_always(5, m.bytes_value); break;
      case AnyValue::Kind::Array:
        w_.message_header(6, sizes_[next_++]);
        repeated(1, m.array_value);
        break;
      case AnyValue::Kind::KvList:
        w_.message_header(7, sizes_[next_++]);
        repeated(1, m.kvlist_value);
        break;
    }
  }
  void put(const KeyValue& m) {
    w_.string_field(1, m.key);
    optional(2, m.value);
  }
  void put(const Status& m) {
    w_.enum_field(1, m.code);
    w_.string_field(2, m.message);
  }
  void put(const SpanEvent& m) {
    w_.string_field(1, m.name);
    w_.fixed64_field(2, m.time_unix_nano);
    repeated(3, m.attributes);
  }
  void put(const SpanLink& m) {
    w_.bytes_field(1, m.trace_id);
    w_.bytes_field(2, m.span_id);
    repeated(3, m.attributes);
    w_.enum_field(4, m.reason);
  }
  void put(const CallSite& m) {
    w_.string_field(1, m.file);
    w_.int32_field(2, m.line);
    w_.string_field(3, m.function);
    w_.string_field(4, m.module);
  }
  void put(const ConversationContext& m) {
    w_.string_field(1, m.conversation_id);
    w_.string_field(2, m.session_id);
    w_.int32_field(3, m.turn_index);
  }
  void put(const CaptureIntegrity& m) {
    w_.bool_field(1, m.request_headers_captured);
    w_.bool_field(2, m.request_body_captured);
    w_.bool_field(3, m.response_headers_captured);
    w_.bool_field(4, m.response_body_captured);
    w_.bool_field(5, m.redacted);
    w_.bool_field(6, m.truncated);
    w_.int32_field(7, m.dropped_chunk_count);
    w_.packed_int32(9, m.limitation_codes);
  }
  void put(const CorrelationInfo& m) {
    w_.string_field(1, m.operation_id);
    w_.string_field(2, m.request_id);
    w_.string_field(3, m.attempt_id);
    w_.bytes_field(4, m.active_span_id_at_capture);
    w_.float_field(5, m.confidence);
    w_.enum_field(7, m.parent_source);
  }
  void put(const TransportTiming& m) {
    w_.float_field(1, m.tcp_connect_ms);
    w_.float_field(2, m.tls_handshake_ms);
    w_.float_field(3, m.ttfb_ms);
    w_.float_field(4, m.transfer_ms);
    w_.float_field(5, m.ttft_ms);
  }
  void put(const HttpMeta& m) {
    w_.string_field(1, m.method);
    w_.int32_field(2, m.status_code);
    w_.string_field(3, m.url);
  }
  void put(const GrpcMeta& m) {
    w_.string_field(1, m.service);
    w_.string_field(2, m.method);
    w_.int32_field(3, m.stream_id);
    w_.int32_field(4, m.status_code);
    w_.string_field(5, m.encoding);
    w_.string_field(6, m.decoded_payload);
  }
  void put(const WebSocketMeta& m) {
    w_.int32_field(1, m.opcode);
    w_.string_field(2, m.direction);
  }
  void put(const McpMeta& m) {
    w_.string_field(1, m.rpc_method);
    w_.string_field(2, m.rpc_id);
  }
  void put(const SseMeta& m) { w_.string_field(1, m.event_type); }
  void put(const A2aMeta& m) {
    w_.string_field(1, m.task_id);
    w_.string_field(2, m.transport);
  }
  void put(const TransportAttributes& m) {
    w_.string_field(1, m.connection_id);
    w_.enum_field(2, m.protocol);
    w_.enum_field(3, m.direction);
    optional(4, m.timing);
    w_.int32_field(5, m.request_size);
    w_.int32_field(6, m.response_size);
    optional(10, m.http);
    optional(11, m.grpc);
    optional(12, m.websocket);
    optional(13, m.mcp);
    optional(14, m.sse);
    optional(15, m.a2a);
    w_.string_field(20, m.request_blob_ref);
    w_.string_field(21, m.response_blob_ref);
    w_.enum_field(22, m.request_modality);
    w_.enum_field(23, m.response_modality);
    w_.bool_field(24, m.is_streaming);
    w_.int32_field(25, m.chunk_index);
    w_.bool_field(26, m.is_final_chunk);
    w_.bool_field(27, m.connection_reused);
  }
  void put(const Span& m) {
    w_.bytes_field(1, m.trace_id);
    w_.bytes_field(2, m.span_id);
    w_.bytes_field(3, m.parent_span_id);
    w_.string_field(4, m.name);
    w_.enum_field(5, m.kind);
    w_.fixed64_field(6, m.start_time_unix_nano);
    w_.fixed64_field(7, m.end_time_unix_nano);
    optional(8, m.status);
    repeated(9, m.extra);
    repeated(10, m.events);
    repeated(11, m.links);
    w_.int32_field(12, m.dropped_extra_count);
    w_.int32_field(13, m.dropped_events_count);
    w_.int32_field(14, m.dropped_links_count);
    w_.bytes_field(15, m.input_data);
    w_.bytes_field(16, m.output_data);
    optional(17, m.transport);
    w_.string_field(18, m.error_type);
    w_.string_field(19, m.server_address);
    w_.int32_field(20, m.server_port);
    w_.string_field(21, m.workflow_name);
    optional(22, m.call_site);
    optional(23, m.conversation);
    w_.packed_int32(24, m.capture_sources);
    optional(25, m.capture_integrity);
    optional(26, m.correlation);
  }
  void put(const SdkInfo& m) {
    w_.string_field(1, m.name);
    w_.string_field(2, m.version);
    w_.string_field(3, m.python_version);
    w_.string_field(4, m.os);
    w_.string_field(5, m.arch);
    w_.repeated_string(6, m.adapters);
    w_.repeated_string(7, m.interceptors);
    w_.string_field(8, m.otel_semconv_version);
    w_.string_field(9, m.shell);
  }
  void put(const ResourceInfo& m) {
    w_.string_field(1, m.service_name);
    w_.string_field(2, m.release);
    w_.string_field(3, m.environment);
  }
  void put(const EnvelopeHeader& m) {
    w_.string_field(1, m.event_id);
    w_.string_field(2, m.api_key);
    optional(3, m.sdk);
    w_.fixed64_field(4, m.sent_at_unix_nano);
    w_.int32_field(5, m.session_status);
    w_.int32_field(6, m.retention_class);
    optional(7, m.resource);
  }
  void put(const EnvelopeItemHeader& m) {
    w_.string_field(1, m.type);
    w_.int32_field(2, m.length);
  }
  void put(const InputRef& m) {
    w_.string_field(1, m.key);
    w_.string_field(2, m.content_hash);
    w_.string_field(3, m.blob_ref);
  }
  void put(const ToolDefinition& m) {
    w_.string_field(1, m.name);
    w_.string_field(2, m.description);
    w_.bytes_field(3, m.parameters_schema);
    w_.string_field(4, m.version);
    w_.string_field(5, m.type);
    w_.string_field(6, m.hash);
  }
  void put(const ToolDefinitionSet& m) {
    repeated(1, m.tools);
    w_.string_field(2, m.set_hash);
  }
  void put(const StateSnapshot& m) {
    w_.bytes_field(1, m.trace_id);
    w_.bytes_field(2, m.span_id);
    w_.fixed64_field(3, m.timestamp_ns);
    w_.enum_field(4, m.snapshot_type);
    w_.int32_field(5, m.turn_index);
    repeated(6, m.attributes);
    w_.bytes_field(7, m.conversation_state);
    repeated(8, m.input_refs);
    optional(9, m.tool_definitions);
  }
  void put(const ClientReport& m) {
    w_.fixed64_field(1, m.timestamp_ns);
    for (const auto& [k, v] : m.discarded_events) {
      w_.message_header(2, Sizer::entry_len(k, v));
      w_.string_field(1, k);
      w_.int32_field(2, v);
    }
    w_.int32_field(3, m.failed_sends);
    w_.int32_field(4, m.queue_depth);
    w_.uint64_field(5, m.uptime_ms);
  }
  void put(const EnvelopeItem& m) {
    optional(1, m.header);
    if (const Span* s = std::get_if<Span>(&m.payload)) nested(2, *s);
    if (const StateSnapshot* s = std::get_if<StateSnapshot>(&m.payload)) nested(3, *s);
    if (const ClientReport* c = std::get_if<ClientReport>(&m.payload)) nested(4, *c);
  }
  void put(const Envelope& m) {
    optional(1, m.header);
    repeated(2, m.items);
  }

  char* end() const { return reinterpret_cast<char*>(w_.pos()); }

 private:
  Writer w_;
  const std::vector<size_t>& sizes_;
  size_t next_ = 0;
};

// ---------------------------------------------------------------------------------------
// Reading. Each `field` overload merges one field into its record; unknown fields are
// skipped. A failing field adds its (message, field) to the error path.

class Decoder {
 public:
  explicit Decoder(std::string_view data) : r(data) {}
  Reader r;

  template <class M>
  bool nested(WireType wt, int depth, M& m) {
    return r.message(wt, depth, [&](uint32_t f, WireType fwt, int d) { return field(m, f, fwt, d); });
  }
  template <class M>
  bool optional(WireType wt, int depth, std::optional<M>& m) {
    if (!m) m.emplace();
    return nested(wt, depth, *m);
  }
  template <class M>
  bool repeated(WireType wt, int depth, std::vector<M>& v) {
    // The wire type is checked before an element is added, like the reference runtime.
    if (!r.expect(wt, WireType::LengthDelimited)) return false;
    v.emplace_back();
    return nested(wt, depth, v.back());
  }

  bool field(AnyValue& m, uint32_t f, WireType wt, int depth) {
    using K = AnyValue::Kind;
    auto become = [&](K k) {
      if (m.kind == k) return;
      // Switching members drops what the previous member held.
      m = AnyValue();
      m.kind = k;
    };
    switch (f) {
      case 1: {
        std::string s;
        if (!r.string(wt, &s)) return r.at("AnyValue", "value");
        become(K::String);
        m.string_value = std::move(s);
        return true;
      }
      case 2: {
        bool b;
        if (!r.boolean(wt, &b)) return r.at("AnyValue", "value");
        become(K::Bool);
        m.bool_value = b;
        return true;
      }
      case 3: {
        int64_t i;
        if (!r.int64(wt, &i)) return r.at("AnyValue", "value");
        become(K::Int);
        m.int_value = i;
        return true;
      }
      case 4: {
        double d;
        if (!r.dbl(wt, &d)) return r.at("AnyValue", "value");
        become(K::Double);
        m.double_value = d;
        return true;
      }
      case 5: {
        std::string s;
        if (!r.bytes(wt, &s)) return r.at("AnyValue", "value");
        become(K::Bytes);
        m.bytes_value = std::move(s);
        return true;
      }
      case 6:
        if (m.kind != K::Array) {
          // A fresh member only once the wire type is known to be right.
          if (!r.expect(wt, WireType::LengthDelimited)) return r.at("AnyValue", "value");
          become(K::Array);
        }
        return r.message(wt, depth, [&](uint32_t f2, WireType wt2, int d2) {
                 if (f2 == 1) return repeated(wt2, d2, m.array_value) || r.at("ArrayValue", "values");
                 return r.skip(f2, wt2, d2);
               }) ||
               r.at("AnyValue", "value");
      case 7:
        if (m.kind != K::KvList) {
          if (!r.expect(wt, WireType::LengthDelimited)) return r.at("AnyValue", "value");
          become(K::KvList);
        }
        return r.message(wt, depth, [&](uint32_t f2, WireType wt2, int d2) {
                 if (f2 == 1) return repeated(wt2, d2, m.kvlist_value) || r.at("KeyValueList", "values");
                 return r.skip(f2, wt2, d2);
               }) ||
               r.at("AnyValue", "value");
      default: return r.skip(f, wt, depth);
    }
  }
  bool field(KeyValue& m, uint32_t f, WireType wt, int depth) {
    switch (f) {
      case 1: return r.string(wt, &m.key) || r.at("KeyValue", "key");
      case 2: return optional(wt, depth, m.value) || r.at("KeyValue", "value");
      default: return r.skip(f, wt, depth);
    }
  }
  bool field(Status& m, uint32_t f, WireType wt, int depth) {
    switch (f) {
      case 1: return r.enumeration(wt, &m.code) || r.at("Status", "code");
      case 2: return r.string(wt, &m.message) || r.at("Status", "message");
      default: return r.skip(f, wt, depth);
    }
  }
  bool field(SpanEvent& m, uint32_t f, WireType wt, int depth) {
    switch (f) {
      case 1: return r.string(wt, &m.name) || r.at("SpanEvent", "name");
      case 2: return r.fixed64(wt, &m.time_unix_nano) || r.at("SpanEvent", "time_unix_nano");
      case 3: return repeated(wt, depth, m.attributes) || r.at("SpanEvent", "attributes");
      default: return r.skip(f, wt, depth);
    }
  }
  bool field(SpanLink& m, uint32_t f, WireType wt, int depth) {
    switch (f) {
      case 1: return r.bytes(wt, &m.trace_id) || r.at("SpanLink", "trace_id");
      case 2: return r.bytes(wt, &m.span_id) || r.at("SpanLink", "span_id");
      case 3: return repeated(wt, depth, m.attributes) || r.at("SpanLink", "attributes");
      case 4: return r.enumeration(wt, &m.reason) || r.at("SpanLink", "reason");
      default: return r.skip(f, wt, depth);
    }
  }
  bool field(CallSite& m, uint32_t f, WireType wt, int depth) {
    switch (f) {
      case 1: return r.string(wt, &m.file) || r.at("CallSite", "file");
      case 2: return r.int32(wt, &m.line) || r.at("CallSite", "line");
      case 3: return r.string(wt, &m.function) || r.at("CallSite", "function");
      case 4: return r.string(wt, &m.module) || r.at("CallSite", "module");
      default: return r.skip(f, wt, depth);
    }
  }
  bool field(ConversationContext& m, uint32_t f, WireType wt, int depth) {
    switch (f) {
      case 1: return r.string(wt, &m.conversation_id) || r.at("ConversationContext", "conversation_id");
      case 2: return r.string(wt, &m.session_id) || r.at("ConversationContext", "session_id");
      case 3: return r.int32(wt, &m.turn_index) || r.at("ConversationContext", "turn_index");
      default: return r.skip(f, wt, depth);
    }
  }
  bool field(CaptureIntegrity& m, uint32_t f, WireType wt, int depth) {
    const char* M = "CaptureIntegrity";
    switch (f) {
      case 1: return r.boolean(wt, &m.request_headers_captured) || r.at(M, "request_headers_captured");
      case 2: return r.boolean(wt, &m.request_body_captured) || r.at(M, "request_body_captured");
      case 3: return r.boolean(wt, &m.response_headers_captured) || r.at(M, "response_headers_captured");
      case 4: return r.boolean(wt, &m.response_body_captured) || r.at(M, "response_body_captured");
      case 5: return r.boolean(wt, &m.redacted) || r.at(M, "redacted");
      case 6: return r.boolean(wt, &m.truncated) || r.at(M, "truncated");
      case 7: return r.int32(wt, &m.dropped_chunk_count) || r.at(M, "dropped_chunk_count");
      case 9: return r.repeated_int32(wt, &m.limitation_codes) || r.at(M, "limitation_codes");
      default: return r.skip(f, wt, depth);
    }
  }
  bool field(CorrelationInfo& m, uint32_t f, WireType wt, int depth) {
    const char* M = "CorrelationInfo";
    switch (f) {
      case 1: return r.string(wt, &m.operation_id) || r.at(M, "operation_id");
      case 2: return r.string(wt, &m.request_id) || r.at(M, "request_id");
      case 3: return r.string(wt, &m.attempt_id) || r.at(M, "attempt_id");
      case 4: return r.bytes(wt, &m.active_span_id_at_capture) || r.at(M, "active_span_id_at_capture");
      case 5: return r.flt(wt, &m.confidence) || r.at(M, "confidence");
      case 7: return r.enumeration(wt, &m.parent_source) || r.at(M, "parent_source");
      default: return r.skip(f, wt, depth);
    }
  }
  bool field(TransportTiming& m, uint32_t f, WireType wt, int depth) {
    const char* M = "TransportTiming";
    switch (f) {
      case 1: return r.flt(wt, &m.tcp_connect_ms) || r.at(M, "tcp_connect_ms");
      case 2: return r.flt(wt, &m.tls_handshake_ms) || r.at(M, "tls_handshake_ms");
      case 3: return r.flt(wt, &m.ttfb_ms) || r.at(M, "ttfb_ms");
      case 4: return r.flt(wt, &m.transfer_ms) || r.at(M, "transfer_ms");
      case 5: return r.flt(wt, &m.ttft_ms) || r.at(M, "ttft_ms");
      default: return r.skip(f, wt, depth);
    }
  }
  bool field(HttpMeta& m, uint32_t f, WireType wt, int depth) {
    switch (f) {
      case 1: return r.string(wt, &m.method) || r.at("HttpMeta", "method");
      case 2: return r.int32(wt, &m.status_code) || r.at("HttpMeta", "status_code");
      case 3: return r.string(wt, &m.url) || r.at("HttpMeta", "url");
      default: return r.skip(f, wt, depth);
    }
  }
  bool field(GrpcMeta& m, uint32_t f, WireType wt, int depth) {
    switch (f) {
      case 1: return r.string(wt, &m.service) || r.at("GrpcMeta", "service");
      case 2: return r.string(wt, &m.method) || r.at("GrpcMeta", "method");
      case 3: return r.int32(wt, &m.stream_id) || r.at("GrpcMeta", "stream_id");
      case 4: return r.int32(wt, &m.status_code) || r.at("GrpcMeta", "status_code");
      case 5: return r.string(wt, &m.encoding) || r.at("GrpcMeta", "encoding");
      case 6: return r.string(wt, &m.decoded_payload) || r.at("GrpcMeta", "decoded_payload");
      default: return r.skip(f, wt, depth);
    }
  }
  bool field(WebSocketMeta& m, uint32_t f, WireType wt, int depth) {
    switch (f) {
      case 1: return r.int32(wt, &m.opcode) || r.at("WebSocketMeta", "opcode");
      case 2: return r.string(wt, &m.direction) || r.at("WebSocketMeta", "direction");
      default: return r.skip(f, wt, depth);
    }
  }
  bool field(McpMeta& m, uint32_t f, WireType wt, int depth) {
    switch (f) {
      case 1: return r.string(wt, &m.rpc_method) || r.at("McpMeta", "rpc_method");
      case 2: return r.string(wt, &m.rpc_id) || r.at("McpMeta", "rpc_id");
      default: return r.skip(f, wt, depth);
    }
  }
  bool field(SseMeta& m, uint32_t f, WireType wt, int depth) {
    if (f == 1) return r.string(wt, &m.event_type) || r.at("SseMeta", "event_type");
    return r.skip(f, wt, depth);
  }
  bool field(A2aMeta& m, uint32_t f, WireType wt, int depth) {
    switch (f) {
      case 1: return r.string(wt, &m.task_id) || r.at("A2aMeta", "task_id");
      case 2: return r.string(wt, &m.transport) || r.at("A2aMeta", "transport");
      default: return r.skip(f, wt, depth);
    }
  }
  bool field(TransportAttributes& m, uint32_t f, WireType wt, int depth) {
    const char* M = "TransportAttributes";
    switch (f) {
      case 1: return r.string(wt, &m.connection_id) || r.at(M, "connection_id");
      case 2: return r.enumeration(wt, &m.protocol) || r.at(M, "protocol");
      case 3: return r.enumeration(wt, &m.direction) || r.at(M, "direction");
      case 4: return optional(wt, depth, m.timing) || r.at(M, "timing");
      case 5: return r.int32(wt, &m.request_size) || r.at(M, "request_size");
      case 6: return r.int32(wt, &m.response_size) || r.at(M, "response_size");
      case 10: return optional(wt, depth, m.http) || r.at(M, "http");
      case 11: return optional(wt, depth, m.grpc) || r.at(M, "grpc");
      case 12: return optional(wt, depth, m.websocket) || r.at(M, "websocket");
      case 13: return optional(wt, depth, m.mcp) || r.at(M, "mcp");
      case 14: return optional(wt, depth, m.sse) || r.at(M, "sse");
      case 15: return optional(wt, depth, m.a2a) || r.at(M, "a2a");
      case 20: return r.string(wt, &m.request_blob_ref) || r.at(M, "request_blob_ref");
      case 21: return r.string(wt, &m.response_blob_ref) || r.at(M, "response_blob_ref");
      case 22: return r.enumeration(wt, &m.request_modality) || r.at(M, "request_modality");
      case 23: return r.enumeration(wt, &m.response_modality) || r.at(M, "response_modality");
      case 24: return r.boolean(wt, &m.is_streaming) || r.at(M, "is_streaming");
      case 25: return r.int32(wt, &m.chunk_index) || r.at(M, "chunk_index");
      case 26: return r.boolean(wt, &m.is_final_chunk) || r.at(M, "is_final_chunk");
      case 27: return r.boolean(wt, &m.connection_reused) || r.at(M, "connection_reused");
      default: return r.skip(f, wt, depth);
    }
  }
  bool field(Span& m, uint32_t f, WireType wt, int depth) {
    const char* M = "Span";
    switch (f) {
      case 1: return r.bytes(wt, &m.trace_id) || r.at(M, "trace_id");
      case 2: return r.bytes(wt, &m.span_id) || r.at(M, "span_id");
      case 3: return r.bytes(wt, &m.parent_span_id) || r.at(M, "parent_span_id");
      case 4: return r.string(wt, &m.name) || r.at(M, "name");
      case 5: return r.enumeration(wt, &m.kind) || r.at(M, "kind");
      case 6: return r.fixed64(wt, &m.start_time_unix_nano) || r.at(M, "start_time_unix_nano");
      case 7: return r.fixed64(wt, &m.end_time_unix_nano) || r.at(M, "end_time_unix_nano");
      case 8: return optional(wt, depth, m.status) || r.at(M, "status");
      case 9: return repeated(wt, depth, m.extra) || r.at(M, "extra");
      case 10: return repeated(wt, depth, m.events) || r.at(M, "events");
      case 11: return repeated(wt, depth, m.links) || r.at(M, "links");
      case 12: return r.int32(wt, &m.dropped_extra_count) || r.at(M, "dropped_extra_count");
      case 13: return r.int32(wt, &m.dropped_events_count) || r.at(M, "dropped_events_count");
      case 14: return r.int32(wt, &m.dropped_links_count) || r.at(M, "dropped_links_count");
      case 15: return r.bytes(wt, &m.input_data) || r.at(M, "input_data");
      case 16: return r.bytes(wt, &m.output_data) || r.at(M, "output_data");
      case 17: return optional(wt, depth, m.transport) || r.at(M, "transport");
      case 18: return r.string(wt, &m.error_type) || r.at(M, "error_type");
      case 19: return r.string(wt, &m.server_address) || r.at(M, "server_address");
      case 20: return r.int32(wt, &m.server_port) || r.at(M, "server_port");
      case 21: return r.string(wt, &m.workflow_name) || r.at(M, "workflow_name");
      case 22: return optional(wt, depth, m.call_site) || r.at(M, "call_site");
      case 23: return optional(wt, depth, m.conversation) || r.at(M, "conversation");
      case 24: return r.repeated_int32(wt, &m.capture_sources) || r.at(M, "capture_sources");
      case 25: return optional(wt, depth, m.capture_integrity) || r.at(M, "capture_integrity");
      case 26: return optional(wt, depth, m.correlation) || r.at(M, "correlation");
      default: return r.skip(f, wt, depth);
    }
  }
  bool field(SdkInfo& m, uint32_t f, WireType wt, int depth) {
    const char* M = "SdkInfo";
    switch (f) {
      case 1: return r.string(wt, &m.name) || r.at(M, "name");
      case 2: return r.string(wt, &m.version) || r.at(M, "version");
      case 3: return r.string(wt, &m.python_version) || r.at(M, "python_version");
      case 4: return r.string(wt, &m.os) || r.at(M, "os");
      case 5: return r.string(wt, &m.arch) || r.at(M, "arch");
      case 6: return r.string_append(wt, &m.adapters) || r.at(M, "adapters");
      case 7: return r.string_append(wt, &m.interceptors) || r.at(M, "interceptors");
      case 8: return r.string(wt, &m.otel_semconv_version) || r.at(M, "otel_semconv_version");
      case 9: return r.string(wt, &m.shell) || r.at(M, "shell");
      default: return r.skip(f, wt, depth);
    }
  }
  bool field(ResourceInfo& m, uint32_t f, WireType wt, int depth) {
    switch (f) {
      case 1: return r.string(wt, &m.service_name) || r.at("ResourceInfo", "service_name");
      case 2: return r.string(wt, &m.release) || r.at("ResourceInfo", "release");
      case 3: return r.string(wt, &m.environment) || r.at("ResourceInfo", "environment");
      default: return r.skip(f, wt, depth);
    }
  }
  bool field(EnvelopeHeader& m, uint32_t f, WireType wt, int depth) {
    const char* M = "EnvelopeHeader";
    switch (f) {
      case 1: return r.string(wt, &m.event_id) || r.at(M, "event_id");
      case 2: return r.string(wt, &m.api_key) || r.at(M, "api_key");
      case 3: return optional(wt, depth, m.sdk) || r.at(M, "sdk");
      case 4: return r.fixed64(wt, &m.sent_at_unix_nano) || r.at(M, "sent_at_unix_nano");
      case 5: return r.int32(wt, &m.session_status) || r.at(M, "session_status");
      case 6: return r.int32(wt, &m.retention_class) || r.at(M, "retention_class");
      case 7: return optional(wt, depth, m.resource) || r.at(M, "resource");
      default: return r.skip(f, wt, depth);
    }
  }
  bool field(EnvelopeItemHeader& m, uint32_t f, WireType wt, int depth) {
    switch (f) {
      case 1: return r.string(wt, &m.type) || r.at("EnvelopeItemHeader", "type");
      case 2: return r.int32(wt, &m.length) || r.at("EnvelopeItemHeader", "length");
      default: return r.skip(f, wt, depth);
    }
  }
  bool field(InputRef& m, uint32_t f, WireType wt, int depth) {
    switch (f) {
      case 1: return r.string(wt, &m.key) || r.at("InputRef", "key");
      case 2: return r.string(wt, &m.content_hash) || r.at("InputRef", "content_hash");
      case 3: return r.string(wt, &m.blob_ref) || r.at("InputRef", "blob_ref");
      default: return r.skip(f, wt, depth);
    }
  }
  bool field(ToolDefinition& m, uint32_t f, WireType wt, int depth) {
    const char* M = "ToolDefinition";
    switch (f) {
      case 1: return r.string(wt, &m.name) || r.at(M, "name");
      case 2: return r.string(wt, &m.description) || r.at(M, "description");
      case 3: return r.bytes(wt, &m.parameters_schema) || r.at(M, "parameters_schema");
      case 4: return r.string(wt, &m.version) || r.at(M, "version");
      case 5: return r.string(wt, &m.type) || r.at(M, "type");
      case 6: return r.string(wt, &m.hash) || r.at(M, "hash");
      default: return r.skip(f, wt, depth);
    }
  }
  bool field(ToolDefinitionSet& m, uint32_t f, WireType wt, int depth) {
    switch (f) {
      case 1: return repeated(wt, depth, m.tools) || r.at("ToolDefinitionSet", "tools");
      case 2: return r.string(wt, &m.set_hash) || r.at("ToolDefinitionSet", "set_hash");
      default: return r.skip(f, wt, depth);
    }
  }
  bool field(StateSnapshot& m, uint32_t f, WireType wt, int depth) {
    const char* M = "StateSnapshot";
    switch (f) {
      case 1: return r.bytes(wt, &m.trace_id) || r.at(M, "trace_id");
      case 2: return r.bytes(wt, &m.span_id) || r.at(M, "span_id");
      case 3: return r.fixed64(wt, &m.timestamp_ns) || r.at(M, "timestamp_ns");
      case 4: return r.enumeration(wt, &m.snapshot_type) || r.at(M, "snapshot_type");
      case 5: return r.int32(wt, &m.turn_index) || r.at(M, "turn_index");
      case 6: return repeated(wt, depth, m.attributes) || r.at(M, "attributes");
      case 7: return r.bytes(wt, &m.conversation_state) || r.at(M, "conversation_state");
      case 8: return repeated(wt, depth, m.input_refs) || r.at(M, "input_refs");
      case 9: return optional(wt, depth, m.tool_definitions) || r.at(M, "tool_definitions");
      default: return r.skip(f, wt, depth);
    }
  }
  bool field(ClientReport& m, uint32_t f, WireType wt, int depth) {
    const char* M = "ClientReport";
    switch (f) {
      case 1: return r.fixed64(wt, &m.timestamp_ns) || r.at(M, "timestamp_ns");
      case 2: {
        // A map entry: key 1, value 2; a repeated key keeps its last value.
        std::string key;
        int32_t value = 0;
        bool ok = r.message(wt, depth, [&](uint32_t f2, WireType wt2, int d2) {
          if (f2 == 1) return r.string(wt2, &key);
          if (f2 == 2) return r.int32(wt2, &value);
          return r.skip(f2, wt2, d2);
        });
        if (!ok) return r.at(M, "discarded_events");
        m.discarded_events[std::move(key)] = value;
        return true;
      }
      case 3: return r.int32(wt, &m.failed_sends) || r.at(M, "failed_sends");
      case 4: return r.int32(wt, &m.queue_depth) || r.at(M, "queue_depth");
      case 5: return r.uint64(wt, &m.uptime_ms) || r.at(M, "uptime_ms");
      default: return r.skip(f, wt, depth);
    }
  }
  template <class P>
  bool payload(EnvelopeItem& m, WireType wt, int depth) {
    if (P* existing = std::get_if<P>(&m.payload)) return nested(wt, depth, *existing);
    if (!r.expect(wt, WireType::LengthDelimited)) return false;
    m.payload.template emplace<P>();
    return nested(wt, depth, std::get<P>(m.payload));
  }
  bool field(EnvelopeItem& m, uint32_t f, WireType wt, int depth) {
    switch (f) {
      case 1: return optional(wt, depth, m.header) || r.at("EnvelopeItem", "header");
      case 2: return payload<Span>(m, wt, depth) || r.at("EnvelopeItem", "payload");
      case 3: return payload<StateSnapshot>(m, wt, depth) || r.at("EnvelopeItem", "payload");
      case 4: return payload<ClientReport>(m, wt, depth) || r.at("EnvelopeItem", "payload");
      default: return r.skip(f, wt, depth);
    }
  }
  bool field(Envelope& m, uint32_t f, WireType wt, int depth) {
    switch (f) {
      case 1: return optional(wt, depth, m.header) || r.at("Envelope", "header");
      case 2: return repeated(wt, depth, m.items) || r.at("Envelope", "items");
      default: return r.skip(f, wt, depth);
    }
  }
};

}  // namespace

void encode_envelope_proto(const Envelope& envelope, std::vector<size_t>* sizes, ByteBuffer* out) {
  Sizer sizer;
  sizes->clear();
  sizer.sizes.swap(*sizes);  // the previous call's capacity, so no regrowth
  size_t n = sizer.len(envelope);
  out->clear();
  Encoder enc(out->grow(n), sizer.sizes);
  enc.put(envelope);
  out->commit(n);
  sizer.sizes.swap(*sizes);
}

template <class M>
std::string encode_message(const M& message) {
  Sizer sizer;
  size_t n = sizer.len(message);
  std::string out;
  out.resize(n);
  Encoder enc(out.data(), sizer.sizes);
  enc.put(message);
  return out;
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

bool decode_envelope_proto(std::string_view data, Envelope* out, wire::DecodeError* error) {
  *out = Envelope();
  Decoder d(data);
  if (d.r.top([&](uint32_t f, WireType wt, int depth) { return d.field(*out, f, wt, depth); })) return true;
  *error = d.r.error();
  return false;
}

}  // namespace korvel::schema
