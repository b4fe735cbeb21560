#include "export/redact.h"

#include <type_traits>
#include <variant>

#include "core/utf8.h"
#include "otlp/render.h"

namespace korvel::exports {

using pii::PiiEngine;
using pii::Redaction;
namespace {

constexpr std::string_view kRedactedKey = "korvel.redacted";

// Thrown when the engine gives up on a text; caught by the guard around each item.
struct MaskFailed {};

class Masker {
 public:
  explicit Masker(const PiiEngine& engine) : engine_(engine) {}

  // Masks a text field; true when it changed.
  bool text(std::string& field) {
    if (field.empty()) return false;
    Redaction r = pii::redact_text(engine_, field);
    switch (r.status) {
      case Redaction::Status::Unchanged: return false;
      case Redaction::Status::Masked: field = std::move(r.text); return true;
      case Redaction::Status::Failed: break;
    }
    throw MaskFailed{};
  }

  // Masks a byte field. Bytes that read as text are masked as text. Binary bytes (those the
  // OTLP rendering sends as base64: a protobuf or gRPC message, say) often frame text by byte
  // counts, so the text inside them is masked without changing a length and the framing
  // still parses.
  bool bytes(std::string& field) {
    if (field.empty()) return false;
    if (otlp::renders_as_text(field)) return text(field);
    return binary(field);
  }

  // Masks each run of UTF-8 text (without control bytes other than tab, line feed and
  // carriage return) inside binary bytes in place, match by match at the same length.
  bool binary(std::string& field) {
    bool changed = false;
    const std::string_view bytes = field;
    const size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
      const size_t start = i;
      while (i < n) {
        const size_t len = core::utf8::sequence_length(bytes, i);
        if (len == 0 || (len == 1 && otlp::is_binary_control(static_cast<unsigned char>(bytes[i])))) break;
        i += len;
      }
      if (i - start >= pii::kShortestMatch) {
        switch (pii::mask_same_length(engine_, field.data() + start, i - start)) {
          case Redaction::Status::Unchanged: break;
          case Redaction::Status::Masked: changed = true; break;
          case Redaction::Status::Failed: throw MaskFailed{};
        }
      }
      if (i == start) ++i;  // a byte that is no text
    }
    return changed;
  }

  // Masks any text inside an attribute value of either schema; keys are left alone.
  template <class Value>
  bool value(Value& v) {
    using Kind = typename Value::Kind;
    bool changed = false;
    switch (v.kind) {
      case Kind::String: return text(v.string_value);
      case Kind::Bytes: return bytes(v.bytes_value);
      case Kind::Array:
        for (auto& item : v.array_value) changed |= value(item);
        return changed;
      case Kind::KvList: return pairs(v.kvlist_value);
      default: return false;
    }
  }

  template <class Pair>
  bool pairs(std::vector<Pair>& list) {
    bool changed = false;
    for (Pair& kv : list) {
      if (kv.value) changed |= value(*kv.value);
    }
    return changed;
  }

  // Outside any item (headers, resources, scopes) there is no placeholder to fall back on,
  // so a field that cannot be masked is replaced on its own.
  void text_or_placeholder(std::string& field) {
    try {
      text(field);
    } catch (const MaskFailed&) {
      field = kFilterError;
    }
  }

  template <class Pair>
  void pairs_or_placeholder(std::vector<Pair>& list) {
    for (Pair& kv : list) {
      if (!kv.value) continue;
      try {
        value(*kv.value);
      } catch (const MaskFailed&) {
        using Value = std::remove_reference_t<decltype(*kv.value)>;
        *kv.value = Value::of_string(std::string(kFilterError));
      }
    }
  }

