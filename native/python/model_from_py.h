// Reading the host's model objects (envelopes, spans, snapshots) by attribute access and
// iteration. Every converter returns false with the Python exception of the failing access
// or conversion set, unchanged: AttributeError for a missing attribute, TypeError for a
// value of the wrong kind, OverflowError for an integer out of range, the interpreter's
// encoding error for text that cannot be UTF-8 encoded, and whatever the host objects raise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "python/py.h"
#include "schema/records.h"

namespace korvel::python::model {

// Interned attribute names, created once. The list keeps its hand layout: the formatter
// cannot lay out a macro of this shape stably.
// clang-format off
#define KORVEL_MODEL_NAMES(X)                                                                  \
  X(spans) X(state_snapshots) X(header) X(sdk) X(event_id) X(api_key) X(sent_at_ns) X(name)   \
  X(version) X(python_version) X(os) X(arch) X(adapters) X(interceptors)                      \
  X(otel_semconv_version) X(shell) X(resource) X(service_name) X(release) X(environment)      \
  X(trace_id) X(span_id) X(value) X(timestamp_ns) X(snapshot_type) X(turn_index)             \
  X(conversation_state) X(attributes) X(input_refs) X(key) X(content_hash) X(blob_ref)       \
  X(tool_definitions) X(set_hash) X(tools) X(parameters_schema) X(description) X(hash) X(type) \
  X(context) X(kind) X(start_time_ns) X(end_time_ns) X(status) X(status_message)             \
  X(input_data) X(output_data) X(parent_span_id) X(error_type) X(server_address)             \
  X(server_port) X(workflow_name) X(capture_sources) X(extra) X(gen_ai) X(agent) X(tool)      \
  X(transport) X(capture_integrity) X(correlation) X(events) X(links) X(operation)           \
  X(provider) X(request_model) X(response_model) X(response_id) X(prompt_name)               \
  X(input_tokens) X(output_tokens) X(cache_read_input_tokens)                                \
  X(cache_creation_input_tokens) X(reasoning_output_tokens) X(max_tokens) X(seed)            \
  X(choice_count) X(temperature) X(top_p) X(top_k) X(frequency_penalty) X(presence_penalty)  \
  X(time_to_first_chunk_s) X(stream) X(stop_sequences) X(finish_reasons)                     \
  X(encoding_formats) X(output_type) X(id) X(parent_agent) X(agent_type) X(call_id)          \
  X(execution_type) X(timing) X(connection_id) X(protocol) X(direction) X(tcp_connect_ms)    \
  X(tls_handshake_ms) X(ttfb_ms) X(transfer_ms) X(ttft_ms) X(request_size) X(response_size)  \
  X(request_modality) X(response_modality) X(is_streaming) X(chunk_index) X(is_final_chunk)  \
  X(connection_reused) X(http) X(grpc) X(websocket) X(mcp) X(sse) X(a2a) X(request_blob_ref) \
  X(response_blob_ref) X(method) X(url) X(status_code) X(service) X(stream_id) X(encoding)    \
  X(opcode) X(rpc_method) X(rpc_id) X(event_type) X(task_id) X(limitations)                  \
  X(request_headers_captured) X(request_body_captured) X(response_headers_captured)          \
  X(response_body_captured) X(redacted) X(truncated) X(dropped_chunk_count) X(confidence)    \
  X(operation_id) X(request_id) X(attempt_id) X(strategy) X(active_span_id_at_capture)       \
  X(reason) X(_value_)
// clang-format on

struct Names {
#define KORVEL_MODEL_NAME_MEMBER(n) PyObject* n = nullptr;
  KORVEL_MODEL_NAMES(KORVEL_MODEL_NAME_MEMBER)
#undef KORVEL_MODEL_NAME_MEMBER
};

// The interned names; nullptr with an exception set if they could not be created.
const Names* names();

// obj.<name> as a new reference.
inline bool get(PyObject* obj, PyObject* name, Ref* out) {
  *out = Ref(PyObject_GetAttr(obj, name));
  return static_cast<bool>(*out);
}

// Value kinds.
bool to_str(PyObject* v, std::string* out);
bool to_u64(PyObject* v, uint64_t* out);
bool to_i64(PyObject* v, int64_t* out);
bool to_i32(PyObject* v, int32_t* out);
bool to_f64(PyObject* v, double* out);
bool to_f32(PyObject* v, float* out);
bool to_bool(PyObject* v, bool* out);
bool to_bytes(PyObject* v, std::string* out);  // any sequence of ints in 0..255, str refused
bool to_str_list(PyObject* v, std::vector<std::string>* out);
// The text of obj.value, which must be a str.
bool enum_value_text(PyObject* v, std::string* out);
// obj.value when the object has one (it must be a str), else the object itself as a str.
bool enum_or_str_text(PyObject* v, std::string* out);
// An iterable of (key, value) pairs into KeyValues, appended in order.
bool pairs(PyObject* v, std::vector<schema::KeyValue>* out);
// obj.value as bytes (identifier objects).
bool id_bytes(PyObject* v, std::string* out);

// Says where a value that failed its conversion was: a TypeError or AttributeError raised while
// converting obj.<name> becomes a TypeError "<type of obj>.<name>: <what was wrong>", an
// OverflowError keeps its type and gains the same prefix; the original is chained as the cause
// and the new exception's `field` attribute holds "<type>.<name>". An error that already names
// its field (one of a nested object) and any other exception pass unchanged. Returns false.
bool name_field(PyObject* obj, PyObject* name);

// A value kind: a plain converter function, whose failures name the field. Nested objects are
// read by other callables and name their own fields.
template <class T, class F>
constexpr bool kValueKind = std::is_same_v<F, bool (*)(PyObject*, T*)>;

// Attribute reads combined with a kind.
template <class T, class F>
bool attr(PyObject* obj, PyObject* name, T* out, F convert) {
  Ref v;
  if (!get(obj, name, &v)) return false;
  if constexpr (kValueKind<T, F>) {
    return convert(v.get(), out) || name_field(obj, name);
  } else {
    return convert(v.get(), out);
  }
}
// As `attr`, but None leaves `out` untouched and reports absence through `present`.
template <class T, class F>
bool attr_opt(PyObject* obj, PyObject* name, T* out, F convert, bool* present = nullptr) {
  Ref v;
  if (!get(obj, name, &v)) return false;
  if (v.get() == Py_None) {
    if (present) *present = false;
    return true;
  }
  if (present) *present = true;
  if constexpr (kValueKind<T, F>) {
    return convert(v.get(), out) || name_field(obj, name);
  } else {
    return convert(v.get(), out);
  }
}
// obj.<name> as a str, None leaving `out` empty.
inline bool opt_str(PyObject* obj, PyObject* name, std::string* out) {
  return attr_opt(obj, name, out, to_str);
}

// Iterates obj.<name>, calling fn(item) for each element; false on the first failure. A value
// that is not iterable, or whose iteration fails, names the field as a value of the wrong kind
// does; fn names the fields of what it reads itself.
template <class F>
bool each(PyObject* obj, PyObject* name, F fn) {
  Ref v;
  if (!get(obj, name, &v)) return false;
  Ref it(PyObject_GetIter(v.get()));
  if (!it) return name_field(obj, name);
  for (;;) {
    Ref item(PyIter_Next(it.get()));
    if (!item) return !PyErr_Occurred() || name_field(obj, name);
    if (!fn(item.get())) return false;
  }
}

// As `each`, for a list of values read by `convert`, whose failures name the field too.
template <class F>
bool each_value(PyObject* obj, PyObject* name, F convert) {
  return each(obj, name, [&](PyObject* item) { return convert(item) || name_field(obj, name); });
}

}  // namespace korvel::python::model
