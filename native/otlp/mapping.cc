/*
 * Converts the schema's span records into OTLP records, moving strings and byte payloads out of
 * the input rather than copying them. map_span first turns the span's extra list into attributes
 * and records that count as the `mapped` boundary. It then appends attributes built from the typed
 * fields and calls make_keys_unique, so a typed field overrides an extra entry of the same key.
 * map_envelope_frame builds the resource and the single scope from the header alone.
 * map_envelope_to_otlp maps every span item and places the spans in that frame.
 */
#include "otlp/mapping.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <string>
#include <utility>

#include "core/json.h"
#include "otlp/extra_keys.h"
#include "schema/vocabulary.h"

namespace korvel::otlp {
namespace {

constexpr std::string_view kSdkName = "korvel";

// Declared ahead of its definition because convert_value needs it for KvList values and it in turn
// calls convert_value.
std::vector<KeyValue> convert_attributes(std::vector<schema::KeyValue>&& in, size_t room);

AnyValue convert_value(schema::AnyValue&& v) {
  using K = schema::AnyValue::Kind;
  switch (v.kind) {
    case K::None:
      // A schema None becomes a present value with no member set, which is not the same as an
      // absent value.
      return AnyValue();
    case K::String:
      return AnyValue::of_string(std::move(v.string_value));
    case K::Bool:
      return AnyValue::of_bool(v.bool_value);
    case K::Int:
      return AnyValue::of_int(v.int_value);
    case K::Double:
      return AnyValue::of_double(v.double_value);
    case K::Bytes:
      return AnyValue::of_bytes(std::move(v.bytes_value));
    case K::Array: {
      std::vector<AnyValue> values;
      values.reserve(v.array_value.size());
      for (schema::AnyValue& e : v.array_value) values.push_back(convert_value(std::move(e)));
      return AnyValue::of_array(std::move(values));
    }
    case K::KvList: {
      AnyValue out;
      out.kind = AnyValue::Kind::KvList;
      out.kvlist_value = convert_attributes(std::move(v.kvlist_value), 0);
      return out;
    }
  }
  // Reached only for a kind outside the enumerators.
  return AnyValue();
}

// `room` reserves space for attributes the caller appends afterwards.
std::vector<KeyValue> convert_attributes(std::vector<schema::KeyValue>&& in, size_t room) {
  std::vector<KeyValue> out;
  out.reserve(in.size() + room);
  for (schema::KeyValue& kv : in) {
    KeyValue o;
    o.key = std::move(kv.key);
    // An absent schema value stays absent (nullopt) rather than becoming a None value.
    if (kv.value) o.value = convert_value(std::move(*kv.value));
    out.push_back(std::move(o));
  }
  return out;
}

// The non-empty string value of the first entry with `key`, else nullptr.
const std::string* first_string(const std::vector<schema::KeyValue>& extra, std::string_view key) {
  for (const schema::KeyValue& kv : extra) {
    if (kv.key != key) continue;
    // Only the first entry with the key counts: if it is not a string, later entries are not
    // consulted. The returned string may be empty.
    if (kv.value && kv.value->kind == schema::AnyValue::Kind::String) return &kv.value->string_value;
    return nullptr;
  }
  return nullptr;
}

const std::string* first_nonempty_string(const std::vector<schema::KeyValue>& extra, std::string_view key) {
  const std::string* s = first_string(extra, key);
  return s && !s->empty() ? s : nullptr;
}

bool names_after_model(int32_t operation) {
  // The four ids are looked up once, on the first call, through function-local statics.
  static const int32_t kChat = *schema::vocab::map_operation_name("chat");
  static const int32_t kTextCompletion = *schema::vocab::map_operation_name("text_completion");
  static const int32_t kEmbeddings = *schema::vocab::map_operation_name("embeddings");
  static const int32_t kGenerateContent = *schema::vocab::map_operation_name("generate_content");
  return operation == kChat || operation == kTextCompletion || operation == kEmbeddings ||
         operation == kGenerateContent;
}

// The result is "<operation> <model>" for model-named operations, so "chat" with a request model
// of "m1" gives "chat m1". In every other case, including a missing model, the result is the
// span's own name.
std::string span_name(const schema::Span& span, const std::string* operation) {
  if (!operation || operation->empty()) return span.name;
  const std::optional<int32_t> op = schema::vocab::map_operation_name(*operation);
  if (!op || !names_after_model(*op)) return span.name;
  const std::string* model = first_nonempty_string(span.extra, keys::kRequestModel);
  if (!model) model = first_nonempty_string(span.extra, keys::kResponseModel);
  if (!model) return span.name;
  return *operation + " " + *model;
}

int32_t otlp_kind(int32_t kind) {
  switch (kind) {
    // The schema numbers 2 and 3 are swapped relative to OTLP's SpanKind, where 2 is server and 3
    // is client. Any unknown kind becomes 0.
    case 1:
      return 1;  // internal
    case 2:
      return 3;  // client
    case 3:
      return 2;  // server
    case 4:
      return 4;  // producer
    case 5:
      return 5;  // consumer
    default:
      return 0;
  }
}

// The float's shortest decimal text read back as a double, so 0.1f exports as 0.1 rather
// than 0.10000000149011612.
double widen_confidence(float f) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  // to_chars on a float writes the shortest text that reads back as the same float. The whole
  // buffer must parse, or the plain cast at the end is used.
  if (ec == std::errc()) {
#if defined(__cpp_lib_to_chars)
    double d;
    const auto [p, ec2] = std::from_chars(buf, end, d);
    if (ec2 == std::errc() && p == end) return d;
#else
    // C++ libraries that cannot read a double with from_chars (libc++ before 20): the JSON
    // reader's exact number reading, which no locale changes either.
    core::json::Document text;
    if (text.parse(std::string_view(buf, static_cast<size_t>(end - buf)))) {
      if (const auto d = text.root().as_double()) return *d;
    }
#endif
  }
  return static_cast<double>(f);
}

void add(std::vector<KeyValue>& attrs, std::string_view key, AnyValue value) {
  attrs.push_back({std::string(key), std::move(value)});
}

// The span conversion repeats this key once per unknown limitation text so that none is lost.
constexpr std::string_view kUnmappedLimitationKey = "korvel.limitation.unmapped";

// Indices of attributes by key, for one list at a time: open addressing over a table kept per
// thread, so that a span's few dozen keys cost a hash each and no allocation.
class KeyIndex {
 public:
  explicit KeyIndex(const std::vector<KeyValue>& attrs) : attrs_(attrs) {
    size_t cap = 16;
    while (cap < attrs.size() * 2) cap *= 2;
    slots_.assign(cap, kEmpty);
    mask_ = cap - 1;
  }

