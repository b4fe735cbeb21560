// Span from the host's span object. The LLM, agent and tool descriptions have no typed
// fields: they are flattened into Span.extra after the span's own attributes, followed by
// the limitation texts that have no code of their own.
#include "otlp/extra_keys.h"
#include "python/envelope_from_py.h"
#include "python/model_from_py.h"
#include "schema/vocabulary.h"

namespace korvel::python {
namespace {

using namespace model;
using schema::AnyValue;
using schema::KeyValue;
namespace keys = otlp::keys;

using MapFn = std::optional<int32_t> (*)(std::string_view);

// Room reserved before the LLM description is flattened. llm() appends at least one entry and at
// most 25 (the operation plus 24 optional ones), so 16 covers a usual subset; beyond it the vector
// simply grows.
constexpr size_t kTypicalFlattened = 16;

// obj.<name> through the enum rule: unknown texts give the zero value.
bool enum_attr(PyObject* obj, PyObject* name, MapFn map, int32_t* out) {
  std::string text;
  if (!attr(obj, name, &text, enum_value_text)) return false;
  *out = map(text).value_or(0);
  return true;
}

// A new entry's value, constructed in place (an AnyValue is large to move).
AnyValue& add_entry(std::vector<KeyValue>& extra, const char* key) {
  // The entry is appended first and its value is filled through the returned reference; both
  // callers here fill it before appending another entry, as a later append may move the vector's
  // storage.
  KeyValue& kv = extra.emplace_back();
  kv.key = key;
  return kv.value.emplace();
}

// Unconditional: used for the required name or operation of a description and for each unmapped
// limitation text.
void add_string(std::vector<KeyValue>& extra, const char* key, std::string value) {
  AnyValue& v = add_entry(extra, key);
  v.kind = AnyValue::Kind::String;
  v.string_value = std::move(value);
}

// One optional extra entry: nothing when the attribute is None.
template <class T, class F, class Make>
bool extra_entry(PyObject* obj, PyObject* name, const char* key, std::vector<KeyValue>& extra, F convert,
                 Make make) {
  T value{};
  bool present = false;
  // present tells whether the attribute held a value; a failed conversion returns false before
  // anything is appended, and when present is false the default T is simply dropped.
  if (!attr_opt(obj, name, &value, convert, &present)) return false;
  if (present) make(std::move(value), add_entry(extra, key));
  return true;
}

// Plain text by default; enum-typed attributes pass enum_or_str_text or enum_value_text instead.
bool opt_string_entry(PyObject* o, PyObject* name, const char* key, std::vector<KeyValue>& extra,
                      bool (*convert)(PyObject*, std::string*) = to_str) {
  return extra_entry<std::string>(o, name, key, extra, convert, [](std::string s, AnyValue& v) {
    v.kind = AnyValue::Kind::String;
    v.string_value = std::move(s);
  });
}
bool opt_int_entry(PyObject* o, PyObject* name, const char* key, std::vector<KeyValue>& extra) {
  return extra_entry<int64_t>(o, name, key, extra, to_i64, [](int64_t i, AnyValue& v) {
    v.kind = AnyValue::Kind::Int;
    v.int_value = i;
  });
}
bool opt_double_entry(PyObject* o, PyObject* name, const char* key, std::vector<KeyValue>& extra) {
  return extra_entry<double>(o, name, key, extra, to_f64, [](double d, AnyValue& v) {
    v.kind = AnyValue::Kind::Double;
    v.double_value = d;
  });
}
bool opt_list_entry(PyObject* o, PyObject* name, const char* key, std::vector<KeyValue>& extra) {
  return extra_entry<std::vector<std::string>>(o, name, key, extra, to_str_list,
                                               [](std::vector<std::string> list, AnyValue& v) {
                                                 v.kind = AnyValue::Kind::Array;
                                                 // Sized once to the list's length, then each element
                                                 // is made a String holding the moved text; an empty
                                                 // list still gives an Array entry with no elements,
                                                 // where None gives no entry at all.
                                                 v.array_value.resize(list.size());
                                                 for (size_t i = 0; i < list.size(); ++i) {
                                                   v.array_value[i].kind = AnyValue::Kind::String;
                                                   v.array_value[i].string_value = std::move(list[i]);
                                                 }
                                               });
}

// The operation is required and always comes first; the optional entries follow in the fixed order
// below. The && chain stops at the first failure, and the entries appended before it stay in
// extra, since the caller then returns false.
bool llm(PyObject* o, std::vector<KeyValue>& extra) {
  const Names& n = *names();
  std::string operation;
  if (!attr(o, n.operation, &operation, enum_or_str_text)) return false;
  add_string(extra, keys::kOperationName, std::move(operation));
  return opt_string_entry(o, n.provider, keys::kProviderName, extra, enum_or_str_text) &&
         opt_string_entry(o, n.request_model, keys::kRequestModel, extra) &&
         opt_string_entry(o, n.response_model, keys::kResponseModel, extra) &&
         opt_string_entry(o, n.response_id, keys::kResponseId, extra) &&
         opt_string_entry(o, n.prompt_name, keys::kPromptName, extra) &&
         opt_int_entry(o, n.input_tokens, keys::kUsageInputTokens, extra) &&
         opt_int_entry(o, n.output_tokens, keys::kUsageOutputTokens, extra) &&
         opt_int_entry(o, n.cache_read_input_tokens, keys::kUsageCacheReadInputTokens, extra) &&
         opt_int_entry(o, n.cache_creation_input_tokens, keys::kUsageCacheCreationInputTokens, extra) &&
         opt_int_entry(o, n.reasoning_output_tokens, keys::kUsageReasoningOutputTokens, extra) &&
         opt_int_entry(o, n.max_tokens, keys::kRequestMaxTokens, extra) &&
         opt_int_entry(o, n.seed, keys::kRequestSeed, extra) &&
         opt_int_entry(o, n.choice_count, keys::kRequestChoiceCount, extra) &&
         opt_double_entry(o, n.temperature, keys::kRequestTemperature, extra) &&
         opt_double_entry(o, n.top_p, keys::kRequestTopP, extra) &&
         opt_double_entry(o, n.top_k, keys::kRequestTopK, extra) &&
         opt_double_entry(o, n.frequency_penalty, keys::kRequestFrequencyPenalty, extra) &&
         opt_double_entry(o, n.presence_penalty, keys::kRequestPresencePenalty, extra) &&
         opt_double_entry(o, n.time_to_first_chunk_s, keys::kResponseTimeToFirstChunk, extra) &&
         extra_entry<bool>(o, n.stream, keys::kRequestStream, extra, to_bool,
                           [](bool b, AnyValue& v) {
                             v.kind = AnyValue::Kind::Bool;
                             v.bool_value = b;
                           }) &&
         opt_list_entry(o, n.stop_sequences, keys::kRequestStopSequences, extra) &&
         opt_list_entry(o, n.finish_reasons, keys::kResponseFinishReasons, extra) &&
         opt_list_entry(o, n.encoding_formats, keys::kRequestEncodingFormats, extra) &&
         opt_string_entry(o, n.output_type, keys::kOutputType, extra, enum_or_str_text);
}

// Same pattern as llm(): the required name is the first entry, then the optional ones; agent_type
// is read through enum_value_text.
bool agent(PyObject* o, std::vector<KeyValue>& extra) {
  const Names& n = *names();
  std::string name;
  if (!attr(o, n.name, &name, to_str)) return false;
  add_string(extra, keys::kAgentName, std::move(name));
  return opt_string_entry(o, n.id, keys::kAgentId, extra) &&
         opt_string_entry(o, n.description, keys::kAgentDescription, extra) &&
         opt_string_entry(o, n.version, keys::kKorvelAgentVersion, extra) &&
         opt_string_entry(o, n.parent_agent, keys::kKorvelAgentParent, extra) &&
         opt_string_entry(o, n.agent_type, keys::kKorvelAgentType, extra, enum_value_text);
}

// Same pattern again: the tool name first, then the optional call id, description, type (enum or
// text) and execution type (enum value).
bool tool(PyObject* o, std::vector<KeyValue>& extra) {
  const Names& n = *names();
  std::string name;
  if (!attr(o, n.name, &name, to_str)) return false;
  add_string(extra, keys::kToolName, std::move(name));
  return opt_string_entry(o, n.call_id, keys::kToolCallId, extra) &&
         opt_string_entry(o, n.description, keys::kToolDescription, extra) &&
         opt_string_entry(o, n.type, keys::kToolType, extra, enum_or_str_text) &&
         opt_string_entry(o, n.execution_type, keys::kKorvelToolExecutionType, extra, enum_value_text);
}

// A protocol meta object: None leaves the field absent.
template <class M, class F>
bool meta(PyObject* o, PyObject* name, std::optional<M>* out, F read) {
  Ref v;
  if (!get(o, name, &v)) return false;
  // None is a success with the optional left disengaged; otherwise it is engaged first, read fills
  // it, and read's result is returned as is.
  if (v.get() == Py_None) return true;
  return read(v.get(), &out->emplace());
}

bool transport(PyObject* o, schema::TransportAttributes* t) {
  const Names& n = *names();
  Ref timing;
  // The timing object is fetched with get, not meta, so it has no None branch; connection id,
  // protocol and direction come next, the two enums through enum_attr so unknown texts give 0.
  if (!get(o, n.timing, &timing) || !attr(o, n.connection_id, &t->connection_id, to_str) ||
      !enum_attr(o, n.protocol, schema::vocab::map_protocol, &t->protocol) ||
      !enum_attr(o, n.direction, schema::vocab::map_direction, &t->direction)) {
    return false;
  }
  // Timing is engaged unconditionally once the fields above succeed, and its five millisecond
  // figures are read as 32-bit floats.
  schema::TransportTiming& tt = t->timing.emplace();
  PyObject* ti = timing.get();
  if (!attr(ti, n.tcp_connect_ms, &tt.tcp_connect_ms, to_f32) ||
      !attr(ti, n.tls_handshake_ms, &tt.tls_handshake_ms, to_f32) ||
      !attr(ti, n.ttfb_ms, &tt.ttfb_ms, to_f32) || !attr(ti, n.transfer_ms, &tt.transfer_ms, to_f32) ||
      !attr(ti, n.ttft_ms, &tt.ttft_ms, to_f32)) {
    return false;
  }
  // Sizes, modalities, streaming flags and chunk index are required; each protocol meta (http,
  // grpc, websocket, mcp, sse, a2a) is optional, with None leaving it absent, and the two blob
  // refs are optional texts.
  return attr(o, n.request_size, &t->request_size, to_i32) &&
         attr(o, n.response_size, &t->response_size, to_i32) &&
         enum_attr(o, n.request_modality, schema::vocab::map_modality, &t->request_modality) &&
         enum_attr(o, n.response_modality, schema::vocab::map_modality, &t->response_modality) &&
         attr(o, n.is_streaming, &t->is_streaming, to_bool) &&
         attr(o, n.chunk_index, &t->chunk_index, to_i32) &&
         attr(o, n.is_final_chunk, &t->is_final_chunk, to_bool) &&
         attr(o, n.connection_reused, &t->connection_reused, to_bool) &&
         meta(o, n.http, &t->http,
              [&](PyObject* m, schema::HttpMeta* h) {
                return attr(m, n.method, &h->method, to_str) && attr(m, n.url, &h->url, to_str) &&
                       attr(m, n.status_code, &h->status_code, to_i32);
              }) &&
         meta(o, n.grpc, &t->grpc,
              [&](PyObject* m, schema::GrpcMeta* g) {
                // In gRPC meta only service and method are required; stream id, status code and
                // encoding may be missing.
                return attr(m, n.service, &g->service, to_str) && attr(m, n.method, &g->method, to_str) &&
                       attr_opt(m, n.stream_id, &g->stream_id, to_i32) &&
                       attr_opt(m, n.status_code, &g->status_code, to_i32) &&
                       opt_str(m, n.encoding, &g->encoding);
              }) &&
         meta(o, n.websocket, &t->websocket,
              [&](PyObject* m, schema::WebSocketMeta* w) {
                return attr(m, n.opcode, &w->opcode, to_i32) && attr(m, n.direction, &w->direction, to_str);
              }) &&
         meta(o, n.mcp, &t->mcp,
              [&](PyObject* m, schema::McpMeta* c) {
                return attr(m, n.rpc_method, &c->rpc_method, to_str) && opt_str(m, n.rpc_id, &c->rpc_id);
              }) &&
         meta(o, n.sse, &t->sse,
              [&](PyObject* m, schema::SseMeta* s) { return opt_str(m, n.event_type, &s->event_type); }) &&
         meta(o, n.a2a, &t->a2a,
              [&](PyObject* m, schema::A2aMeta* a) {
                return attr(m, n.task_id, &a->task_id, to_str) && attr(m, n.transport, &a->transport, to_str);
              }) &&
         opt_str(o, n.request_blob_ref, &t->request_blob_ref) &&
         opt_str(o, n.response_blob_ref, &t->response_blob_ref);
}

bool capture_integrity(PyObject* o, schema::CaptureIntegrity* ci, std::vector<std::string>* unmapped) {
  const Names& n = *names();
  // Each limitation text maps to a code; an unknown one gets kVocabularyUnmapped in the codes and
  // its text is kept in unmapped, so what it said can still be recorded. E.g. one known and one
  // unknown text give two codes and one kept text.
  bool ok = each_value(o, n.limitations, [&](PyObject* item) {
    std::string text;
    if (!enum_or_str_text(item, &text)) return false;
    if (std::optional<int32_t> code = schema::vocab::map_limitation(text)) {
      ci->limitation_codes.push_back(*code);
    } else {
      ci->limitation_codes.push_back(schema::vocab::kVocabularyUnmapped);
      unmapped->push_back(std::move(text));
    }
    return true;
  });
  // The flags are read only after every limitation is handled; a failed item stops the walk and
  // returns false.
  return ok && attr(o, n.request_headers_captured, &ci->request_headers_captured, to_bool) &&
         attr(o, n.request_body_captured, &ci->request_body_captured, to_bool) &&
         attr(o, n.response_headers_captured, &ci->response_headers_captured, to_bool) &&
         attr(o, n.response_body_captured, &ci->response_body_captured, to_bool) &&
         attr(o, n.redacted, &ci->redacted, to_bool) && attr(o, n.truncated, &ci->truncated, to_bool) &&
         attr(o, n.dropped_chunk_count, &ci->dropped_chunk_count, to_i32);
}

bool correlation(PyObject* o, schema::CorrelationInfo* c) {
  const Names& n = *names();
  std::string strategy;
  bool has_strategy = false;
  // strategy is optional, and has_strategy records whether it was there, so parent_source is set
  // only then.
  if (!attr(o, n.confidence, &c->confidence, to_f32) || !opt_str(o, n.operation_id, &c->operation_id) ||
      !opt_str(o, n.request_id, &c->request_id) || !opt_str(o, n.attempt_id, &c->attempt_id) ||
      !attr_opt(o, n.strategy, &strategy, enum_or_str_text, &has_strategy) ||
      !attr_opt(o, n.active_span_id_at_capture, &c->active_span_id_at_capture, id_bytes)) {
    return false;
  }
  // An unknown strategy text sets parent_source to 0; an absent one leaves it as it was.
  if (has_strategy) c->parent_source = schema::vocab::map_parent_source(strategy).value_or(0);
  return true;
}

}  // namespace

// Reads the context ids, name, kind, times and status, then the extra attributes, flattened
// descriptions, transport, capture integrity, correlation, events and links. Each step returns
// false at its first failure, leaving s partly filled; nothing is undone.
bool span_from_py(PyObject* o, schema::Span* s) {
  const Names& n = *names();
  Ref context;
  if (!get(o, n.context, &context) || !attr(context.get(), n.trace_id, &s->trace_id, id_bytes) ||
      !attr(context.get(), n.span_id, &s->span_id, id_bytes) || !attr(o, n.name, &s->name, to_str) ||
      !enum_attr(o, n.kind, schema::vocab::map_span_kind, &s->kind) ||
      !attr(o, n.start_time_ns, &s->start_time_unix_nano, to_u64) ||
      !attr(o, n.end_time_ns, &s->end_time_unix_nano, to_u64)) {
    return false;
  }
  // The status is always engaged here; its code goes through enum_attr, so an unknown status text
  // gives 0.
  schema::Status& status = s->status.emplace();
  if (!enum_attr(o, n.status, schema::vocab::map_status_code, &status.code) ||
      !attr(o, n.status_message, &status.message, to_str) ||
      !attr(o, n.input_data, &s->input_data, to_bytes) ||
      !attr(o, n.output_data, &s->output_data, to_bytes) ||
      !attr_opt(o, n.parent_span_id, &s->parent_span_id, id_bytes) ||
      !opt_str(o, n.error_type, &s->error_type) || !opt_str(o, n.server_address, &s->server_address) ||
      !attr_opt(o, n.server_port, &s->server_port, to_i32) ||
      !opt_str(o, n.workflow_name, &s->workflow_name)) {
    return false;
  }
  Ref extra;
  // Unknown capture source texts are stored as 0, so the list keeps one code per item.
  bool ok = each_value(o, n.capture_sources, [&](PyObject* item) {
    std::string text;
    if (!enum_value_text(item, &text)) return false;
    s->capture_sources.push_back(schema::vocab::map_capture_source(text).value_or(0));
    return true;
  });
  if (!ok || !get(o, n.extra, &extra)) return false;
  // Only a list's length is known up front; reserving it lets the span's own attributes be
  // appended without regrowth.
  if (PyList_Check(extra.get())) s->extra.reserve(static_cast<size_t>(PyList_Size(extra.get())));
  // A failure in the pairs goes through name_field with the extra attribute's name instead of a
  // bare false.
  if (!pairs(extra.get(), &s->extra)) return name_field(o, n.extra);

  // The LLM, agent and tool descriptions, each optional, flattened in that order.
  using Flatten = bool (*)(PyObject*, std::vector<KeyValue>&);
  const std::pair<PyObject*, Flatten> described[] = {{n.gen_ai, llm}, {n.agent, agent}, {n.tool, tool}};
  // The span's own attributes come first in extra, then the descriptions in this order; a None
  // description adds nothing, e.g. a tool span with no LLM or agent gets only the tool entries.
  for (const auto& [name, flatten] : described) {
    Ref v;
    if (!get(o, name, &v)) return false;
    if (v.get() == Py_None) continue;
    // Room for a typical LLM description, so the entries are not moved as the vector grows.
    if (name == n.gen_ai) s->extra.reserve(s->extra.size() + kTypicalFlattened);
    if (!flatten(v.get(), s->extra)) return false;
  }

  // Unknown limitation texts gather here while capture integrity is read, and are appended only
  // after both metas succeed, so they follow the flattened descriptions.
  std::vector<std::string> unmapped;
  if (!meta(o, n.transport, &s->transport, transport) ||
      !meta(o, n.capture_integrity, &s->capture_integrity, [&](PyObject* ci, schema::CaptureIntegrity* out) {
        return capture_integrity(ci, out, &unmapped);
      })) {
    return false;
  }
  // One entry per text under the same key, in read order: two unknown limitations give two
  // kKorvelLimitationUnmapped entries.
  for (std::string& text : unmapped) add_string(s->extra, keys::kKorvelLimitationUnmapped, std::move(text));
  if (!meta(o, n.correlation, &s->correlation, correlation)) return false;

  ok = each(o, n.events, [&](PyObject* e) {
    // Each event is appended before its fields are read, so a failing event leaves a partial entry
    // at the end of events when false is returned.
    schema::SpanEvent& ev = s->events.emplace_back();
    return attr(e, n.name, &ev.name, to_str) && attr(e, n.timestamp_ns, &ev.time_unix_nano, to_u64) &&
           attr(e, n.attributes, &ev.attributes, pairs);
  });
  if (!ok) return false;
  return each(o, n.links, [&](PyObject* l) {
    // Links are read like events; a link's reason is optional, mapped only when present, and an
    // unknown reason gives 0.
    schema::SpanLink& link = s->links.emplace_back();
    std::string reason;
    bool has_reason = false;
    if (!attr(l, n.trace_id, &link.trace_id, id_bytes) || !attr(l, n.span_id, &link.span_id, id_bytes) ||
        !attr_opt(l, n.reason, &reason, enum_or_str_text, &has_reason)) {
      return false;
    }
    if (has_reason) link.reason = schema::vocab::map_link_reason(reason).value_or(0);
    return true;
  });
}

}  // namespace korvel::python