 private:
  const PiiEngine& engine_;
};

bool mask_transport(Masker& m, schema::TransportAttributes& t) {
  bool changed = m.text(t.connection_id);
  if (t.http) {
    changed |= m.text(t.http->method);
    changed |= m.text(t.http->url);
  }
  if (t.grpc) {
    changed |= m.text(t.grpc->service);
    changed |= m.text(t.grpc->method);
    changed |= m.text(t.grpc->encoding);
    changed |= m.text(t.grpc->decoded_payload);
  }
  if (t.websocket) changed |= m.text(t.websocket->direction);
  if (t.mcp) {
    changed |= m.text(t.mcp->rpc_method);
    changed |= m.text(t.mcp->rpc_id);
  }
  if (t.sse) changed |= m.text(t.sse->event_type);
  if (t.a2a) {
    changed |= m.text(t.a2a->task_id);
    changed |= m.text(t.a2a->transport);
  }
  changed |= m.text(t.request_blob_ref);
  changed |= m.text(t.response_blob_ref);
  return changed;
}

void mask_span(Masker& m, schema::Span& s) {
  bool changed = m.text(s.name);
  if (s.status) changed |= m.text(s.status->message);
  changed |= m.pairs(s.extra);
  for (schema::SpanEvent& e : s.events) {
    changed |= m.text(e.name);
    changed |= m.pairs(e.attributes);
  }
  for (schema::SpanLink& l : s.links) changed |= m.pairs(l.attributes);
  changed |= m.bytes(s.input_data);
  changed |= m.bytes(s.output_data);
  if (s.transport) changed |= mask_transport(m, *s.transport);
  changed |= m.text(s.error_type);
  changed |= m.text(s.server_address);
  changed |= m.text(s.workflow_name);
  if (s.call_site) {
    changed |= m.text(s.call_site->file);
    changed |= m.text(s.call_site->function);
    changed |= m.text(s.call_site->module);
  }
  if (s.conversation) {
    changed |= m.text(s.conversation->conversation_id);
    changed |= m.text(s.conversation->session_id);
  }
  if (s.correlation) {
    changed |= m.text(s.correlation->operation_id);
    changed |= m.text(s.correlation->request_id);
    changed |= m.text(s.correlation->attempt_id);
  }
  if (changed) {
    if (!s.capture_integrity) s.capture_integrity.emplace();
    s.capture_integrity->redacted = true;
  }
}

schema::Span placeholder_span(const schema::Span& s) {
  schema::Span p;
  p.trace_id = s.trace_id;
  p.span_id = s.span_id;
  p.parent_span_id = s.parent_span_id;
  p.start_time_unix_nano = s.start_time_unix_nano;
  p.end_time_unix_nano = s.end_time_unix_nano;
  p.kind = s.kind;
  p.name = kFilterError;
  p.capture_integrity.emplace();
  p.capture_integrity->redacted = true;
  return p;
}

void mask_snapshot(Masker& m, schema::StateSnapshot& s) {
  m.pairs(s.attributes);
  m.bytes(s.conversation_state);
  for (schema::InputRef& ref : s.input_refs) {
    m.text(ref.key);
    m.text(ref.content_hash);
    m.text(ref.blob_ref);
  }
  if (s.tool_definitions) {
    for (schema::ToolDefinition& tool : s.tool_definitions->tools) {
      m.text(tool.name);
      m.text(tool.description);
      m.bytes(tool.parameters_schema);
      m.text(tool.version);
      m.text(tool.type);
      m.text(tool.hash);
    }
    m.text(s.tool_definitions->set_hash);
  }
}

schema::StateSnapshot placeholder_snapshot(const schema::StateSnapshot& s) {
  schema::StateSnapshot p;
  p.trace_id = s.trace_id;
  p.span_id = s.span_id;
  p.timestamp_ns = s.timestamp_ns;
  p.snapshot_type = s.snapshot_type;
  p.turn_index = s.turn_index;
  p.conversation_state = kFilterError;
  return p;
}

void mask_header(Masker& m, schema::EnvelopeHeader& h) {
  m.text_or_placeholder(h.event_id);
  if (h.sdk) {
    schema::SdkInfo& sdk = *h.sdk;
    for (std::string* f : {&sdk.name, &sdk.version, &sdk.python_version, &sdk.os, &sdk.arch}) {
      m.text_or_placeholder(*f);
    }
    for (std::string& a : sdk.adapters) m.text_or_placeholder(a);
    for (std::string& i : sdk.interceptors) m.text_or_placeholder(i);
    m.text_or_placeholder(sdk.otel_semconv_version);
    m.text_or_placeholder(sdk.shell);
  }
  if (h.resource) {
    m.text_or_placeholder(h.resource->service_name);
    m.text_or_placeholder(h.resource->release);
    m.text_or_placeholder(h.resource->environment);
  }
  // api_key is a credential the receiver needs intact.
}

void mask_otlp_span(Masker& m, otlp::Span& s) {
  bool changed = m.text(s.trace_state);
  changed |= m.text(s.name);
  changed |= m.pairs(s.attributes);
  for (otlp::Event& e : s.events) {
    changed |= m.text(e.name);
    changed |= m.pairs(e.attributes);
  }
  for (otlp::Link& l : s.links) {
    changed |= m.text(l.trace_state);
    changed |= m.pairs(l.attributes);
  }
  if (s.status) changed |= m.text(s.status->message);
  if (!changed) return;
  // Keys stay unique: a "korvel.redacted" the host already set is overwritten.
  for (otlp::KeyValue& kv : s.attributes) {
    if (kv.key == kRedactedKey) {
      kv.value = otlp::AnyValue::of_bool(true);
      return;
    }
  }
  s.attributes.push_back({std::string(kRedactedKey), otlp::AnyValue::of_bool(true)});
}

otlp::Span placeholder_otlp_span(const otlp::Span& s) {
  otlp::Span p;
  p.trace_id = s.trace_id;
  p.span_id = s.span_id;
  p.parent_span_id = s.parent_span_id;
  p.kind = s.kind;
  p.start_time_unix_nano = s.start_time_unix_nano;
  p.end_time_unix_nano = s.end_time_unix_nano;
  p.name = kFilterError;
  p.attributes.push_back({std::string(kRedactedKey), otlp::AnyValue::of_bool(true)});
  return p;
}

// Masks one item; on any failure replaces it with its placeholder.
template <class Item, class Mask, class Placeholder>
void guarded(Item& item, Mask mask, Placeholder placeholder) {
  try {
    mask(item);
  } catch (...) {
    item = placeholder(item);
  }
}

}  // namespace

