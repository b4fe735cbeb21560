// A decoded envelope as plain Python structures: a fixed selection of fields, keys in a
// fixed insertion order, nested values built before they are inserted.
#include "python/envelope_to_py.h"

#include "schema/vocabulary.h"

namespace korvel::python {
namespace {

using schema::AnyValue;

// An attribute value is mapped by its kind. Arrays recurse through any_value for each element.
// KvList and None both come out as Python None, so nested key-value lists are not carried over.
PyObject* any_value(const AnyValue& v) {
  switch (v.kind) {
    case AnyValue::Kind::String:
      return to_py_str(v.string_value);
    case AnyValue::Kind::Bool:
      return to_py_bool(v.bool_value);
    case AnyValue::Kind::Int:
      return to_py_int(v.int_value);
    case AnyValue::Kind::Double:
      return to_py_float(v.double_value);
    case AnyValue::Kind::Bytes:
      return to_py_bytes(v.bytes_value);
    case AnyValue::Kind::Array:
      return to_py_list(v.array_value, any_value);
    case AnyValue::Kind::KvList:
    case AnyValue::Kind::None:
      return none();
  }
  // Reached only when kind holds a value outside the listed enumerators; such a value also becomes
  // None.
  return none();
}

// Each attribute becomes {"key": ..., "value": ...}, with None when the KeyValue has no value. The
// lambda returns nullptr to report a failed conversion.
PyObject* attributes(const std::vector<schema::KeyValue>& kvs) {
  return to_py_list(kvs, [](const schema::KeyValue& kv) -> PyObject* {
    Dict d;
    if (!d.set("key", to_py_str(kv.key)) || !d.set("value", kv.value ? any_value(*kv.value) : none()))
      return nullptr;
    return d.release();
  });
}

// A missing header gives an empty dict, not None. The "sdk" and "resource" keys appear only when
// those parts are set.
PyObject* header(const std::optional<schema::EnvelopeHeader>& h) {
  Dict d;
  if (!h) return d.release();
  if (!d.set("event_id", to_py_str(h->event_id)) || !d.set("api_key", to_py_str(h->api_key)) ||
      !d.set("sent_at_unix_nano", to_py_uint(h->sent_at_unix_nano))) {
    return nullptr;
  }
  if (h->sdk) {
    Dict sdk;
    if (!sdk.set("name", to_py_str(h->sdk->name)) || !sdk.set("version", to_py_str(h->sdk->version)) ||
        !d.set("sdk", sdk.release())) {
      return nullptr;
    }
  }
  if (h->resource) {
    Dict r;
    if (!r.set("service_name", to_py_str(h->resource->service_name)) ||
        !r.set("release", to_py_str(h->resource->release)) ||
        !r.set("environment", to_py_str(h->resource->environment)) || !d.set("resource", r.release())) {
      return nullptr;
    }
  }
  return d.release();
}

// The six scalar fields and the two blob refs are always written. The "timing", "http" and "a2a"
// dicts are inserted only when their optionals are present, between the scalars and the blob refs.
PyObject* transport(const schema::TransportAttributes& t) {
  Dict d;
  if (!d.set("protocol", to_py_int(t.protocol)) || !d.set("direction", to_py_int(t.direction)) ||
      !d.set("request_size", to_py_int(t.request_size)) ||
      !d.set("response_size", to_py_int(t.response_size)) ||
      !d.set("is_streaming", to_py_bool(t.is_streaming)) ||
      !d.set("connection_reused", to_py_bool(t.connection_reused))) {
    return nullptr;
  }
  if (t.timing) {
    Dict tm;
    const schema::TransportTiming& x = *t.timing;
    if (!tm.set("tcp_connect_ms", to_py_float(x.tcp_connect_ms)) ||
        !tm.set("tls_handshake_ms", to_py_float(x.tls_handshake_ms)) ||
        !tm.set("ttfb_ms", to_py_float(x.ttfb_ms)) || !tm.set("transfer_ms", to_py_float(x.transfer_ms)) ||
        !tm.set("ttft_ms", to_py_float(x.ttft_ms)) || !d.set("timing", tm.release())) {
      return nullptr;
    }
  }
  if (t.http) {
    Dict h;
    if (!h.set("method", to_py_str(t.http->method)) || !h.set("url", to_py_str(t.http->url)) ||
        !h.set("status_code", to_py_int(t.http->status_code)) || !d.set("http", h.release())) {
      return nullptr;
    }
  }
  if (t.a2a) {
    Dict a;
    if (!a.set("task_id", to_py_str(t.a2a->task_id)) || !a.set("transport", to_py_str(t.a2a->transport)) ||
        !d.set("a2a", a.release())) {
      return nullptr;
    }
  }
  if (!d.set("request_blob_ref", to_py_str(t.request_blob_ref)) ||
      !d.set("response_blob_ref", to_py_str(t.response_blob_ref))) {
    return nullptr;
  }
  return d.release();
}

// Ids and data fields go out as bytes, and times as unsigned ints. The keys are inserted in the
// order listed here.
PyObject* span(const schema::Span& s) {
  Dict d;
  if (!d.set("trace_id", to_py_bytes(s.trace_id)) || !d.set("span_id", to_py_bytes(s.span_id)) ||
      !d.set("parent_span_id", to_py_bytes(s.parent_span_id)) || !d.set("name", to_py_str(s.name)) ||
      !d.set("kind", to_py_int(s.kind)) ||
      !d.set("start_time_unix_nano", to_py_uint(s.start_time_unix_nano)) ||
      !d.set("end_time_unix_nano", to_py_uint(s.end_time_unix_nano))) {
    return nullptr;
  }
  // "status" is always present: an empty dict when the span has no status, otherwise code and
  // message.
  Dict status;
  if (s.status && (!status.set("code", to_py_int(s.status->code)) ||
                   !status.set("message", to_py_str(s.status->message)))) {
    return nullptr;
  }
  if (!d.set("status", status.release()) || !d.set("error_type", to_py_str(s.error_type)) ||
      !d.set("server_address", to_py_str(s.server_address)) ||
      !d.set("server_port", to_py_int(s.server_port)) ||
      !d.set("workflow_name", to_py_str(s.workflow_name)) ||
      !d.set("input_data", to_py_bytes(s.input_data)) || !d.set("output_data", to_py_bytes(s.output_data)) ||
      !d.set("capture_sources", to_py_list(s.capture_sources, [](int32_t c) { return to_py_int(c); })) ||
      !d.set("extra", attributes(s.extra))) {
    return nullptr;
  }
  // "transport" is set only when the span has transport attributes. "capture_integrity" and
  // "correlation" below follow the same rule.
  if (s.transport && !d.set("transport", transport(*s.transport))) return nullptr;
  if (s.capture_integrity) {
    const schema::CaptureIntegrity& ci = *s.capture_integrity;
    Dict c;
    // Limitation codes are turned into their vocabulary text, so the host sees names rather than
    // numbers.
    if (!c.set("request_body_captured", to_py_bool(ci.request_body_captured)) ||
        !c.set("response_body_captured", to_py_bool(ci.response_body_captured)) ||
        !c.set("truncated", to_py_bool(ci.truncated)) || !c.set("redacted", to_py_bool(ci.redacted)) ||
        !c.set("limitations",
               to_py_list(ci.limitation_codes,
                          [](int32_t code) { return to_py_str(schema::vocab::limitation_value(code)); })) ||
        !d.set("capture_integrity", c.release())) {
      return nullptr;
    }
  }
  if (s.correlation) {
    Dict c;
    // The span's parent_source appears under the key "strategy", as its vocabulary text.
    if (!c.set("strategy", to_py_str(schema::vocab::parent_source_value(s.correlation->parent_source))) ||
        !c.set("confidence", to_py_float(s.correlation->confidence)) || !d.set("correlation", c.release())) {
      return nullptr;
    }
  }
  // Each event's time_unix_nano is written under the key "timestamp_ns". The "events" and "links"
  // lists are always inserted, possibly empty.
  PyObject* events = to_py_list(s.events, [](const schema::SpanEvent& e) -> PyObject* {
    Dict ev;
    if (!ev.set("name", to_py_str(e.name)) || !ev.set("timestamp_ns", to_py_uint(e.time_unix_nano)) ||
        !ev.set("attributes", attributes(e.attributes))) {
      return nullptr;
    }
    return ev.release();
  });
  if (!d.set("events", events)) return nullptr;
  PyObject* links = to_py_list(s.links, [](const schema::SpanLink& l) -> PyObject* {
    Dict lk;
    // A link's numeric reason is turned into its vocabulary text.
    if (!lk.set("trace_id", to_py_bytes(l.trace_id)) || !lk.set("span_id", to_py_bytes(l.span_id)) ||
        !lk.set("reason", to_py_str(schema::vocab::link_reason_value(l.reason))) ||
        !lk.set("attributes", attributes(l.attributes))) {
      return nullptr;
    }
    return lk.release();
  });
  if (!d.set("links", links)) return nullptr;
  return d.release();
}

// A snapshot keeps its trace id, turn index, raw conversation state and input refs. Tool
// definitions are reduced to the set hash and the list of tool names.
PyObject* snapshot(const schema::StateSnapshot& s) {
  Dict d;
  if (!d.set("trace_id", to_py_bytes(s.trace_id)) || !d.set("turn_index", to_py_int(s.turn_index)) ||
      !d.set("conversation_state", to_py_bytes(s.conversation_state))) {
    return nullptr;
  }
  PyObject* refs = to_py_list(s.input_refs, [](const schema::InputRef& r) -> PyObject* {
    Dict rd;
    if (!rd.set("key", to_py_str(r.key)) || !rd.set("content_hash", to_py_str(r.content_hash)))
      return nullptr;
    return rd.release();
  });
  if (!d.set("input_refs", refs)) return nullptr;
  if (s.tool_definitions) {
    Dict t;
    if (!t.set("set_hash", to_py_str(s.tool_definitions->set_hash)) ||
        !t.set("tool_names",
               to_py_list(s.tool_definitions->tools,
                          [](const schema::ToolDefinition& td) { return to_py_str(td.name); })) ||
        !d.set("tool_definitions", t.release())) {
      return nullptr;
    }
  }
  return d.release();
}

}  // namespace

// Items are converted before the top-level dict is made. An item whose payload is neither a Span
// nor a StateSnapshot becomes an empty dict, so the list still has one entry per item.
PyObject* envelope_to_py(const schema::Envelope& envelope) {
  Ref items(to_py_list(envelope.items, [](const schema::EnvelopeItem& item) -> PyObject* {
    Dict d;
    if (const schema::Span* s = std::get_if<schema::Span>(&item.payload)) {
      if (!d.set("span", span(*s))) return nullptr;
    } else if (const schema::StateSnapshot* ss = std::get_if<schema::StateSnapshot>(&item.payload)) {
      if (!d.set("state_snapshot", snapshot(*ss))) return nullptr;
    }
    return d.release();
  }));
  // items is owned by the Ref until release() hands it to the dict.
  if (!items) return nullptr;
  Dict d;
  // "header" is inserted before "items".
  if (!d.set("header", header(envelope.header)) || !d.set("items", items.release())) return nullptr;
  return d.release();
}

}  // namespace korvel::python
