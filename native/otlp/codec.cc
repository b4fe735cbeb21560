#include "otlp/codec.h"

#include <stdexcept>
#include <utility>

#include "core/deflate.h"
#include "core/wire_message.h"

namespace korvel::otlp {
namespace {

// ExportTraceServiceRequest, for decoding: its one field.
struct ExportRequest {
  ResourceSpansList resource_spans;
};

}  // namespace
}  // namespace korvel::otlp

// The OTLP trace messages (opentelemetry/proto/trace/v1, common/v1, resource/v1), one
// description each.
namespace korvel::core::wire {

using namespace korvel::otlp;

template <>
struct Describe<AnyValue> {
  static constexpr const char* name = "AnyValue";
  static constexpr auto fields = std::tuple{
      oneof<AnyValue::Kind::String, OneofAs::String>(1, "value", &AnyValue::string_value),
      oneof<AnyValue::Kind::Bool, OneofAs::Bool>(2, "value", &AnyValue::bool_value),
      oneof<AnyValue::Kind::Int, OneofAs::Int64>(3, "value", &AnyValue::int_value),
      oneof<AnyValue::Kind::Double, OneofAs::Double>(4, "value", &AnyValue::double_value),
      oneof<AnyValue::Kind::Array, OneofAs::Wrapped>(5, "value", &AnyValue::array_value, "ArrayValue", "values"),
      oneof<AnyValue::Kind::KvList, OneofAs::Wrapped>(6, "value", &AnyValue::kvlist_value, "KeyValueList",
                                                        "values"),
      oneof<AnyValue::Kind::Bytes, OneofAs::Bytes>(7, "value", &AnyValue::bytes_value),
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
struct Describe<Resource> {
  static constexpr const char* name = "Resource";
  static constexpr auto fields = std::tuple{
      field<As::Message>(1, "attributes", &Resource::attributes),
      field<As::Uint32>(2, "dropped_attributes_count", &Resource::dropped_attributes_count),
  };
};
template <>
struct Describe<InstrumentationScope> {
  static constexpr const char* name = "InstrumentationScope";
  static constexpr auto fields = std::tuple{
      field<As::String>(1, "name", &InstrumentationScope::name),
      field<As::String>(2, "version", &InstrumentationScope::version),
      field<As::Message>(3, "attributes", &InstrumentationScope::attributes),
      field<As::Uint32>(4, "dropped_attributes_count", &InstrumentationScope::dropped_attributes_count),
  };
};
template <>
struct Describe<Status> {
  static constexpr const char* name = "Status";
  static constexpr auto fields = std::tuple{
      field<As::String>(2, "message", &Status::message),
      field<As::Enum>(3, "code", &Status::code),
  };
};
template <>
struct Describe<Event> {
  static constexpr const char* name = "Event";
  static constexpr auto fields = std::tuple{
      field<As::Fixed64>(1, "time_unix_nano", &Event::time_unix_nano),
      field<As::String>(2, "name", &Event::name),
      field<As::Message>(3, "attributes", &Event::attributes),
      field<As::Uint32>(4, "dropped_attributes_count", &Event::dropped_attributes_count),
  };
};
template <>
struct Describe<Link> {
  static constexpr const char* name = "Link";
  static constexpr auto fields = std::tuple{
      field<As::Bytes>(1, "trace_id", &Link::trace_id),
      field<As::Bytes>(2, "span_id", &Link::span_id),
      field<As::String>(3, "trace_state", &Link::trace_state),
      field<As::Message>(4, "attributes", &Link::attributes),
      field<As::Uint32>(5, "dropped_attributes_count", &Link::dropped_attributes_count),
      field<As::Fixed32>(6, "flags", &Link::flags),
  };
};
template <>
struct Describe<Span> {
  static constexpr const char* name = "Span";
  static constexpr auto fields = std::tuple{
      field<As::Bytes>(1, "trace_id", &Span::trace_id),
      field<As::Bytes>(2, "span_id", &Span::span_id),
      field<As::String>(3, "trace_state", &Span::trace_state),
      field<As::Bytes>(4, "parent_span_id", &Span::parent_span_id),
      field<As::String>(5, "name", &Span::name),
      field<As::Enum>(6, "kind", &Span::kind),
      field<As::Fixed64>(7, "start_time_unix_nano", &Span::start_time_unix_nano),
      field<As::Fixed64>(8, "end_time_unix_nano", &Span::end_time_unix_nano),
      field<As::Message>(9, "attributes", &Span::attributes),
      field<As::Uint32>(10, "dropped_attributes_count", &Span::dropped_attributes_count),
      field<As::Message>(11, "events", &Span::events),
      field<As::Uint32>(12, "dropped_events_count", &Span::dropped_events_count),
      field<As::Message>(13, "links", &Span::links),
      field<As::Uint32>(14, "dropped_links_count", &Span::dropped_links_count),
      field<As::Message>(15, "status", &Span::status),
      field<As::Fixed32>(16, "flags", &Span::flags),
  };
};
template <>
struct Describe<ScopeSpans> {
  static constexpr const char* name = "ScopeSpans";
  static constexpr auto fields = std::tuple{
      field<As::Message>(1, "scope", &ScopeSpans::scope),
      field<As::Message>(2, "spans", &ScopeSpans::spans),
      field<As::String>(3, "schema_url", &ScopeSpans::schema_url),
  };
};
template <>
struct Describe<ResourceSpans> {
  static constexpr const char* name = "ResourceSpans";
  static constexpr auto fields = std::tuple{
      field<As::Message>(1, "resource", &ResourceSpans::resource),
      field<As::Message>(2, "scope_spans", &ResourceSpans::scope_spans),
      field<As::String>(3, "schema_url", &ResourceSpans::schema_url),
  };
};
template <>
struct Describe<ExportRequest> {
  static constexpr const char* name = "ExportTraceServiceRequest";
  static constexpr auto fields = std::tuple{
      field<As::Message>(1, "resource_spans", &ExportRequest::resource_spans),
  };
};

}  // namespace korvel::core::wire

namespace korvel::otlp {

size_t span_size(const Span& span) { return core::wire::Measure().body(span); }

void encode_request(const ResourceSpansList& resource_spans, core::ByteBuffer* out) {
  // One sizing pass records every nested length; the writing pass reads them back.
  std::vector<size_t> sizes;
  core::wire::Sizer sizer(&sizes);
  size_t total = 0;
  for (const ResourceSpans& rs : resource_spans) total += sizer.nested(1, rs);

  out->clear();
  char* const start = out->grow(total);
  core::wire::Encoder enc(start, sizes);
  for (const ResourceSpans& rs : resource_spans) enc.nested(1, rs);
  enc.check(reinterpret_cast<const uint8_t*>(start), total);
  out->commit(total);
}

std::string encode_request(const ResourceSpansList& resource_spans) {
  core::ByteBuffer out;
  encode_request(resource_spans, &out);
  return std::string(out.view());
}

GroupEncoder::GroupEncoder(const std::optional<Resource>& resource, const std::string& resource_schema_url,
                           const std::optional<InstrumentationScope>& scope, const std::string& scope_schema_url)
    : resource_(resource),
      resource_schema_url_(resource_schema_url),
      scope_(scope),
      scope_schema_url_(scope_schema_url) {
  if (resource_) {
    core::wire::Sizer(&resource_sizes_).nested(1, *resource_);
    resource_size_ = resource_sizes_[0];
  }
  if (scope_) {
    core::wire::Sizer(&scope_sizes_).nested(1, *scope_);
    scope_size_ = scope_sizes_[0];
  }
}

size_t GroupEncoder::scope_spans_size(size_t spans_bytes) const {
  size_t n = spans_bytes + core::wire::size_string(3, scope_schema_url_);
  if (scope_) n += core::wire::size_message(1, scope_size_);
  return n;
}

size_t GroupEncoder::resource_spans_size(size_t spans_bytes) const {
  size_t n = core::wire::size_message(2, scope_spans_size(spans_bytes)) +
             core::wire::size_string(3, resource_schema_url_);
  if (resource_) n += core::wire::size_message(1, resource_size_);
  return n;
}

size_t GroupEncoder::request_size(size_t spans_bytes) const {
  return core::wire::size_message(1, resource_spans_size(spans_bytes));
}

void GroupEncoder::write(const Span* spans, const size_t* sizes, size_t n, std::string* out) const {
  size_t spans_bytes = 0;
  for (size_t i = 0; i < n; ++i) spans_bytes += span_field_size(sizes[i]);
  const size_t total = request_size(spans_bytes);
  out->resize(total);
  uint8_t* const start = reinterpret_cast<uint8_t*>(out->data());
  core::wire::Writer w(start);
  w.message_header(1, resource_spans_size(spans_bytes));
  if (resource_) {
    core::wire::Encoder enc(w.pos(), resource_sizes_);
    enc.nested(1, *resource_);
    w = core::wire::Writer(enc.pos());
  }
  w.message_header(2, scope_spans_size(spans_bytes));
  if (scope_) {
    core::wire::Encoder enc(w.pos(), scope_sizes_);
    enc.nested(1, *scope_);
    w = core::wire::Writer(enc.pos());
  }
  // The caller sized each span's body; its nested lengths are recorded again here, one span
  // at a time, and must agree with the caller's size before anything is written.
  std::vector<size_t> span_sizes;
  for (size_t i = 0; i < n; ++i) {
    core::wire::Sizer(&span_sizes).nested(2, spans[i]);
    if (span_sizes[0] != sizes[i]) throw std::logic_error("span changed after it was sized for a request");
    core::wire::Encoder enc(w.pos(), span_sizes);
    enc.nested(2, spans[i]);
    w = core::wire::Writer(enc.pos());
  }
  w.string_field(3, scope_schema_url_);
  w.string_field(3, resource_schema_url_);
  core::wire::check_written(start, w.pos(), total);
}

core::Result<ResourceSpansList> decode_otlp_request(std::string_view data) {
  ExportRequest request;
  core::wire::Decoder d(data);
  if (!d.top(request)) return core::Error::decode(d.r.error());
  return std::move(request.resource_spans);
}

core::Result<ResourceSpansList> decode_otlp_body(std::string_view data, uint64_t max_inflated) {
  if (data.size() < 2 || static_cast<unsigned char>(data[0]) != 0x1F || static_cast<unsigned char>(data[1]) != 0x8B) {
    return decode_otlp_request(data);
  }
  bool too_big = false;
  std::optional<std::string> inflated = core::deflate::gzip_decompress(data, max_inflated, &too_big);
  if (!inflated) {
    return core::Error::inflate(too_big ? "body inflates to more than " + std::to_string(max_inflated) +
                                             " bytes (max_otlp_request_bytes)"
                                       : std::string("not a valid gzip body"));
  }
  return decode_otlp_request(*inflated);
}

}  // namespace korvel::otlp