  // The index already stored under the key of attrs[i], or stores i and returns kEmpty.
  uint32_t find_or_insert(size_t i) {
    const std::string_view key = attrs_[i].key;
    // Linear probing starts from the hash bucket. A slot holds an attribute index, and kEmpty is
    // reserved to mean unused.
    for (size_t s = std::hash<std::string_view>()(key) & mask_;; s = (s + 1) & mask_) {
      if (slots_[s] == kEmpty) {
        slots_[s] = static_cast<uint32_t>(i);
        return kEmpty;
      }
      if (attrs_[slots_[s]].key == key) return slots_[s];
    }
  }

  static constexpr uint32_t kEmpty = UINT32_MAX;

 private:
  const std::vector<KeyValue>& attrs_;
  static thread_local std::vector<uint32_t> slots_;
  size_t mask_ = 0;
};

thread_local std::vector<uint32_t> KeyIndex::slots_;

// Receivers keep one attribute of a repeated key at random, so every key leaves once. The
// attributes from `mapped` on are the span's own fields and win over earlier entries of the
// same key; among the others the first wins (the mapping reads the first entry of a key too).
// Repeated unmapped-limitation entries become one array of their values in order.
void make_keys_unique(std::vector<KeyValue>& a, size_t mapped) {
  KeyIndex index(a);
  // The typed-field attributes are inserted first, so an extra entry with the same key finds one
  // of them already stored and is dropped.
  for (size_t i = mapped; i < a.size(); ++i) index.find_or_insert(i);
  size_t unmapped = KeyIndex::kEmpty;
  std::vector<bool> drop;
  for (size_t i = 0; i < mapped; ++i) {
    const uint32_t seen = index.find_or_insert(i);
    if (a[i].key == kUnmappedLimitationKey) {
      // The value is taken before the first occurrence's own value is replaced by the array, so
      // that value becomes the array's first element. For example, [u:"a", x:1, u:"b"] becomes
      // [u:["a","b"], x:1].
      AnyValue value = a[i].value ? std::move(*a[i].value) : AnyValue();
      if (seen == KeyIndex::kEmpty) {
        unmapped = i;
        a[i].value = AnyValue::of_array({});
      }
      a[unmapped].value->array_value.push_back(std::move(value));
      if (seen == KeyIndex::kEmpty) continue;
    } else if (seen == KeyIndex::kEmpty) {
      continue;
    }
    // The drop flags are allocated only once a duplicate appears, so a list without duplicates
    // returns untouched.
    if (drop.empty()) drop.resize(a.size());
    drop[i] = true;
  }
  if (drop.empty()) return;
  // Stable compaction: the attributes that remain keep their relative order.
  size_t out = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (drop[i]) continue;
    if (out != i) a[out] = std::move(a[i]);
    ++out;
  }
  a.resize(out);
}

}  // namespace