void redact_envelope(const PiiEngine& engine, schema::Envelope& envelope) {
  Masker m(engine);
  if (envelope.header) mask_header(m, *envelope.header);
  for (schema::EnvelopeItem& item : envelope.items) {
    if (item.header) m.text_or_placeholder(item.header->type);
    if (auto* span = std::get_if<schema::Span>(&item.payload)) {
      guarded(*span, [&m](schema::Span& s) { mask_span(m, s); }, placeholder_span);
    } else if (auto* snap = std::get_if<schema::StateSnapshot>(&item.payload)) {
      guarded(*snap, [&m](schema::StateSnapshot& s) { mask_snapshot(m, s); }, placeholder_snapshot);
    }
  }
}

void redact_export_frame(const PiiEngine& engine, otlp::ResourceSpans& rs) {
  Masker m(engine);
  if (rs.resource) m.pairs_or_placeholder(rs.resource->attributes);
  m.text_or_placeholder(rs.schema_url);
  for (otlp::ScopeSpans& ss : rs.scope_spans) {
    if (ss.scope) {
      m.text_or_placeholder(ss.scope->name);
      m.text_or_placeholder(ss.scope->version);
      m.pairs_or_placeholder(ss.scope->attributes);
    }
    m.text_or_placeholder(ss.schema_url);
  }
}

void redact_export_span(const PiiEngine& engine, otlp::Span& span) {
  Masker m(engine);
  guarded(span, [&m](otlp::Span& s) { mask_otlp_span(m, s); }, placeholder_otlp_span);
}

void redact_export(const PiiEngine& engine, otlp::ResourceSpansList& resource_spans) {
  for (otlp::ResourceSpans& rs : resource_spans) {
    redact_export_frame(engine, rs);
    for (otlp::ScopeSpans& ss : rs.scope_spans) {
      for (otlp::Span& span : ss.spans) redact_export_span(engine, span);
    }
  }
}

}  // namespace korvel::exports
