// Redaction failures cannot be provoked from Python (every str is UTF-8 and the engine stays
// within its limits), so the placeholders are checked here with a text the engine refuses.
#include <string>

#include "export/redact.h"
#include "tests/native/check.h"

using namespace korvel;
using namespace korvel::exports;
using namespace korvel::pii;

namespace {

const std::string kBad = "abc \xFF 123-45-6789";  // not UTF-8: the engine refuses it

std::shared_ptr<const PiiEngine> engine() { return pii_engine({}).value(); }

schema::Span full_span() {
  schema::Span s;
  s.trace_id = std::string(16, '\x01');
  s.span_id = std::string(8, '\x02');
  s.parent_span_id = std::string(8, '\x03');
  s.name = "call bob@example.org";
  s.kind = 3;
  s.start_time_unix_nano = 10;
  s.end_time_unix_nano = 20;
  s.status = schema::Status{2, "failed for 10.0.0.1"};
  s.extra.push_back({"user@example.com", schema::AnyValue::of_array({schema::AnyValue::of_string("a@b.io"),
                                                                      schema::AnyValue::of_int(5)})});
  s.input_data = "{\"q\":\"my ssn is 123-45-6789\"}";
  s.output_data = "\x1f\x8b\x08 123-45-6789 \xff";  // binary: masked without changing its length
  s.server_address = "api.example.com";
  s.server_port = 443;
  s.capture_sources = {1, 2};
  return s;
}

void check_envelope_walk() {
  schema::Envelope env;
  env.header.emplace();
  env.header->api_key = "sk-abcdefghijklmnop1234";
  env.header->event_id = "evt-1";
  env.header->resource.emplace();
  env.header->resource->service_name = "svc for alice@example.com";
  schema::EnvelopeItem item;
  item.header = schema::EnvelopeItemHeader{"span", 0};
  item.payload = full_span();
  env.items.push_back(item);
  schema::EnvelopeItem plain;
  schema::Span quiet;
  quiet.name = "nothing here";
  plain.payload = quiet;
  env.items.push_back(plain);

  redact_envelope(*engine(), env);
  CHECK_EQ(env.header->api_key, std::string("sk-abcdefghijklmnop1234"), "api key untouched");
  CHECK_EQ(env.header->resource->service_name, std::string("svc for [EMAIL]"), "service name masked");
  const auto& s = std::get<schema::Span>(env.items[0].payload);
  CHECK_EQ(s.name, std::string("call [EMAIL]"), "name");
  CHECK_EQ(s.status->message, std::string("failed for [IP_ADDRESS]"), "status message");
  CHECK_EQ(s.extra[0].key, std::string("user@example.com"), "keys are never masked");
  CHECK_EQ(s.extra[0].value->array_value[0].string_value, std::string("[EMAIL]"), "nested value");
  CHECK_EQ(s.extra[0].value->array_value[1].int_value, int64_t(5), "numbers stay");
  CHECK_EQ(s.input_data, std::string("{\"q\":\"my ssn is [SSN]\"}"), "UTF-8 bytes masked");
  CHECK_EQ(s.output_data, std::string("\x1f\x8b\x08 [SSN]****** \xff"), "binary bytes masked in place");
  CHECK_EQ(s.capture_integrity.has_value() && s.capture_integrity->redacted, true, "flag created");
  CHECK_EQ(s.capture_integrity->limitation_codes.empty(), true, "no limitation added");
  const auto& q = std::get<schema::Span>(env.items[1].payload);
  CHECK_EQ(q.capture_integrity.has_value(), false, "unchanged span gets no capture integrity");
}

void check_envelope_placeholders() {
  schema::Envelope env;
  schema::EnvelopeItem item;
  schema::Span s = full_span();
  s.workflow_name = kBad;
  item.payload = s;
  env.items.push_back(item);
  schema::EnvelopeItem snap_item;
  schema::StateSnapshot snap;
  snap.trace_id = "t";
  snap.span_id = "s";
  snap.timestamp_ns = 7;
  snap.snapshot_type = 2;
  snap.turn_index = 3;
  snap.attributes.push_back({"k", schema::AnyValue::of_string("v")});
  snap.input_refs.push_back({"key", "hash", "blob"});
  snap.tool_definitions.emplace();
  snap.tool_definitions->tools.push_back({"tool", kBad, "{}", "1", "function", "h"});
  snap_item.payload = snap;
  env.items.push_back(snap_item);
  schema::EnvelopeItem good_snap;
  schema::StateSnapshot snap2;
  snap2.tool_definitions.emplace();
  snap2.tool_definitions->tools.push_back({"t", "call (415) 555-2671", "{}", "", "", ""});
  good_snap.payload = snap2;
  env.items.push_back(good_snap);

  redact_envelope(*engine(), env);
  schema::Span want;
  want.trace_id = s.trace_id;
  want.span_id = s.span_id;
  want.parent_span_id = s.parent_span_id;
  want.start_time_unix_nano = 10;
  want.end_time_unix_nano = 20;
  want.kind = 3;
  want.name = "[PII_FILTER_ERROR]";
  want.capture_integrity.emplace();
  want.capture_integrity->redacted = true;
  CHECK_EQ(std::get<schema::Span>(env.items[0].payload) == want, true, "span placeholder");
  schema::StateSnapshot want_snap;
  want_snap.trace_id = "t";
  want_snap.span_id = "s";
  want_snap.timestamp_ns = 7;
  want_snap.snapshot_type = 2;
  want_snap.turn_index = 3;
  want_snap.conversation_state = "[PII_FILTER_ERROR]";
  CHECK_EQ(std::get<schema::StateSnapshot>(env.items[1].payload) == want_snap, true, "snapshot placeholder");
  const auto& ok = std::get<schema::StateSnapshot>(env.items[2].payload);
  CHECK_EQ(ok.tool_definitions->tools[0].description, std::string("call [PHONE]"), "walk goes on");
}

void check_export() {
  otlp::ResourceSpansList list(1);
  list[0].resource.emplace();
  list[0].resource->attributes.push_back({"service.name", otlp::AnyValue::of_string("svc 10.0.0.1")});
  list[0].resource->attributes.push_back({"bad", otlp::AnyValue::of_string(kBad)});
  list[0].scope_spans.resize(1);
  auto& spans = list[0].scope_spans[0].spans;
  otlp::Span card;
  card.name = "pay 4111 1111 1111 1111";
  card.attributes.push_back({"n", otlp::AnyValue::of_int(1)});
  spans.push_back(card);
  otlp::Span quiet;
  quiet.name = "quiet";
  spans.push_back(quiet);
  otlp::Span broken;
  broken.trace_id = "T";
  broken.span_id = "S";
  broken.parent_span_id = "P";
  broken.kind = 2;
  broken.start_time_unix_nano = 1;
  broken.end_time_unix_nano = 2;
  broken.name = "x";
  broken.flags = 256;
  broken.events.push_back({5, kBad, {}, 0});
  spans.push_back(broken);

  redact_export(*engine(), list);
  CHECK_EQ(list[0].resource->attributes[0].value->string_value, std::string("svc [IP_ADDRESS]"), "resource");
  CHECK_EQ(list[0].resource->attributes[1].value->string_value, std::string("[PII_FILTER_ERROR]"),
           "a resource value that cannot be masked is replaced");
  CHECK_EQ(spans[0].name, std::string("pay ****-****-****-1111"), "card mask");
  CHECK_EQ(spans[0].attributes.size(), size_t(2), "one attribute appended");
  CHECK_EQ(spans[0].attributes.back().key, std::string("korvel.redacted"), "marker key");
  CHECK_EQ(spans[0].attributes.back().value->kind == otlp::AnyValue::Kind::Bool &&
               spans[0].attributes.back().value->bool_value,
           true, "marker value");
  CHECK_EQ(spans[1].attributes.empty(), true, "unchanged span not marked");
  const otlp::Span& p = spans[2];
  CHECK_EQ(p.name, std::string("[PII_FILTER_ERROR]"), "otlp placeholder name");
  CHECK_EQ(p.trace_id + p.span_id + p.parent_span_id, std::string("TSP"), "ids kept");
  CHECK_EQ(p.kind == 2 && p.start_time_unix_nano == 1 && p.end_time_unix_nano == 2, true, "kind and times kept");
  CHECK_EQ(p.events.empty() && p.flags == 0 && p.attributes.size() == 1, true, "everything else empty");
}

}  // namespace

int main() {
  check_envelope_walk();
  check_envelope_placeholders();
  check_export();
  return korvel_test::finish();
}
