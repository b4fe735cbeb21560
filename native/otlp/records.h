// OTLP trace data as plain records: the messages of the trace service's export request, one
// member per field, with the standard OTLP field numbers noted beside each member. Message
// fields with explicit presence are std::optional; absent and present-but-empty differ.
// Each record's wire description is in otlp/descriptions.h: a member added here is
// described there, which is all the codec and redaction need.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvel::otlp {

struct KeyValue;

// AnyValue's oneof `value`. `kind` tells which member is set; its numbers are the OTLP
// field numbers of the members, None meaning no member set (a present but empty value).
struct AnyValue {
  enum class Kind : uint8_t {
    None = 0,
    String = 1,
    Bool = 2,
    Int = 3,
    Double = 4,
    Array = 5,
    KvList = 6,
    Bytes = 7,
  };
  Kind kind = Kind::None;
  bool bool_value = false;             // 2
  int64_t int_value = 0;               // 3
  double double_value = 0;             // 4
  std::string string_value;            // 1, UTF-8
  std::string bytes_value;             // 7
  std::vector<AnyValue> array_value;   // 5 (ArrayValue.values, 1)
  std::vector<KeyValue> kvlist_value;  // 6 (KeyValueList.values, 1)

  static AnyValue of_string(std::string s);
  static AnyValue of_bytes(std::string b);
  static AnyValue of_bool(bool b);
  static AnyValue of_int(int64_t i);
  static AnyValue of_double(double d);
  static AnyValue of_array(std::vector<AnyValue> values);
};

struct KeyValue {
  std::string key;                // 1
  std::optional<AnyValue> value;  // 2
};

struct Resource {
  std::vector<KeyValue> attributes;       // 1
  uint32_t dropped_attributes_count = 0;  // 2
};

struct InstrumentationScope {
  std::string name;                       // 1
  std::string version;                    // 2
  std::vector<KeyValue> attributes;       // 3
  uint32_t dropped_attributes_count = 0;  // 4
};

struct Status {
  std::string message;  // 2
  int32_t code = 0;     // 3: 0 unset, 1 ok, 2 error
};

struct Event {
  uint64_t time_unix_nano = 0;            // 1, fixed64
  std::string name;                       // 2
  std::vector<KeyValue> attributes;       // 3
  uint32_t dropped_attributes_count = 0;  // 4
};

struct Link {
  std::string trace_id;                   // 1, bytes
  std::string span_id;                    // 2, bytes
  std::string trace_state;                // 3
  std::vector<KeyValue> attributes;       // 4
  uint32_t dropped_attributes_count = 0;  // 5
  uint32_t flags = 0;                     // 6, fixed32
};

struct Span {
  std::string trace_id;                   // 1, bytes
  std::string span_id;                    // 2, bytes
  std::string trace_state;                // 3
  std::string parent_span_id;             // 4, bytes
  std::string name;                       // 5
  int32_t kind = 0;                       // 6, OTLP SpanKind number
  uint64_t start_time_unix_nano = 0;      // 7, fixed64
  uint64_t end_time_unix_nano = 0;        // 8, fixed64
  std::vector<KeyValue> attributes;       // 9
  uint32_t dropped_attributes_count = 0;  // 10
  std::vector<Event> events;              // 11
  uint32_t dropped_events_count = 0;      // 12
  std::vector<Link> links;                // 13
  uint32_t dropped_links_count = 0;       // 14
  std::optional<Status> status;           // 15
  uint32_t flags = 0;                     // 16, fixed32
};

struct ScopeSpans {
  std::optional<InstrumentationScope> scope;  // 1
  std::vector<Span> spans;                    // 2
  std::string schema_url;                     // 3
};

struct ResourceSpans {
  std::optional<Resource> resource;     // 1
  std::vector<ScopeSpans> scope_spans;  // 2
  std::string schema_url;               // 3
};

// ExportTraceServiceRequest is its list of resource spans (field 1).
using ResourceSpansList = std::vector<ResourceSpans>;

// The request as a message, for decoding.
struct ExportRequest {
  ResourceSpansList resource_spans;  // 1
};

inline AnyValue AnyValue::of_string(std::string s) {
  AnyValue v;
  v.kind = Kind::String;
  v.string_value = std::move(s);
  return v;
}
inline AnyValue AnyValue::of_bytes(std::string b) {
  AnyValue v;
  v.kind = Kind::Bytes;
  v.bytes_value = std::move(b);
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
inline AnyValue AnyValue::of_array(std::vector<AnyValue> values) {
  AnyValue v;
  v.kind = Kind::Array;
  v.array_value = std::move(values);
  return v;
}

}  // namespace korvel::otlp
