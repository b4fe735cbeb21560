/*
 * Exposes OTLP trace encoding and decoding to Python. Decoding turns an export request into nested
 * dicts and lists, built by one converter per message level with ids as lowercase hex text.
 * Encoding reads the export arguments and converts the Python envelope, then runs the core
 * exporter with the interpreter lock released. It returns either one request body or split bodies
 * with a count of dropped spans. The three PyMethodDef records at the end carry the signatures and
 * docstrings used for registration.
 */
#include "python/otlp_py.h"

#include <string>
#include <utility>
#include <vector>

#include "export/export.h"
#include "otlp/codec.h"
#include "python/args.h"
#include "python/envelope_from_py.h"
#include "python/export_args.h"

namespace korvel::python {
namespace {

// ---- decoded OTLP data as plain Python structures ----

PyObject* hex_id(const std::string& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Two characters per byte, so an empty id, such as a missing parent, gives "".
  std::string hex(id.size() * 2, '0');
  for (size_t i = 0; i < id.size(); ++i) {
    const auto b = static_cast<unsigned char>(id[i]);
    // High nibble first: byte 0x0f gives "0f", byte 0xa0 gives "a0".
    hex[2 * i] = kDigits[b >> 4];
    hex[2 * i + 1] = kDigits[b & 15];
  }
  return to_py_str(hex);
}

PyObject* attributes_dict(const std::vector<otlp::KeyValue>& attributes);

// Arrays recurse item by item through this function. KvList and None both give Python None, so
// nested key-value lists are not converted.
PyObject* any_value(const otlp::AnyValue& v) {
  using Kind = otlp::AnyValue::Kind;
  switch (v.kind) {
    case Kind::String:
      return to_py_str(v.string_value);
    case Kind::Bool:
      return to_py_bool(v.bool_value);
    case Kind::Int:
      return to_py_int(v.int_value);
    case Kind::Double:
      return to_py_float(v.double_value);
    case Kind::Bytes:
      return to_py_bytes(v.bytes_value);
    case Kind::Array:
      return to_py_list(v.array_value, any_value);
    case Kind::KvList:
    case Kind::None:
      return none();
  }
  // Reached only for a kind value outside the enumerators listed.
  return none();
}

// Repeated keys: the later value wins.
PyObject* attributes_dict(const std::vector<otlp::KeyValue>& attributes) {
  Dict d;
  if (!d) return nullptr;
  for (const otlp::KeyValue& kv : attributes) {
    // A KeyValue with no value maps its key to None.
    if (!d.set(std::string_view(kv.key), kv.value ? any_value(*kv.value) : none())) return nullptr;
  }
  return d.release();
}

PyObject* event_dict(const otlp::Event& e) {
  Dict d;
  if (!d || !d.set("name", to_py_str(e.name)) || !d.set("time_unix_nano", to_py_uint(e.time_unix_nano)) ||
      !d.set("attributes", attributes_dict(e.attributes))) {
    return nullptr;
  }
  return d.release();
}

PyObject* link_dict(const otlp::Link& l) {
  Dict d;
  if (!d || !d.set("trace_id", hex_id(l.trace_id)) || !d.set("span_id", hex_id(l.span_id)) ||
      !d.set("attributes", attributes_dict(l.attributes))) {
    return nullptr;
  }
  return d.release();
}

PyObject* span_dict(const otlp::Span& s) {
  Dict d;
  if (!d) return nullptr;
  if (!d.set("name", to_py_str(s.name)) || !d.set("trace_id", hex_id(s.trace_id)) ||
      !d.set("span_id", hex_id(s.span_id)) || !d.set("parent_span_id", hex_id(s.parent_span_id)) ||
      !d.set("trace_state", to_py_str(s.trace_state)) || !d.set("kind", to_py_int(s.kind)) ||
      !d.set("start_time_unix_nano", to_py_uint(s.start_time_unix_nano)) ||
      !d.set("end_time_unix_nano", to_py_uint(s.end_time_unix_nano)) ||
      !d.set("dropped_attributes_count", to_py_uint(s.dropped_attributes_count)) ||
      !d.set("dropped_events_count", to_py_uint(s.dropped_events_count)) ||
      !d.set("dropped_links_count", to_py_uint(s.dropped_links_count))) {
    return nullptr;
  }
  // "status" is always present, as an empty dict when the span has none.
  Dict status;
  if (!status) return nullptr;
  if (s.status && (!status.set("code", to_py_int(s.status->code)) ||
                   !status.set("message", to_py_str(s.status->message)))) {
    return nullptr;
  }
  if (!d.set("status", status.release()) || !d.set("attributes", attributes_dict(s.attributes)) ||
      !d.set("events", to_py_list(s.events, event_dict)) || !d.set("links", to_py_list(s.links, link_dict))) {
    return nullptr;
  }
  return d.release();
}

PyObject* scope_spans_dict(const otlp::ScopeSpans& ss) {
  Dict scope;
  if (!scope) return nullptr;
  // An absent scope still yields a "scope" key, holding an empty dict; the resource below is
  // handled the same way.
  if (ss.scope &&
      (!scope.set("name", to_py_str(ss.scope->name)) || !scope.set("version", to_py_str(ss.scope->version)) ||
       !scope.set("attributes", attributes_dict(ss.scope->attributes)) ||
       !scope.set("dropped_attributes_count", to_py_uint(ss.scope->dropped_attributes_count)))) {
    return nullptr;
  }
  Dict d;
  if (!d || !d.set("scope", scope.release()) || !d.set("spans", to_py_list(ss.spans, span_dict))) {
    return nullptr;
  }
  return d.release();
}

PyObject* resource_spans_dict(const otlp::ResourceSpans& rs) {
  Dict resource;
  if (!resource) return nullptr;
  if (rs.resource &&
      (!resource.set("attributes", attributes_dict(rs.resource->attributes)) ||
       !resource.set("dropped_attributes_count", to_py_uint(rs.resource->dropped_attributes_count)))) {
    return nullptr;
  }
  Dict d;
  if (!d || !d.set("resource", resource.release()) ||
      !d.set("scope_spans", to_py_list(rs.scope_spans, scope_spans_dict))) {
    return nullptr;
  }
  return d.release();
}

PyObject* decode_otlp_traces(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const kNames[] = {"data", "limits"};
    PyObject* given[2];
    if (!parse_args(args, kwargs, "decode_otlp_traces", kNames, given)) return nullptr;
    std::string_view data;
    // `data` views memory reached through `keep`, which stays alive until the decode is done.
    Ref keep;
    core::Limits limits;
    if (!arg_bytes(given[0], "data", &data, &keep) || !arg_limits(given[1], "limits", &limits))
      return nullptr;
    core::Result<otlp::ResourceSpansList> decoded =
        otlp::decode_otlp_body(data, limits.max_otlp_request_bytes);
    // Decoder errors surface as ValueError with the error's display text.
    if (!decoded.ok()) return raise_value_error(decoded.error().display());
    Dict d;
    // The result is a single-key dict: {"resource_spans": [...]}.
    if (!d || !d.set("resource_spans", to_py_list(decoded.value(), resource_spans_dict))) return nullptr;
    return d.release();
  });
}

