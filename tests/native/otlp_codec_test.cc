// The two OTLP writers (a whole request, and one group's run of spans) agree byte for byte,
// deeply nested values included, and a span whose caller-given size is stale is refused
// instead of being written past its sized end.
#include <stdexcept>
#include <string>
#include <vector>

#include "otlp/codec.h"
#include "tests/native/check.h"

using namespace korvel::otlp;

namespace {

// An attribute value nested `depth` levels deep, alternating arrays and key-value lists.
AnyValue nested_value(int depth) {
  AnyValue v = AnyValue::of_string("leaf");
  for (int i = 0; i < depth; ++i) {
    if (i % 2) {
      v = AnyValue::of_array({std::move(v), AnyValue::of_int(-i)});
    } else {
      AnyValue list;
      list.kind = AnyValue::Kind::KvList;
      list.kvlist_value.push_back({std::to_string(i), std::move(v)});
      list.kvlist_value.push_back({"empty", std::nullopt});
      v = std::move(list);
    }
  }
  return v;
}

Span span_named(const std::string& name, int depth) {
  Span s;
  s.name = name;
  s.trace_id = std::string(16, '\x07');
  s.span_id = std::string(8, '\x08');
  s.kind = 3;
  s.attributes.push_back({"deep", nested_value(depth)});
  s.attributes.push_back({"bytes", AnyValue::of_bytes(std::string("\x00\x01", 2))});
  Event e;
  e.name = "event";
  e.time_unix_nano = 5;
  e.attributes.push_back({"deep", nested_value(depth / 2)});
  s.events.push_back(e);
  Link l;
  l.trace_id = s.trace_id;
  l.flags = 1;
  s.links.push_back(l);
  s.status.emplace();
  s.status->code = 2;
  s.status->message = "failed";
  return s;
}

ResourceSpansList group_of(std::vector<Span> spans) {
  ResourceSpansList list(1);
  list[0].resource.emplace();
  list[0].resource->attributes.push_back({"service.name", AnyValue::of_string("svc")});
  list[0].schema_url = "https://resource";
  list[0].scope_spans.resize(1);
  list[0].scope_spans[0].scope.emplace();
  list[0].scope_spans[0].scope->name = "scope";
  list[0].scope_spans[0].scope->attributes.push_back({"nested", nested_value(6)});
  list[0].scope_spans[0].schema_url = "https://scope";
  list[0].scope_spans[0].spans = std::move(spans);
  return list;
}

}  // namespace

int main() {
  const ResourceSpansList list = group_of({span_named("a", 30), span_named("b", 3), span_named("c", 0)});
  const ScopeSpans& ss = list[0].scope_spans[0];
  const std::string whole = encode_request(list);

  GroupEncoder group(list[0].resource, list[0].schema_url, ss.scope, ss.schema_url);
  std::vector<size_t> sizes;
  size_t spans_bytes = 0;
  for (const Span& s : ss.spans) {
    sizes.push_back(span_size(s));
    spans_bytes += GroupEncoder::span_field_size(sizes.back());
  }
  CHECK_EQ(group.request_size(spans_bytes), whole.size(), "group request size");
  std::string part;
  group.write(ss.spans.data(), sizes.data(), sizes.size(), &part);
  CHECK_EQ(part == whole, true, "group writer matches the whole-request writer");

  auto decoded = decode_otlp_request(whole);
  CHECK_EQ(decoded.ok(), true, "nested request decodes");
  if (decoded.ok()) CHECK_EQ(encode_request(decoded.value()) == whole, true, "decode then encode");

  // A span that grew after it was sized: the writer refuses it rather than overrunning.
  Span grown = ss.spans[1];
  const size_t stale = span_size(grown);
  grown.name = std::string(40, 'n');
  bool refused = false;
  try {
    group.write(&grown, &stale, 1, &part);
  } catch (const std::logic_error&) {
    refused = true;
  }
  CHECK_EQ(refused, true, "stale span size refused");
  return korvel_test::finish();
}
