#include "otlp/render.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "core/base64.h"
#include "core/utf8.h"

namespace korvel::otlp {
namespace {

// Payloads are mostly long text: eight bytes at a time, looking closer only at words that
// hold a byte below 0x20 (the test is exact about whether one exists).
bool has_binary_control(std::string_view s) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  const char* p = s.data();
  size_t n = s.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if (((w - kOnes * 0x20) & ~w & kHigh) == 0) continue;
    for (int i = 0; i < 8; ++i) {
      if (is_binary_control(static_cast<unsigned char>(p[i]))) return true;
    }
  }
  for (; n > 0; ++p, --n) {
    if (is_binary_control(static_cast<unsigned char>(*p))) return true;
  }
  return false;
}

// Turns bytes into a string value in place; returns whether the base64 form was used.
bool render_value(AnyValue& v) {
  switch (v.kind) {
    case AnyValue::Kind::Bytes: {
      const bool text = renders_as_text(v.bytes_value);
      v.kind = AnyValue::Kind::String;
      if (text) {
        v.string_value = std::move(v.bytes_value);
      } else {
        v.string_value = core::base64::encode(v.bytes_value);
      }
      v.bytes_value = std::string();
      return !text;
    }
    case AnyValue::Kind::Array:
      for (AnyValue& e : v.array_value) render_value(e);
      return false;
    case AnyValue::Kind::KvList:
      render_attributes(v.kvlist_value);
      return false;
    default:
      return false;
  }
}

}  // namespace

bool renders_as_text(std::string_view bytes) {
  return !has_binary_control(bytes) && core::utf8::valid(bytes);
}

void render_attributes(std::vector<KeyValue>& attributes) {
  struct Companion {
    std::string name;
    bool base64;
  };
  std::vector<Companion> companions;
  for (KeyValue& kv : attributes) {
    if (!kv.value) continue;
    const bool was_bytes = kv.value->kind == AnyValue::Kind::Bytes;
    const bool base64 = render_value(*kv.value);
    if (was_bytes) companions.push_back({kv.key + ".encoding", base64});
  }
  if (companions.empty()) return;
  // A stale companion (one from the span's own attributes, say) must not contradict the
  // rendering just done, so every attribute under a companion name goes.
  std::erase_if(attributes, [&](const KeyValue& kv) {
    return std::any_of(companions.begin(), companions.end(),
                       [&](const Companion& c) { return c.name == kv.key; });
  });
  for (Companion& c : companions) {
    if (c.base64) attributes.push_back({std::move(c.name), AnyValue::of_string("base64")});
  }
}

void render_span(Span& span) {
  render_attributes(span.attributes);
  for (Event& e : span.events) render_attributes(e.attributes);
  for (Link& l : span.links) render_attributes(l.attributes);
}

void render_byte_values(ResourceSpansList& resource_spans) {
  for (ResourceSpans& rs : resource_spans) {
    if (rs.resource) render_attributes(rs.resource->attributes);
    for (ScopeSpans& ss : rs.scope_spans) {
      if (ss.scope) render_attributes(ss.scope->attributes);
      for (Span& span : ss.spans) render_span(span);
    }
  }
}

}  // namespace korvel::otlp
