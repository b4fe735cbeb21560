// The wire description of the OTLP trace messages of records.h (opentelemetry/proto/trace/v1,
// common/v1, resource/v1 and the trace service's export request): one Describe<M> per
// message, naming it and listing its fields in field-number order. The codec sizes, writes
// and reads each message by walking its description, and redaction masks the text and
// payload fields it lists (export/redact.h), so a field added to a record is described here
// and in no other list.
#pragma once

#include <tuple>

#include "core/wire_message.h"
#include "otlp/records.h"

namespace korvel::core::wire {

template <>
struct Describe<otlp::AnyValue> {
  using M = otlp::AnyValue;
  static constexpr const char* name = "AnyValue";
  // Every alternative shares the oneof name "value" and is tied to a Kind, and masking walks only
  // the set member. Array and kvlist are lists sent inside a wrapper message, named here with its
  // repeated field "values". Strings are masked as text, bytes as bytes, wrapped lists item by
  // item; if masking fails anywhere inside, outside an item the whole value becomes kFilterError
  // as a string.
  static constexpr auto fields = std::tuple{
      oneof<M::Kind::String, OneofAs::String>(1, "value", &M::string_value),
      oneof<M::Kind::Bool, OneofAs::Bool>(2, "value", &M::bool_value),
      oneof<M::Kind::Int, OneofAs::Int64>(3, "value", &M::int_value),
      oneof<M::Kind::Double, OneofAs::Double>(4, "value", &M::double_value),
      oneof<M::Kind::Array, OneofAs::Wrapped>(5, "value", &M::array_value, "ArrayValue", "values"),
      oneof<M::Kind::KvList, OneofAs::Wrapped>(6, "value", &M::kvlist_value, "KeyValueList", "values"),
      oneof<M::Kind::Bytes, OneofAs::Bytes>(7, "value", &M::bytes_value),
  };
};
template <>
struct Describe<otlp::KeyValue> {
  using M = otlp::KeyValue;
  static constexpr const char* name = "KeyValue";
  // key is in kUnmasked, so masking reaches only the value, an optional message skipped when
  // absent.
  static constexpr auto fields = std::tuple{
      field<As::String>(1, "key", &M::key),
      field<As::Message>(2, "value", &M::value),
  };
};
template <>
struct Describe<otlp::Resource> {
  using M = otlp::Resource;
  static constexpr const char* name = "Resource";
  // attributes is a repeated message; GroupEncoder sizes the whole Resource once as field 1 of
  // ResourceSpans.
  static constexpr auto fields = std::tuple{
      field<As::Message>(1, "attributes", &M::attributes),
      field<As::Uint32>(2, "dropped_attributes_count", &M::dropped_attributes_count),
  };
};
template <>
struct Describe<otlp::InstrumentationScope> {
  using M = otlp::InstrumentationScope;
  static constexpr const char* name = "InstrumentationScope";
  static constexpr auto fields = std::tuple{
      field<As::String>(1, "name", &M::name),
      field<As::String>(2, "version", &M::version),
      field<As::Message>(3, "attributes", &M::attributes),
      field<As::Uint32>(4, "dropped_attributes_count", &M::dropped_attributes_count),
  };
};
template <>
struct Describe<otlp::Status> {
  using M = otlp::Status;
  static constexpr const char* name = "Status";
  // Numbering starts at 2, as no field 1 is described; code, an enum, is never masked, while
  // message is.
  static constexpr auto fields = std::tuple{
      field<As::String>(2, "message", &M::message),
      field<As::Enum>(3, "code", &M::code),
  };
};
template <>
struct Describe<otlp::Event> {
  using M = otlp::Event;
  static constexpr const char* name = "Event";
  // Fixed64 times take eight bytes whatever their value; only name and the attribute texts are
  // masked.
  static constexpr auto fields = std::tuple{
      field<As::Fixed64>(1, "time_unix_nano", &M::time_unix_nano),
      field<As::String>(2, "name", &M::name),
      field<As::Message>(3, "attributes", &M::attributes),
      field<As::Uint32>(4, "dropped_attributes_count", &M::dropped_attributes_count),
  };
};
template <>
struct Describe<otlp::Link> {
  using M = otlp::Link;
  static constexpr const char* name = "Link";
  // trace_id and span_id are Bytes but listed in kUnmasked, so trace_state and the attributes hold
  // the only masked text.
  static constexpr auto fields = std::tuple{
      field<As::Bytes>(1, "trace_id", &M::trace_id),
      field<As::Bytes>(2, "span_id", &M::span_id),
      field<As::String>(3, "trace_state", &M::trace_state),
      field<As::Message>(4, "attributes", &M::attributes),
      field<As::Uint32>(5, "dropped_attributes_count", &M::dropped_attributes_count),
      field<As::Fixed32>(6, "flags", &M::flags),
  };
};
template <>
struct Describe<otlp::Span> {
  using M = otlp::Span;
  static constexpr const char* name = "Span";
  // The three id fields stay as sent through kUnmasked; name, trace_state, attributes, events,
  // links and the status message are masked. A span whose masking fails keeps its ids, kind and
  // both times and is named kFilterError.
  static constexpr auto fields = std::tuple{
      field<As::Bytes>(1, "trace_id", &M::trace_id),
      field<As::Bytes>(2, "span_id", &M::span_id),
      field<As::String>(3, "trace_state", &M::trace_state),
      field<As::Bytes>(4, "parent_span_id", &M::parent_span_id),
      field<As::String>(5, "name", &M::name),
      field<As::Enum>(6, "kind", &M::kind),
      field<As::Fixed64>(7, "start_time_unix_nano", &M::start_time_unix_nano),
      field<As::Fixed64>(8, "end_time_unix_nano", &M::end_time_unix_nano),
      field<As::Message>(9, "attributes", &M::attributes),
      field<As::Uint32>(10, "dropped_attributes_count", &M::dropped_attributes_count),
      field<As::Message>(11, "events", &M::events),
      field<As::Uint32>(12, "dropped_events_count", &M::dropped_events_count),
      field<As::Message>(13, "links", &M::links),
      field<As::Uint32>(14, "dropped_links_count", &M::dropped_links_count),
      field<As::Message>(15, "status", &M::status),
      field<As::Fixed32>(16, "flags", &M::flags),
  };
};
template <>
struct Describe<otlp::ScopeSpans> {
  using M = otlp::ScopeSpans;
  static constexpr const char* name = "ScopeSpans";
  // spans as field 2 and scope as field 1 are the numbers GroupEncoder uses in span_field_size and
  // scope_spans_size.
  static constexpr auto fields = std::tuple{
      field<As::Message>(1, "scope", &M::scope),
      field<As::Message>(2, "spans", &M::spans),
      field<As::String>(3, "schema_url", &M::schema_url),
  };
};
template <>
struct Describe<otlp::ResourceSpans> {
  using M = otlp::ResourceSpans;
  static constexpr const char* name = "ResourceSpans";
  // schema_url, field 3, follows scope_spans, so in a GroupEncoder request it is written after the
  // ScopeSpans' own schema_url.
  static constexpr auto fields = std::tuple{
      field<As::Message>(1, "resource", &M::resource),
      field<As::Message>(2, "scope_spans", &M::scope_spans),
      field<As::String>(3, "schema_url", &M::schema_url),
  };
};
template <>
struct Describe<otlp::ExportRequest> {
  using M = otlp::ExportRequest;
  // This name, not the record's, appears in decode error paths; its only field, number 1, is what
  // encode_request and request_size wrap each ResourceSpans in.
  static constexpr const char* name = "ExportTraceServiceRequest";
  static constexpr auto fields = std::tuple{
      field<As::Message>(1, "resource_spans", &M::resource_spans),
  };
};

}  // namespace korvel::core::wire
