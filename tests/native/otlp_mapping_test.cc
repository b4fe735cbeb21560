// Mapping cases the host's objects cannot produce: raw enum numbers outside the declared sets,
// envelopes without a header, and items that are not spans.
#include <string>
#include <vector>

#include "otlp/mapping.h"
#include "otlp/render.h"
#include "tests/native/check.h"

using namespace korvel;

namespace {

// Per the checks below, a headerless envelope's service.name becomes "unknown_service:" plus the
// first of these names.
const otlp::MappingNames kNames{"python", "korvel.python"};

// Returns the first attribute with that key; a missing key and an absent value both give nullptr,
// so callers cannot tell them apart.
const otlp::AnyValue* find(const std::vector<otlp::KeyValue>& attrs, const std::string& key) {
  for (const auto& kv : attrs)
    if (kv.key == key) return kv.value ? &*kv.value : nullptr;
  return nullptr;
}

// Numbers outside the declared sets: kind 7 and status code 5 both map to 0, while the status
// message is kept as given.
void raw_numbers() {
  schema::Span s;
  s.kind = 7;
  s.status = schema::Status{5, "m"};
  s.capture_integrity.emplace();
  s.capture_integrity->limitation_codes = {21, 0, 77};
  otlp::Span o = otlp::map_span(std::move(s));
  CHECK_EQ(o.kind, 0, "unknown kind");
  CHECK_EQ(o.status->code, 0, "unknown status code");
  CHECK_EQ(o.status->message, std::string("m"), "status message");
  const otlp::AnyValue* lim = find(o.attributes, "korvel.limitations");
  std::string joined;
  for (const auto& e : lim->array_value) {
    joined += e.string_value;
    joined += '|';
  }
  // Each text is followed by '|': code 21 has a name, code 0 maps to an empty text (hence "||"),
  // and 77 becomes "limitation_unrecognized_77".
  CHECK_EQ(joined, std::string("body_cap_exceeded||limitation_unrecognized_77|"), "limitation texts");
}

// No header at all, and only one of three items is a span; the snapshot and client report are
// dropped.
void headerless_and_non_span_items() {
  schema::Envelope env;
  env.items.resize(3);
  env.items[0].payload = schema::StateSnapshot{};
  env.items[1].payload = schema::Span{};
  std::get<schema::Span>(env.items[1].payload).name = "only";
  env.items[2].payload = schema::ClientReport{};
  otlp::ResourceSpansList out = otlp::map_envelope_to_otlp(std::move(env), kNames);
  CHECK_EQ(out.size(), size_t{1}, "one resource");
  const auto& attrs = out.at(0).resource->attributes;
  // Even without a header the resource gets four attributes, filled with a derived service name
  // and an empty sdk version.
  CHECK_EQ(attrs.size(), size_t{4}, "four resource attributes");
  CHECK_EQ(find(attrs, "service.name")->string_value, std::string("unknown_service:python"), "service");
  CHECK_EQ(find(attrs, "telemetry.sdk.version")->string_value, std::string(""), "sdk version");
  CHECK_EQ(out[0].scope_spans.at(0).scope->version, std::string(""), "scope version");
  CHECK_EQ(out[0].scope_spans[0].spans.size(), size_t{1}, "span items only");
  CHECK_EQ(out[0].scope_spans[0].spans.at(0).name, std::string("only"), "span name");

  // Second item keeps its default payload; with no span among the items the result has no resource
  // at all.
  schema::Envelope snapshots_only;
  snapshots_only.items.resize(2);
  snapshots_only.items[0].payload = schema::StateSnapshot{};
  CHECK_EQ(otlp::map_envelope_to_otlp(std::move(snapshots_only), kNames).size(), size_t{0},
           "no spans, no resource");
}

// Absent values stay nullopt, an empty AnyValue maps to Kind::None, and bytes nested in a
// key/value list are carried raw, since rendering is a separate step.
void absent_and_empty_values_survive() {
  schema::Span s;
  s.extra.push_back({"absent", std::nullopt});
  s.extra.push_back({"empty", schema::AnyValue{}});
  s.extra.push_back({"nested", schema::AnyValue::of_kvlist({{"b", schema::AnyValue::of_bytes("\x01")}})});
  otlp::Span o = otlp::map_span(std::move(s));
  CHECK_EQ(o.attributes.at(0).value.has_value(), false, "absent stays absent");
  CHECK_EQ(o.attributes.at(1).value.has_value() && o.attributes[1].value->kind == otlp::AnyValue::Kind::None,
           true, "empty stays empty");
  CHECK_EQ(o.attributes.at(2).value->kvlist_value.at(0).value->bytes_value, std::string("\x01"),
           "kvlist bytes");
}

// Bytes inside arrays are rendered without a companion; a key/value list is an attribute list
// of its own and gets its companions inside.
void rendering_inside_values() {
  std::vector<otlp::KeyValue> attrs;
  otlp::AnyValue kv;
  kv.kind = otlp::AnyValue::Kind::KvList;
  // The list already holds a "b.encoding" companion with an int value, which rendering must
  // overwrite rather than duplicate.
  kv.kvlist_value = {{"b", otlp::AnyValue::of_bytes(std::string("\0", 1))},
                     {"b.encoding", otlp::AnyValue::of_int(1)}};
  attrs.push_back({"list", std::move(kv)});
  attrs.push_back(
      {"arr", otlp::AnyValue::of_array({otlp::AnyValue::of_bytes("\xff"), otlp::AnyValue::of_bytes("t")})});
  // Works in place: byte values become text, "\0" as base64 "AA==" and "\xff" as "/w==", while the
  // byte string "t" is kept as "t".
  otlp::render_attributes(attrs);
  CHECK_EQ(attrs.size(), size_t{2}, "no companion at the outer level");
  const auto& inner = attrs[0].value->kvlist_value;
  CHECK_EQ(inner.size(), size_t{2}, "stale companion replaced");
  CHECK_EQ(inner.at(0).value->string_value, std::string("AA=="), "nested bytes");
  CHECK_EQ(inner.at(1).key + "=" + inner.at(1).value->string_value, std::string("b.encoding=base64"),
           "companion");
  CHECK_EQ(attrs[1].value->array_value.at(0).string_value, std::string("/w=="), "array element base64");
  CHECK_EQ(attrs[1].value->array_value.at(1).string_value, std::string("t"), "array element text");
}

}  // namespace

int main() {
  // Each group builds its own data, so their order does not matter; finish() reports any failures.
  rendering_inside_values();
  raw_numbers();
  headerless_and_non_span_items();
  absent_and_empty_values_survive();
  return korvel_test::finish();
}