Span map_span(schema::Span&& s) {
  Span o;
  o.trace_id = std::move(s.trace_id);
  o.span_id = std::move(s.span_id);
  o.parent_span_id = std::move(s.parent_span_id);
  o.start_time_unix_nano = s.start_time_unix_nano;
  o.end_time_unix_nano = s.end_time_unix_nano;

  const std::string* operation = first_string(s.extra, keys::kOperationName);
  const bool tool_span = operation && *operation == "execute_tool";
  o.name = span_name(s, operation);
  o.kind = otlp_kind(s.kind);
  Status status;
  if (s.status) {
    status.message = std::move(s.status->message);
    // Codes other than 1 (ok) and 2 (error) become 0 (unset). A status is set even when the span
    // has none, with code 0 and an empty message.
    status.code = s.status->code == 1 || s.status->code == 2 ? s.status->code : 0;
  }
  o.status = std::move(status);

  std::vector<KeyValue>& a = o.attributes;
  // Room for the typed-field rows that can apply and two byte-rendering companions.
  const size_t room = 6 + (s.transport ? 5 : 0) + (s.correlation ? 5 : 0) + (s.capture_integrity ? 7 : 0);
  a = convert_attributes(std::move(s.extra), room);
  // Everything from this index on is appended from the span's typed fields.
  const size_t mapped = a.size();
  if (!s.server_address.empty()) add(a, "server.address", AnyValue::of_string(std::move(s.server_address)));
  if (s.server_port != 0) add(a, "server.port", AnyValue::of_int(s.server_port));
  if (s.transport) {
    schema::TransportAttributes& t = *s.transport;
    // SSE is reported as network protocol "http", with "sse" kept in a separate korvel attribute.
    const bool sse = t.protocol == *schema::vocab::map_protocol("sse");
    add(a, "network.protocol.name",
        AnyValue::of_string(sse ? "http" : schema::vocab::protocol_value(t.protocol)));
    if (sse) add(a, "korvel.transport.protocol", AnyValue::of_string("sse"));
    if (t.http) {
      add(a, "http.request.method", AnyValue::of_string(std::move(t.http->method)));
      add(a, "http.response.status_code", AnyValue::of_int(t.http->status_code));
      std::string& url = t.http->url;
      url.resize(std::min(url.size(), url.find_first_of("?#")));
      if (!url.empty()) add(a, "url.full", AnyValue::of_string(std::move(url)));
    }
  }
  if (!s.input_data.empty()) {
    // These stay bytes values here and are rendered later as text or as base64.
    add(a, tool_span ? "gen_ai.tool.call.arguments" : "korvel.input_data",
        AnyValue::of_bytes(std::move(s.input_data)));
  }
  if (!s.output_data.empty()) {
    add(a, tool_span ? "gen_ai.tool.call.result" : "korvel.output_data",
        AnyValue::of_bytes(std::move(s.output_data)));
  }
  if (s.correlation) {
    schema::CorrelationInfo& c = *s.correlation;
    std::string source = schema::vocab::parent_source_value(c.parent_source);
    if (!source.empty()) add(a, "korvel.parent_source", AnyValue::of_string(std::move(source)));
    // The confidence is emitted whenever correlation is present, even when it is zero.
    add(a, "korvel.parent_confidence", AnyValue::of_double(widen_confidence(c.confidence)));
    if (!c.request_id.empty())
      add(a, "korvel.correlation.request_id", AnyValue::of_string(std::move(c.request_id)));
    if (!c.operation_id.empty()) {
      add(a, "korvel.correlation.operation_id", AnyValue::of_string(std::move(c.operation_id)));
    }
    if (!c.attempt_id.empty())
      add(a, "korvel.correlation.attempt_id", AnyValue::of_string(std::move(c.attempt_id)));
  }
  if (s.capture_integrity) {
    const schema::CaptureIntegrity& ci = *s.capture_integrity;
    if (!ci.limitation_codes.empty()) {
      std::vector<AnyValue> markers;
      markers.reserve(ci.limitation_codes.size());
      for (int32_t code : ci.limitation_codes)
        markers.push_back(AnyValue::of_string(schema::vocab::limitation_value(code)));
      add(a, "korvel.limitations", AnyValue::of_array(std::move(markers)));
    }
    add(a, "korvel.capture.request_headers", AnyValue::of_bool(ci.request_headers_captured));
    add(a, "korvel.capture.request_body", AnyValue::of_bool(ci.request_body_captured));
    add(a, "korvel.capture.response_headers", AnyValue::of_bool(ci.response_headers_captured));
    add(a, "korvel.capture.response_body", AnyValue::of_bool(ci.response_body_captured));
    // The four capture flags are always emitted, but truncated, redacted and dropped chunks appear
    // only when set.
    if (ci.truncated) add(a, "korvel.capture.truncated", AnyValue::of_bool(true));
    if (ci.redacted) add(a, "korvel.capture.redacted", AnyValue::of_bool(true));
    if (ci.dropped_chunk_count > 0)
      add(a, "korvel.capture.dropped_chunks", AnyValue::of_int(ci.dropped_chunk_count));
  }
  if (!s.error_type.empty()) add(a, "error.type", AnyValue::of_string(std::move(s.error_type)));
  make_keys_unique(a, mapped);

  o.events.reserve(s.events.size());
  for (schema::SpanEvent& e : s.events) {
    Event oe;
    oe.time_unix_nano = e.time_unix_nano;
    oe.name = std::move(e.name);
    oe.attributes = convert_attributes(std::move(e.attributes), 0);
    // Using the full size as the boundary means every attribute counts as an extra entry, so the
    // first of each key wins.
    make_keys_unique(oe.attributes, oe.attributes.size());
    o.events.push_back(std::move(oe));
  }
  o.links.reserve(s.links.size());
  for (schema::SpanLink& l : s.links) {
    Link ol;
    ol.trace_id = std::move(l.trace_id);
    ol.span_id = std::move(l.span_id);
    // The room of one is for korvel.link.reason. Because that reason lies past the boundary, it
    // overrides a link attribute of the same key.
    ol.attributes = convert_attributes(std::move(l.attributes), 1);
    const size_t link_mapped = ol.attributes.size();
    std::string reason = schema::vocab::link_reason_value(l.reason);
    if (!reason.empty()) add(ol.attributes, "korvel.link.reason", AnyValue::of_string(std::move(reason)));
    make_keys_unique(ol.attributes, link_mapped);
    o.links.push_back(std::move(ol));
  }
  return o;
}

