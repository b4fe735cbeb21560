#include "otlp/truncate.h"

#include <string>

#include "core/base64.h"
#include "core/utf8.h"
#include "otlp/render.h"

namespace korvel::otlp {
namespace {

bool cut_text(std::string& s, uint64_t limit) {
  if (s.size() <= limit) return false;
  s.resize(utf8::boundary_at_most(s, static_cast<size_t>(limit)));
  return true;
}

bool truncate_list(std::vector<KeyValue>& attributes, uint64_t limit) {
  bool changed = false;
  for (KeyValue& kv : attributes) {
    if (kv.value && truncate_value(*kv.value, limit)) changed = true;
  }
  return changed;
}

}  // namespace

bool truncate_value(AnyValue& value, uint64_t limit) {
  switch (value.kind) {
    case AnyValue::Kind::kString:
      return cut_text(value.string_value, limit);
    case AnyValue::Kind::kBytes: {
      // The limit applies to the rendered form: the bytes themselves when they read as
      // text, their base64 otherwise; K bytes fit in either form.
      std::string& b = value.bytes_value;
      const uint64_t k = limit / 4 * 3;
      if (b.size() <= k) return false;
      if (renders_as_text(b)) return cut_text(b, limit);
      if (base64::encoded_size(b.size()) <= limit) return false;
      b.resize(static_cast<size_t>(k));
      return true;
    }
    case AnyValue::Kind::kArray: {
      bool changed = false;
      for (AnyValue& e : value.array_values) {
        if (truncate_value(e, limit)) changed = true;
      }
      return changed;
    }
    case AnyValue::Kind::kKvlist:
      return truncate_list(value.kvlist_values, limit);
    default:
      return false;
  }
}

void truncate_attributes(ResourceSpansList& resource_spans, uint64_t max_attribute_bytes) {
  for (ResourceSpans& rs : resource_spans) {
    for (ScopeSpans& ss : rs.scope_spans) {
      for (Span& span : ss.spans) {
        bool changed = truncate_list(span.attributes, max_attribute_bytes);
        for (Event& e : span.events) {
          if (truncate_list(e.attributes, max_attribute_bytes)) changed = true;
        }
        for (Link& l : span.links) {
          if (truncate_list(l.attributes, max_attribute_bytes)) changed = true;
        }
        if (changed) add_limitation_marker(span.attributes, kAttributeTruncatedMarker);
      }
    }
  }
}

void add_limitation_marker(std::vector<KeyValue>& attributes, std::string_view marker) {
  for (KeyValue& kv : attributes) {
    if (kv.key != kLimitationsKey) continue;
    if (kv.value && kv.value->kind == AnyValue::Kind::kArray) {
      for (const AnyValue& e : kv.value->array_values) {
        if (e.kind == AnyValue::Kind::kString && e.string_value == marker) return;
      }
      kv.value->array_values.push_back(AnyValue::of_string(std::string(marker)));
    } else {
      kv.value = AnyValue::of_array({AnyValue::of_string(std::string(marker))});
    }
    return;
  }
  attributes.push_back(
      {std::string(kLimitationsKey), AnyValue::of_array({AnyValue::of_string(std::string(marker))})});
}

}  // namespace korvel::otlp
