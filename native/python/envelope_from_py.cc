// Envelope, header and state snapshots from the host's objects. Attributes are read in a
// fixed order, which decides which error is reported when several are wrong.
#include "python/envelope_from_py.h"

#include "python/model_from_py.h"
#include "schema/vocabulary.h"

namespace korvel::python {
namespace {

using namespace model;

// The && chain stops at the first failing attribute, so that attribute's error is the one reported
// and the later fields of t stay untouched.
bool tool_definition(PyObject* o, schema::ToolDefinition* t) {
  // Reached only through envelope_from_py, which has already checked names() for null.
  const Names& n = *names();
  return attr(o, n.name, &t->name, to_str) && attr(o, n.parameters_schema, &t->parameters_schema, to_bytes) &&
         opt_str(o, n.description, &t->description) && opt_str(o, n.version, &t->version) &&
         opt_str(o, n.hash, &t->hash) && attr_opt(o, n.type, &t->type, enum_or_str_text);
}

bool snapshot(PyObject* o, schema::StateSnapshot* s) {
  const Names& n = *names();
  std::string type_text;
  if (!attr(o, n.trace_id, &s->trace_id, id_bytes) || !attr(o, n.span_id, &s->span_id, id_bytes) ||
      !attr(o, n.timestamp_ns, &s->timestamp_ns, to_u64) || !attr(o, n.snapshot_type, &type_text, to_str)) {
    return false;
  }
  // Snapshot type text that the vocabulary does not map becomes 0 instead of an error.
  s->snapshot_type = schema::vocab::map_snapshot_type(type_text).value_or(0);
  Ref tools;
  if (!attr(o, n.turn_index, &s->turn_index, to_i32) ||
      !attr(o, n.conversation_state, &s->conversation_state, to_bytes) ||
      !attr(o, n.attributes, &s->attributes, pairs)) {
    return false;
  }
  // Each ref is built locally and appended only once all its fields have converted.
  bool ok = each(o, n.input_refs, [&](PyObject* r) {
    schema::InputRef ref;
    if (!attr(r, n.key, &ref.key, to_str) || !attr(r, n.content_hash, &ref.content_hash, to_str) ||
        !opt_str(r, n.blob_ref, &ref.blob_ref)) {
      return false;
    }
    s->input_refs.push_back(std::move(ref));
    return true;
  });
  if (!ok || !get(o, n.tool_definitions, &tools)) return false;
  // None leaves tool_definitions empty; any other object must carry set_hash and tools.
  if (tools.get() == Py_None) return true;
  schema::ToolDefinitionSet& set = s->tool_definitions.emplace();
  if (!attr(tools.get(), n.set_hash, &set.set_hash, to_str)) return false;
  return each(tools.get(), n.tools, [&](PyObject* t) {
    // Each tool is appended first and then filled in place, so a failure leaves that partly filled
    // tool last in the vector.
    set.tools.emplace_back();
    return tool_definition(t, &set.tools.back());
  });
}

bool header(PyObject* o, schema::EnvelopeHeader* h) {
  const Names& n = *names();
  Ref sdk, resource;
  // The sdk object is fetched here, but its fields are read only after event_id, api_key and
  // sent_at_ns.
  if (!get(o, n.sdk, &sdk) || !attr(o, n.event_id, &h->event_id, to_str) ||
      !attr(o, n.api_key, &h->api_key, to_str) || !attr(o, n.sent_at_ns, &h->sent_at_unix_nano, to_u64)) {
    return false;
  }
  // Unlike resource, sdk is not checked for None: info is always emplaced and its fields read.
  schema::SdkInfo& info = h->sdk.emplace();
  PyObject* s = sdk.get();
  if (!attr(s, n.name, &info.name, to_str) || !attr(s, n.version, &info.version, to_str) ||
      !attr(s, n.python_version, &info.python_version, to_str) || !attr(s, n.os, &info.os, to_str) ||
      !attr(s, n.arch, &info.arch, to_str) || !attr(s, n.adapters, &info.adapters, to_str_list) ||
      !attr(s, n.interceptors, &info.interceptors, to_str_list) ||
      !attr(s, n.otel_semconv_version, &info.otel_semconv_version, to_str) ||
      !attr(s, n.shell, &info.shell, to_str) || !get(o, n.resource, &resource)) {
    return false;
  }
  if (resource.get() == Py_None) return true;
  schema::ResourceInfo& r = h->resource.emplace();
  PyObject* res = resource.get();
  return attr(res, n.service_name, &r.service_name, to_str) && attr(res, n.release, &r.release, to_str) &&
         attr(res, n.environment, &r.environment, to_str);
}

// Items are built in place: moving a span into the vector costs a pass over some fifty
// members. (No reserve from the list's length: an allocation of the same large size on every
// call is mapped afresh by malloc each time, and its page faults cost more than regrowth.)
template <class P>
P& add_item(std::vector<schema::EnvelopeItem>& items, const char* type) {
  // The returned reference is used before the next add_item call, which could reallocate items and
  // invalidate it.
  schema::EnvelopeItem& item = items.emplace_back();
  item.header.emplace().type = type;
  // Constructs a payload of type P in the item and returns it for the converter to fill.
  return item.payload.emplace<P>();
}

}  // namespace

// Converts spans, then snapshots when include_snapshots is set, then the header. On the first
// failure it returns false, leaving the items appended so far in out.
bool envelope_from_py(PyObject* envelope, bool include_snapshots, schema::Envelope* out) {
  // A null names table stops the conversion before any item is added.
  if (!names()) return false;
  const Names& n = *names();
  bool ok = each(envelope, n.spans,
                 [&](PyObject* s) { return span_from_py(s, &add_item<schema::Span>(out->items, "span")); });
  if (!ok) return false;
  if (include_snapshots) {
    ok = each(envelope, n.state_snapshots, [&](PyObject* s) {
      return snapshot(s, &add_item<schema::StateSnapshot>(out->items, "state_snapshot"));
    });
    if (!ok) return false;
  }
  Ref h;
  if (!get(envelope, n.header, &h)) return false;
  // The header object must be present; it is emplaced into out before its fields are read.
  return header(h.get(), &out->header.emplace());
}

}  // namespace korvel::python
