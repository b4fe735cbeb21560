#include "otlp/codec.h"

#include <utility>

namespace korvel::otlp {

using wire::Reader;
using wire::WireType;
using wire::Writer;

// ---------------------------------------------------------------------------------------
// Sizes (message bodies, without key and length prefix)

namespace {

size_t key_value_size(const KeyValue& kv);

size_t any_value_size(const AnyValue& v) {
  switch (v.kind) {
    case AnyValue::Kind::kNone:
      return 0;
    case AnyValue::Kind::kString:
      return wire::size_bytes_always(1, v.string_value);
    case AnyValue::Kind::kBool:
      return wire::key_size(2) + 1;
    case AnyValue::Kind::kInt:
      return wire::key_size(3) + wire::varint_size(static_cast<uint64_t>(v.int_value));
    case AnyValue::Kind::kDouble:
      return wire::key_size(4) + 8;
    case AnyValue::Kind::kArray: {
      size_t n = 0;
      for (const AnyValue& e : v.array_values) n += wire::size_message(1, any_value_size(e));
      return wire::size_message(5, n);
    }
    case AnyValue::Kind::kKvlist: {
      size_t n = 0;
      for (const KeyValue& e : v.kvlist_values) n += wire::size_message(1, key_value_size(e));
      return wire::size_message(6, n);
    }
    case AnyValue::Kind::kBytes:
      return wire::size_bytes_always(7, v.bytes_value);
  }
  return 0;
}

size_t key_value_size(const KeyValue& kv) {
  size_t n = wire::size_string(1, kv.key);
  if (kv.value) n += wire::size_message(2, any_value_size(*kv.value));
  return n;
}

size_t attributes_size(uint32_t field, const std::vector<KeyValue>& attributes) {
  size_t n = 0;
  for (const KeyValue& kv : attributes) n += wire::size_message(field, key_value_size(kv));
  return n;
}

size_t resource_size(const Resource& r) {
  return attributes_size(1, r.attributes) + wire::size_uint32(2, r.dropped_attributes_count);
}

size_t scope_size(const InstrumentationScope& s) {
  return wire::size_string(1, s.name) + wire::size_string(2, s.version) + attributes_size(3, s.attributes) +
         wire::size_uint32(4, s.dropped_attributes_count);
}

size_t status_size(const Status& s) { return wire::size_string(2, s.message) + wire::size_enum(3, s.code); }

size_t event_size(const Event& e) {
  return wire::size_fixed64(1, e.time_unix_nano) + wire::size_string(2, e.name) + attributes_size(3, e.attributes) +
         wire::size_uint32(4, e.dropped_attributes_count);
}

size_t link_size(const Link& l) {
  return wire::size_bytes(1, l.trace_id) + wire::size_bytes(2, l.span_id) + wire::size_string(3, l.trace_state) +
         attributes_size(4, l.attributes) + wire::size_uint32(5, l.dropped_attributes_count) +
         wire::size_fixed32(6, l.flags);
}

// ---------------------------------------------------------------------------------------
// Writing

void write_key_value(Writer& w, const KeyValue& kv);

void write_any_value(Writer& w, const AnyValue& v) {
  switch (v.kind) {
    case AnyValue::Kind::kNone:
      return;
    case AnyValue::Kind::kString:
      w.bytes_always(1, v.string_value);
      return;
    case AnyValue::Kind::kBool:
      w.varint_always(2, v.bool_value ? 1 : 0);
      return;
    case AnyValue::Kind::kInt:
      w.varint_always(3, static_cast<uint64_t>(v.int_value));
      return;
    case AnyValue::Kind::kDouble:
      w.fixed64_always(4, std::bit_cast<uint64_t>(v.double_value));
      return;
    case AnyValue::Kind::kArray: {
      size_t n = 0;
      for (const AnyValue& e : v.array_values) n += wire::size_message(1, any_value_size(e));
      w.message_header(5, n);
      for (const AnyValue& e : v.array_values) {
        w.message_header(1, any_value_size(e));
        write_any_value(w, e);
      }
      return;
    }
    case AnyValue::Kind::kKvlist: {
      size_t n = 0;
      for (const KeyValue& e : v.kvlist_values) n += wire::size_message(1, key_value_size(e));
      w.message_header(6, n);
      for (const KeyValue& e : v.kvlist_values) {
        w.message_header(1, key_value_size(e));
        write_key_value(w, e);
      }
      return;
    }
    case AnyValue::Kind::kBytes:
      w.bytes_always(7, v.bytes_value);
      return;
  }
}

void write_key_value(Writer& w, const KeyValue& kv) {
  w.string_field(1, kv.key);
  if (kv.value) {
    w.message_header(2, any_value_size(*kv.value));
    write_any_value(w, *kv.value);
  }
}

void write_attributes(Writer& w, uint32_t field, const std::vector<KeyValue>& attributes) {
  for (const KeyValue& kv : attributes) {
    w.message_header(field, key_value_size(kv));
    write_key_value(w, kv);
  }
}

void write_resource(Writer& w, const Resource& r) {
  write_attributes(w, 1, r.attributes);
  w.uint32_field(2, r.dropped_attributes_count);
}

void write_scope(Writer& w, const InstrumentationScope& s) {
  w.string_field(1, s.name);
  w.string_field(2, s.version);
  write_attributes(w, 3, s.attributes);
  w.uint32_field(4, s.dropped_attributes_count);
}

void write_span(Writer& w, const Span& s) {
  w.bytes_field(1, s.trace_id);
  w.bytes_field(2, s.span_id);
  w.string_field(3, s.trace_state);
  w.bytes_field(4, s.parent_span_id);
  w.string_field(5, s.name);
  w.enum_field(6, s.kind);
  w.fixed64_field(7, s.start_time_unix_nano);
  w.fixed64_field(8, s.end_time_unix_nano);
  write_attributes(w, 9, s.attributes);
  w.uint32_field(10, s.dropped_attributes_count);
  for (const Event& e : s.events) {
    w.message_header(11, event_size(e));
    w.fixed64_field(1, e.time_unix_nano);
    w.string_field(2, e.name);
    write_attributes(w, 3, e.attributes);
    w.uint32_field(4, e.dropped_attributes_count);
  }
  w.uint32_field(12, s.dropped_events_count);
  for (const Link& l : s.links) {
    w.message_header(13, link_size(l));
    w.bytes_field(1, l.trace_id);
    w.bytes_field(2, l.span_id);
    w.string_field(3, l.trace_state);
    write_attributes(w, 4, l.attributes);
    w.uint32_field(5, l.dropped_attributes_count);
    w.fixed32_field(6, l.flags);
  }
  w.uint32_field(14, s.dropped_links_count);
  if (s.status) {
    w.message_header(15, status_size(*s.status));
    w.string_field(2, s.status->message);
    w.enum_field(3, s.status->code);
  }
  w.fixed32_field(16, s.flags);
}

}  // namespace

size_t span_size(const Span& s) {
  size_t n = wire::size_bytes(1, s.trace_id) + wire::size_bytes(2, s.span_id) + wire::size_string(3, s.trace_state) +
             wire::size_bytes(4, s.parent_span_id) + wire::size_string(5, s.name) + wire::size_enum(6, s.kind) +
             wire::size_fixed64(7, s.start_time_unix_nano) + wire::size_fixed64(8, s.end_time_unix_nano) +
             attributes_size(9, s.attributes) + wire::size_uint32(10, s.dropped_attributes_count) +
             wire::size_uint32(12, s.dropped_events_count) + wire::size_uint32(14, s.dropped_links_count) +
             wire::size_fixed32(16, s.flags);
  for (const Event& e : s.events) n += wire::size_message(11, event_size(e));
  for (const Link& l : s.links) n += wire::size_message(13, link_size(l));
  if (s.status) n += wire::size_message(15, status_size(*s.status));
  return n;
}

// ---------------------------------------------------------------------------------------
// Whole requests

namespace {

struct ScopeSizes {
  size_t scope_spans = 0;  // body of the ScopeSpans message
  std::vector<size_t> spans;
};

}  // namespace

std::string encode_request(const ResourceSpansList& resource_spans) {
  // Sizes first, in walk order, so that the writing pass needs no recomputation.
  std::vector<size_t> rs_sizes;
  std::vector<ScopeSizes> ss_sizes;
  size_t total = 0;
  for (const ResourceSpans& rs : resource_spans) {
    size_t n = wire::size_string(3, rs.schema_url);
    if (rs.resource) n += wire::size_message(1, resource_size(*rs.resource));
    for (const ScopeSpans& ss : rs.scope_spans) {
      ScopeSizes sizes;
      size_t m = wire::size_string(3, ss.schema_url);
      if (ss.scope) m += wire::size_message(1, scope_size(*ss.scope));
      sizes.spans.reserve(ss.spans.size());
      for (const Span& span : ss.spans) {
        sizes.spans.push_back(span_size(span));
        m += wire::size_message(2, sizes.spans.back());
      }
      sizes.scope_spans = m;
      n += wire::size_message(2, m);
      ss_sizes.push_back(std::move(sizes));
    }
    rs_sizes.push_back(n);
    total += wire::size_message(1, n);
  }

  std::string out;
  out.resize(total);
  Writer w(out.data());
  size_t scope_index = 0;
  for (size_t i = 0; i < resource_spans.size(); ++i) {
    const ResourceSpans& rs = resource_spans[i];
    w.message_header(1, rs_sizes[i]);
    if (rs.resource) {
      w.message_header(1, resource_size(*rs.resource));
      write_resource(w, *rs.resource);
    }
    for (const ScopeSpans& ss : rs.scope_spans) {
      const ScopeSizes& sizes = ss_sizes[scope_index++];
      w.message_header(2, sizes.scope_spans);
      if (ss.scope) {
        w.message_header(1, scope_size(*ss.scope));
        write_scope(w, *ss.scope);
      }
      for (size_t k = 0; k < ss.spans.size(); ++k) {
        w.message_header(2, sizes.spans[k]);
        write_span(w, ss.spans[k]);
      }
      w.string_field(3, ss.schema_url);
    }
    w.string_field(3, rs.schema_url);
  }
  return out;
}

GroupEncoder::GroupEncoder(const std::optional<Resource>& resource, const std::string& resource_schema_url,
                           const std::optional<InstrumentationScope>& scope, const std::string& scope_schema_url)
    : resource_(resource),
      resource_schema_url_(resource_schema_url),
      scope_(scope),
      scope_schema_url_(scope_schema_url) {
  if (resource_) resource_size_ = resource_size(*resource_);
  if (scope_) scope_size_ = scope_size(*scope_);
}

size_t GroupEncoder::scope_spans_size(size_t spans_bytes) const {
  size_t n = spans_bytes + wire::size_string(3, scope_schema_url_);
  if (scope_) n += wire::size_message(1, scope_size_);
  return n;
}

size_t GroupEncoder::resource_spans_size(size_t spans_bytes) const {
  size_t n = wire::size_message(2, scope_spans_size(spans_bytes)) + wire::size_string(3, resource_schema_url_);
  if (resource_) n += wire::size_message(1, resource_size_);
  return n;
}

size_t GroupEncoder::request_size(size_t spans_bytes) const {
  return wire::size_message(1, resource_spans_size(spans_bytes));
}

void GroupEncoder::write(const Span* spans, const size_t* sizes, size_t n, std::string* out) const {
  size_t spans_bytes = 0;
  for (size_t i = 0; i < n; ++i) spans_bytes += span_field_size(sizes[i]);
  out->resize(request_size(spans_bytes));
  Writer w(out->data());
  w.message_header(1, resource_spans_size(spans_bytes));
  if (resource_) {
    w.message_header(1, resource_size_);
    write_resource(w, *resource_);
  }
  w.message_header(2, scope_spans_size(spans_bytes));
  if (scope_) {
    w.message_header(1, scope_size_);
    write_scope(w, *scope_);
  }
  for (size_t i = 0; i < n; ++i) {
    w.message_header(2, sizes[i]);
    write_span(w, spans[i]);
  }
  w.string_field(3, scope_schema_url_);
  w.string_field(3, resource_schema_url_);
}

// ---------------------------------------------------------------------------------------
// Decoding. Each reader merges one field into its record; a failure adds the message and
// field to the error path on its way out.

namespace {

bool read_key_value(Reader& r, WireType wt, int depth, KeyValue* kv);

bool read_any_value(Reader& r, WireType wt, int depth, AnyValue* v) {
  return r.message(wt, depth, [&](uint32_t field, WireType fwt, int d) {
    // A oneof member replaces any other member; a repeated message member merges.
    auto become = [&](AnyValue::Kind kind) {
      if (v->kind != kind) {
        *v = AnyValue();
        v->kind = kind;
      }
    };
    bool ok = true;
    switch (field) {
      case 1: {
        std::string s;
        ok = r.string(fwt, &s);
        if (ok) {
          become(AnyValue::Kind::kString);
          v->string_value = std::move(s);
        }
        break;
      }
      case 2: {
        bool b;
        ok = r.boolean(fwt, &b);
        if (ok) {
          become(AnyValue::Kind::kBool);
          v->bool_value = b;
        }
        break;
      }
      case 3: {
        int64_t i;
        ok = r.int64(fwt, &i);
        if (ok) {
          become(AnyValue::Kind::kInt);
          v->int_value = i;
        }
        break;
      }
      case 4: {
        double x;
        ok = r.dbl(fwt, &x);
        if (ok) {
          become(AnyValue::Kind::kDouble);
          v->double_value = x;
        }
        break;
      }
      case 5:
        if (!r.expect(fwt, WireType::LengthDelimited)) {
          ok = false;
          break;
        }
        become(AnyValue::Kind::kArray);
        ok = r.message(fwt, d, [&](uint32_t f2, WireType wt2, int d2) {
          if (f2 != 1) return r.skip(f2, wt2, d2);
          v->array_values.emplace_back();
          return read_any_value(r, wt2, d2, &v->array_values.back()) || r.at("ArrayValue", "values");
        });
        break;
      case 6:
        if (!r.expect(fwt, WireType::LengthDelimited)) {
          ok = false;
          break;
        }
        become(AnyValue::Kind::kKvlist);
        ok = r.message(fwt, d, [&](uint32_t f2, WireType wt2, int d2) {
          if (f2 != 1) return r.skip(f2, wt2, d2);
          v->kvlist_values.emplace_back();
          return read_key_value(r, wt2, d2, &v->kvlist_values.back()) || r.at("KeyValueList", "values");
        });
        break;
      case 7: {
        std::string b;
        ok = r.bytes(fwt, &b);
        if (ok) {
          become(AnyValue::Kind::kBytes);
          v->bytes_value = std::move(b);
        }
        break;
      }
      default:
        return r.skip(field, fwt, d);
    }
    return ok || r.at("AnyValue", "value");
  });
}

bool read_key_value(Reader& r, WireType wt, int depth, KeyValue* kv) {
  return r.message(wt, depth, [&](uint32_t field, WireType fwt, int d) {
    switch (field) {
      case 1:
        return r.string(fwt, &kv->key) || r.at("KeyValue", "key");
      case 2:
        if (!kv->value) kv->value.emplace();
        return read_any_value(r, fwt, d, &*kv->value) || r.at("KeyValue", "value");
      default:
        return r.skip(field, fwt, d);
    }
  });
}

bool read_attribute(Reader& r, WireType wt, int depth, std::vector<KeyValue>* list, const char* message,
                    const char* field) {
  list->emplace_back();
  return read_key_value(r, wt, depth, &list->back()) || r.at(message, field);
}

bool read_resource(Reader& r, WireType wt, int depth, Resource* res) {
  return r.message(wt, depth, [&](uint32_t field, WireType fwt, int d) {
    switch (field) {
      case 1:
        return read_attribute(r, fwt, d, &res->attributes, "Resource", "attributes");
      case 2:
        return r.uint32(fwt, &res->dropped_attributes_count) || r.at("Resource", "dropped_attributes_count");
      default:
        return r.skip(field, fwt, d);
    }
  });
}

bool read_scope(Reader& r, WireType wt, int depth, InstrumentationScope* s) {
  return r.message(wt, depth, [&](uint32_t field, WireType fwt, int d) {
    switch (field) {
      case 1:
        return r.string(fwt, &s->name) || r.at("InstrumentationScope", "name");
      case 2:
        return r.string(fwt, &s->version) || r.at("InstrumentationScope", "version");
      case 3:
        return read_attribute(r, fwt, d, &s->attributes, "InstrumentationScope", "attributes");
      case 4:
        return r.uint32(fwt, &s->dropped_attributes_count) ||
               r.at("InstrumentationScope", "dropped_attributes_count");
      default:
        return r.skip(field, fwt, d);
    }
  });
}

bool read_event(Reader& r, WireType wt, int depth, Event* e) {
  return r.message(wt, depth, [&](uint32_t field, WireType fwt, int d) {
    switch (field) {
      case 1:
        return r.fixed64(fwt, &e->time_unix_nano) || r.at("Event", "time_unix_nano");
      case 2:
        return r.string(fwt, &e->name) || r.at("Event", "name");
      case 3:
        return read_attribute(r, fwt, d, &e->attributes, "Event", "attributes");
      case 4:
        return r.uint32(fwt, &e->dropped_attributes_count) || r.at("Event", "dropped_attributes_count");
      default:
        return r.skip(field, fwt, d);
    }
  });
}

bool read_link(Reader& r, WireType wt, int depth, Link* l) {
  return r.message(wt, depth, [&](uint32_t field, WireType fwt, int d) {
    switch (field) {
      case 1:
        return r.bytes(fwt, &l->trace_id) || r.at("Link", "trace_id");
      case 2:
        return r.bytes(fwt, &l->span_id) || r.at("Link", "span_id");
      case 3:
        return r.string(fwt, &l->trace_state) || r.at("Link", "trace_state");
      case 4:
        return read_attribute(r, fwt, d, &l->attributes, "Link", "attributes");
      case 5:
        return r.uint32(fwt, &l->dropped_attributes_count) || r.at("Link", "dropped_attributes_count");
      case 6:
        return r.fixed32(fwt, &l->flags) || r.at("Link", "flags");
      default:
        return r.skip(field, fwt, d);
    }
  });
}

bool read_status(Reader& r, WireType wt, int depth, Status* s) {
  return r.message(wt, depth, [&](uint32_t field, WireType fwt, int d) {
    switch (field) {
      case 2:
        return r.string(fwt, &s->message) || r.at("Status", "message");
      case 3:
        return r.enumeration(fwt, &s->code) || r.at("Status", "code");
      default:
        return r.skip(field, fwt, d);
    }
  });
}

bool read_span(Reader& r, WireType wt, int depth, Span* s) {
  return r.message(wt, depth, [&](uint32_t field, WireType fwt, int d) {
    switch (field) {
      case 1:
        return r.bytes(fwt, &s->trace_id) || r.at("Span", "trace_id");
      case 2:
        return r.bytes(fwt, &s->span_id) || r.at("Span", "span_id");
      case 3:
        return r.string(fwt, &s->trace_state) || r.at("Span", "trace_state");
      case 4:
        return r.bytes(fwt, &s->parent_span_id) || r.at("Span", "parent_span_id");
      case 5:
        return r.string(fwt, &s->name) || r.at("Span", "name");
      case 6:
        return r.enumeration(fwt, &s->kind) || r.at("Span", "kind");
      case 7:
        return r.fixed64(fwt, &s->start_time_unix_nano) || r.at("Span", "start_time_unix_nano");
      case 8:
        return r.fixed64(fwt, &s->end_time_unix_nano) || r.at("Span", "end_time_unix_nano");
      case 9:
        return read_attribute(r, fwt, d, &s->attributes, "Span", "attributes");
      case 10:
        return r.uint32(fwt, &s->dropped_attributes_count) || r.at("Span", "dropped_attributes_count");
      case 11:
        s->events.emplace_back();
        return read_event(r, fwt, d, &s->events.back()) || r.at("Span", "events");
      case 12:
        return r.uint32(fwt, &s->dropped_events_count) || r.at("Span", "dropped_events_count");
      case 13:
        s->links.emplace_back();
        return read_link(r, fwt, d, &s->links.back()) || r.at("Span", "links");
      case 14:
        return r.uint32(fwt, &s->dropped_links_count) || r.at("Span", "dropped_links_count");
      case 15:
        if (!s->status) s->status.emplace();
        return read_status(r, fwt, d, &*s->status) || r.at("Span", "status");
      case 16:
        return r.fixed32(fwt, &s->flags) || r.at("Span", "flags");
      default:
        return r.skip(field, fwt, d);
    }
  });
}

bool read_scope_spans(Reader& r, WireType wt, int depth, ScopeSpans* ss) {
  return r.message(wt, depth, [&](uint32_t field, WireType fwt, int d) {
    switch (field) {
      case 1:
        if (!ss->scope) ss->scope.emplace();
        return read_scope(r, fwt, d, &*ss->scope) || r.at("ScopeSpans", "scope");
      case 2:
        ss->spans.emplace_back();
        return read_span(r, fwt, d, &ss->spans.back()) || r.at("ScopeSpans", "spans");
      case 3:
        return r.string(fwt, &ss->schema_url) || r.at("ScopeSpans", "schema_url");
      default:
        return r.skip(field, fwt, d);
    }
  });
}

bool read_resource_spans(Reader& r, WireType wt, int depth, ResourceSpans* rs) {
  return r.message(wt, depth, [&](uint32_t field, WireType fwt, int d) {
    switch (field) {
      case 1:
        if (!rs->resource) rs->resource.emplace();
        return read_resource(r, fwt, d, &*rs->resource) || r.at("ResourceSpans", "resource");
      case 2:
        rs->scope_spans.emplace_back();
        return read_scope_spans(r, fwt, d, &rs->scope_spans.back()) || r.at("ResourceSpans", "scope_spans");
      case 3:
        return r.string(fwt, &rs->schema_url) || r.at("ResourceSpans", "schema_url");
      default:
        return r.skip(field, fwt, d);
    }
  });
}

}  // namespace

CodecResult<ResourceSpansList> decode_otlp_request(std::string_view data) {
  Reader r(data);
  ResourceSpansList out;
  const bool ok = r.top([&](uint32_t field, WireType wt, int depth) {
    if (field != 1) return r.skip(field, wt, depth);
    out.emplace_back();
    return read_resource_spans(r, wt, depth, &out.back()) || r.at("ExportTraceServiceRequest", "resource_spans");
  });
  if (!ok) return CodecError::decode(r.error());
  return out;
}

}  // namespace korvel::otlp