ResourceSpans map_envelope_frame(const schema::Envelope& envelope, const MappingNames& names) {
  const std::optional<schema::EnvelopeHeader>& h = envelope.header;
  const schema::ResourceInfo* res = h && h->resource ? &*h->resource : nullptr;
  // When the header has no sdk, the version is an empty string, and it is still emitted, as is the
  // scope version.
  const std::string sdk_version = h && h->sdk ? h->sdk->version : std::string();

  Resource resource;
  std::vector<KeyValue>& a = resource.attributes;
  add(a, "service.name",
      AnyValue::of_string(res && !res->service_name.empty()
                              ? res->service_name
                              : "unknown_service:" + std::string(names.sdk_language)));
  add(a, "telemetry.sdk.name", AnyValue::of_string(std::string(kSdkName)));
  add(a, "telemetry.sdk.version", AnyValue::of_string(sdk_version));
  add(a, "telemetry.sdk.language", AnyValue::of_string(std::string(names.sdk_language)));
  if (res && !res->release.empty()) add(a, "service.version", AnyValue::of_string(res->release));
  if (res && !res->environment.empty())
    add(a, "deployment.environment.name", AnyValue::of_string(res->environment));

  InstrumentationScope scope;
  scope.name = std::string(names.scope_name);
  scope.version = sdk_version;

  ResourceSpans out;
  out.resource = std::move(resource);
  out.scope_spans.resize(1);
  out.scope_spans[0].scope = std::move(scope);
  return out;
}

ResourceSpansList map_envelope_to_otlp(schema::Envelope&& envelope, const MappingNames& names) {
  std::vector<Span> spans;
  spans.reserve(envelope.items.size());
  for (schema::EnvelopeItem& item : envelope.items) {
    // Items whose payload is not a span are skipped.
    if (auto* span = std::get_if<schema::Span>(&item.payload)) spans.push_back(map_span(std::move(*span)));
  }
  if (spans.empty()) return {};
  ResourceSpansList out;
  // The frame reads only the header, which the span moves above left intact.
  out.push_back(map_envelope_frame(envelope, names));
  out[0].scope_spans[0].spans = std::move(spans);
  return out;
}

}  // namespace korvel::otlp