// The two encoders share everything up to the last step: one request, or split bodies.
PyObject* encode_otlp(PyObject* args, PyObject* kwargs, bool split) {
  ExportArgs call;
  // The function name passed in is the one that argument errors report.
  if (!read_export_args(args, kwargs, split ? "encode_otlp_requests" : "encode_otlp_traces", split, &call)) {
    return nullptr;
  }
  schema::Envelope envelope;
  // Conversion needs the interpreter lock, so it happens before the lock is released.
  if (!envelope_from_py(call.envelope, false, &envelope)) return nullptr;
  // Read while the lock is still held; only plain C++ values go into the unlocked step.
  const core::parallel::Budget budget = export_budget();
  if (!split) {
    core::Result<core::ByteBuffer> request =
        without_lock([&] { return exports::export_otlp_traces(std::move(envelope), call.options, budget); });
    if (!request.ok()) return raise_value_error(request.error().display());
    return to_py_bytes(request.value().view());
  }
  core::Result<otlp::SplitResult> bodies = without_lock([&] {
    return exports::export_otlp_requests(std::move(envelope), call.options, call.compress, budget);
  });
  if (!bodies.ok()) return raise_value_error(bodies.error().display());
  const otlp::SplitResult& result = bodies.value();
  // Each body becomes a bytes object, in span order.
  Ref list(to_py_list(result.bodies, [](const std::string& b) { return to_py_bytes(b); }));
  Ref dropped(to_py_uint(result.dropped));
  if (!list || !dropped) return nullptr;
  PyObject* tuple = PyTuple_New(2);
  if (!tuple) return nullptr;
  // PyTuple_SetItem steals, so the Refs are released to hand over ownership; the result looks like
  // ([body1, body2], 3).
  PyTuple_SetItem(tuple, 0, list.release());
  PyTuple_SetItem(tuple, 1, dropped.release());
  return tuple;
}

// Both wrappers share encode_otlp and differ only in the `split` flag.
PyObject* encode_otlp_traces(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* { return encode_otlp(args, kwargs, false); });
}

PyObject* encode_otlp_requests(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* { return encode_otlp(args, kwargs, true); });
}

}  // namespace

// Docstrings start with the signature line and "--", the form the interpreter reads for its text
// signature.
PyMethodDef encode_otlp_traces_def = {
    "encode_otlp_traces", as_cfunction(&encode_otlp_traces), METH_VARARGS | METH_KEYWORDS,
    "encode_otlp_traces(envelope, pii_mode=\"off\", pii_disabled=None, limits=None)\n--\n\n"};

PyMethodDef encode_otlp_requests_def = {
    "encode_otlp_requests", as_cfunction(&encode_otlp_requests), METH_VARARGS | METH_KEYWORDS,
    "encode_otlp_requests(envelope, pii_mode=\"off\", pii_disabled=None, limits=None, compress=True)\n--\n\n"
    "Split the envelope's spans into OTLP trace export request bodies, each at most "
    "`max_otlp_request_bytes` as sent (gzip-compressed when `compress` is true; the uncompressed "
    "encoding must fit too). A receiver rejects an oversized request whole, so one big batch would "
    "lose every span in it. A span too big alone first sheds content (payloads, then message "
    "attributes largest first, then event attributes, then other string attributes longest "
    "first) and is marked otlp_attribute_truncated. Returns `(bodies, dropped)`: the bodies in "
    "span order, and the number of spans that did not fit even with all that shed, which is "
    "reported here because the core has no other channel for that loss."};

PyMethodDef decode_otlp_traces_def = {
    "decode_otlp_traces", as_cfunction(&decode_otlp_traces), METH_VARARGS | METH_KEYWORDS,
    "decode_otlp_traces(data, limits=None)\n--\n\n"
    "Decode an OTLP trace export request, plain or gzip-compressed as encode_otlp_requests "
    "sends it. A gzip body may inflate to at most `max_otlp_request_bytes` of `limits` (the "
    "bound every body of encode_otlp_requests with the same limits keeps); a larger one raises "
    "ValueError instead of taking the memory."};

}  // namespace korvel::python
