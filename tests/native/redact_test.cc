// Redaction failures cannot be provoked from Python (every str is UTF-8 and the engine stays
// within its limits), so the placeholders are checked here with a text the engine refuses.
#include "export/redact.h"

#include <set>
#include <string>

#include "otlp/descriptions.h"
#include "schema/descriptions.h"
#include "tests/native/check.h"

using namespace korvel;
using namespace korvel::exports;
using namespace korvel::pii;

namespace {

// Besides the 0xFF byte it holds an SSN-shaped number, so a field set to it can only fail. Each
// check puts it in one field to force the placeholder for the record around it.
const std::string kBad = "abc \xFF 123-45-6789";  // not UTF-8: the engine refuses it

// Built with empty options and taken from pii_engine's result with value(); each check builds its
// own engine.
std::shared_ptr<const PiiEngine> engine() { return pii_engine({}).value(); }

// A span with PII in its name, status message, extra value and input_data, and plain ids, times,
// kind and port. The checks use it to see what is masked, and which fields a placeholder keeps.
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
  // The extra key is itself an address, to show that keys stay as they are; the array mixes a
  // string that is masked with an int that is not.
  s.extra.push_back({"user@example.com", schema::AnyValue::of_array({schema::AnyValue::of_string("a@b.io"),
                                                                     schema::AnyValue::of_int(5)})});
  s.input_data = "{\"q\":\"my ssn is 123-45-6789\"}";
  // Worked length: "123-45-6789" is 11 bytes, and "[SSN]" is 5, so 6 '*' follow it and the field
  // keeps its size.
  s.output_data = "\x1f\x8b\x08 123-45-6789 \xff";  // binary: masked without changing its length
  s.server_address = "api.example.com";
  s.server_port = 443;
  s.capture_sources = {1, 2};
  return s;
}

// Redacts a whole envelope in place. It checks header fields, nested span values and both data
// fields, and that a capture_integrity record appears only on the span that changed.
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
  // A second item with no header and nothing to mask, to show that an untouched span is left
  // exactly as it was.
  schema::EnvelopeItem plain;
  schema::Span quiet;
  quiet.name = "nothing here";
  plain.payload = quiet;
  env.items.push_back(plain);

  redact_envelope(*engine(), env);
  // The API key is not masked, though other header text is.
  CHECK_EQ(env.header->api_key, std::string("sk-abcdefghijklmnop1234"), "api key untouched");
  CHECK_EQ(env.header->resource->service_name, std::string("svc for [EMAIL]"), "service name masked");
  const auto& s = std::get<schema::Span>(env.items[0].payload);
  CHECK_EQ(s.name, std::string("call [EMAIL]"), "name");
  CHECK_EQ(s.status->message, std::string("failed for [IP_ADDRESS]"), "status message");
  CHECK_EQ(s.extra[0].key, std::string("user@example.com"), "keys are never masked");
  CHECK_EQ(s.extra[0].value->array_value[0].string_value, std::string("[EMAIL]"), "nested value");
  CHECK_EQ(s.extra[0].value->array_value[1].int_value, int64_t(5), "numbers stay");
  // Valid UTF-8 data gets the token, and the text's length changes.
  CHECK_EQ(s.input_data, std::string("{\"q\":\"my ssn is [SSN]\"}"), "UTF-8 bytes masked");
  // Invalid UTF-8 data is masked in place: "[SSN]" plus 6 '*' fill the 11 bytes of the number, and
  // the bytes around it stay.
  CHECK_EQ(s.output_data, std::string("\x1f\x8b\x08 [SSN]****** \xff"), "binary bytes masked in place");
  // A span that had no capture_integrity gets one, with redacted set, once any of its fields
  // changed.
  CHECK_EQ(s.capture_integrity.has_value() && s.capture_integrity->redacted, true, "flag created");
  CHECK_EQ(s.capture_integrity->limitation_codes.empty(), true, "no limitation added");
  const auto& q = std::get<schema::Span>(env.items[1].payload);
  CHECK_EQ(q.capture_integrity.has_value(), false, "unchanged span gets no capture integrity");
}

// A record with a field the engine refuses is replaced by a placeholder. For a span, only its ids,
// times and kind are kept, its name becomes "[PII_FILTER_ERROR]" and all else is cleared. A later
// item is still redacted.
void check_envelope_placeholders() {
  schema::Envelope env;
  schema::EnvelopeItem item;
  schema::Span s = full_span();
  // workflow_name is the only field given kBad; full_span sets it to nothing else.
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
  // Here the refused text is a tool description nested inside the snapshot.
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
  // Built from a default span so that the comparison also proves every other field was cleared:
  // status, extra, data, server address and capture sources.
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
  // Compared whole with Span's operator==, not field by field.
  CHECK_EQ(std::get<schema::Span>(env.items[0].payload) == want, true, "span placeholder");
  schema::StateSnapshot want_snap;
  want_snap.trace_id = "t";
  want_snap.span_id = "s";
  want_snap.timestamp_ns = 7;
  want_snap.snapshot_type = 2;
  want_snap.turn_index = 3;
  // The snapshot keeps ids, timestamp, type and turn index. The placeholder goes into
  // conversation_state, although kBad was in a tool description, and attributes, input refs and
  // tool definitions are dropped.
  want_snap.conversation_state = "[PII_FILTER_ERROR]";
  CHECK_EQ(std::get<schema::StateSnapshot>(env.items[1].payload) == want_snap, true, "snapshot placeholder");
  const auto& ok = std::get<schema::StateSnapshot>(env.items[2].payload);
  // The refused snapshot before it does not stop the walk: this one is still masked.
  CHECK_EQ(ok.tool_definitions->tools[0].description, std::string("call [PHONE]"), "walk goes on");
}

// The OTLP side works differently. A resource value that cannot be masked is replaced on its own,
// while a span is reduced to a placeholder. A changed span gets a "korvel.redacted" bool
// attribute, and an unchanged span gets none.
void check_export() {
  otlp::ResourceSpansList list(1);
  list[0].resource.emplace();
  list[0].resource->attributes.push_back({"service.name", otlp::AnyValue::of_string("svc 10.0.0.1")});
  list[0].resource->attributes.push_back({"bad", otlp::AnyValue::of_string(kBad)});
  list[0].scope_spans.resize(1);
  auto& spans = list[0].scope_spans[0].spans;
  otlp::Span card;
  // A card number with spaces becomes "****-****-****-1111": only the last four digits stay.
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
  // Flags are set to a nonzero value so that the check can show the placeholder resets them to 0.
  broken.flags = 256;
  // The refused text is the name of the span's only event, time 5.
  broken.events.push_back({5, kBad, {}, 0});
  spans.push_back(broken);

  redact_export(*engine(), list);
  CHECK_EQ(list[0].resource->attributes[0].value->string_value, std::string("svc [IP_ADDRESS]"), "resource");
  CHECK_EQ(list[0].resource->attributes[1].value->string_value, std::string("[PII_FILTER_ERROR]"),
           "a resource value that cannot be masked is replaced");
  CHECK_EQ(spans[0].name, std::string("pay ****-****-****-1111"), "card mask");
  // The card span had one attribute; the marker makes two.
  CHECK_EQ(spans[0].attributes.size(), size_t(2), "one attribute appended");
  CHECK_EQ(spans[0].attributes.back().key, std::string("korvel.redacted"), "marker key");
  CHECK_EQ(spans[0].attributes.back().value->kind == otlp::AnyValue::Kind::Bool &&
               spans[0].attributes.back().value->bool_value,
           true, "marker value");
  CHECK_EQ(spans[1].attributes.empty(), true, "unchanged span not marked");
  const otlp::Span& p = spans[2];
  CHECK_EQ(p.name, std::string("[PII_FILTER_ERROR]"), "otlp placeholder name");
  CHECK_EQ(p.trace_id + p.span_id + p.parent_span_id, std::string("TSP"), "ids kept");
  CHECK_EQ(p.kind == 2 && p.start_time_unix_nano == 1 && p.end_time_unix_nano == 2, true,
           "kind and times kept");
  // The broken span had no attributes, yet it comes out with one.
  CHECK_EQ(p.events.empty() && p.flags == 0 && p.attributes.size() == 1, true, "everything else empty");
}

// ---- every described field ----
// The fill and the check below walk the messages' descriptions, not a list of their fields:
// a field added to a description is filled with an address and must come out masked unless
// it is one of kUnmasked.

namespace wire = korvel::core::wire;

// An address inside other words. Masking must leave "[EMAIL]" among them, and a placeholder in its
// place would fail check_text.
const std::string kAddress = "mail jane.doe@example.org now";
// Past this depth, fill stops picking AnyValue members that hold further values, so the recursion
// ends.
constexpr int kDeepest = 3;  // attribute values nested in values

// Which member of a oneof, or which alternative, the next fill of M sets: each in turn, so
// that over a whole envelope every one is set somewhere. Recorded to show that they were.
template <class M>
size_t next_choice(size_t count) {
  // One counter for each M, kept for the whole run, so successive fills of M cycle through the
  // choices. For example, with count 7 the calls return 0, 1, …, 6, then 0 again.
  static size_t n = 0;
  return n++ % count;
}
template <class M>
std::set<size_t>& chosen() {
  // Every choice made for M, compared in check_every_described_field with the number of members to
  // prove that each one was filled.
  static std::set<size_t> s;
  return s;
}

template <class M>
void fill(M& m, int depth);

template <class T>
void fill_items(std::vector<T>& v, int depth) {
  // Three entries in every repeated message field, so that each type is filled many times and the
  // cycling choices reach all their members.
  v.resize(3);
  for (T& item : v) fill(item, depth);
}

template <class M, size_t I>
void fill_field(M& m, int depth, size_t member, size_t& alternative) {
  constexpr const auto& f = wire::kField<M, I>;
  using F = wire::FieldType<M, I>;
  auto& v = m.*(f.member);
  if constexpr (wire::IsOneof<F>::value) {
    if (member != I) return;
    m.kind = F::kKindValue;
    constexpr wire::OneofAs kAs = F::kHow;
    if constexpr (kAs == wire::OneofAs::String || kAs == wire::OneofAs::Bytes)
      v = kAddress;
    else if constexpr (kAs == wire::OneofAs::Wrapped)
      fill_items(v, depth + 1);
    else
      v = 1;
  } else if constexpr (wire::IsAlternative<F>::value) {
    // The counter picks the alternative-th alternative in field order. With alternative 1, the
    // first alternative sees 1 and skips, and the second sees 0 and is filled. After that the
    // counter has wrapped below zero and never reaches 0 again.
    if (alternative-- == 0) fill(v.template emplace<typename F::Payload>(), depth);
  } else {
    constexpr wire::As kAs = F::kHow;
    if constexpr (kAs == wire::As::String || kAs == wire::As::Bytes)
      v = kAddress;
    else if constexpr (kAs == wire::As::RepeatedString)
      v = {kAddress, kAddress};
    else if constexpr (kAs == wire::As::StringInt32Map)
      v = {{kAddress, 1}};
    else if constexpr (kAs == wire::As::Message && wire::IsOptional<std::remove_cvref_t<decltype(v)>>::value)
      fill(v.emplace(), depth);
    else if constexpr (kAs == wire::As::Message)
      fill_items(v, depth);
  }
}

// For a message made only of a oneof, picks one member with next_choice. At kDeepest or below, it
// redraws while the pick is a wrapped member other than the last, and each redraw moves the
// counter on. member = n selects no oneof member for other messages. It then picks one
// alternative, if the message has any, and fills every field.
template <class M>
void fill(M& m, int depth) {
  constexpr size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(wire::Describe<M>::fields)>>;
  size_t member = n;
  if constexpr (wire::kOneofOnly<M>) {
    // Deepest values hold no further values.
    do member = next_choice<M>(n);
    while (depth >= kDeepest && member + 1 != n && [&]<size_t... I>(std::index_sequence<I...>) {
      return ((I == member && wire::FieldType<M, I>::kHow == wire::OneofAs::Wrapped) || ...);
    }(std::make_index_sequence<n>()));
    chosen<M>().insert(member);
  }
  size_t alternatives = 0;
  wire::for_each_field<M>(
      [&](auto i) { alternatives += wire::IsAlternative<wire::FieldType<M, decltype(i)::value>>::value; });
  size_t alternative = alternatives ? next_choice<M>(alternatives) : 0;
  if (alternatives) chosen<M>().insert(alternative);
  wire::for_each_field<M>([&](auto i) { fill_field<M, decltype(i)::value>(m, depth, member, alternative); });
}

// A text that the walk filled: left unmasked when exempt, else masked with the address gone.
void check_text(const std::string& text, bool exempt, const std::string& where) {
  if (exempt) {
    CHECK_EQ(text.find("[EMAIL]"), std::string::npos, where + " is not masked");
  } else {
    CHECK_EQ(text.find("jane.doe@example.org"), std::string::npos, where + " holds no address");
    CHECK_EQ(text.find("[EMAIL]") != std::string::npos, true, where + " is masked, not replaced: " + text);
  }
}

template <class M>
void check_masked(const M& m, const std::string& path);

template <class T>
void check_items(const std::vector<T>& v, const std::string& path) {
  for (const T& item : v) check_masked(item, path);
}

// Mirrors fill over the same descriptions. A oneof member is checked only when kind says it is
// set, and an alternative only when it holds its payload. Each text is checked against its
// member's is_unmasked exemption.
template <class M>
void check_masked(const M& m, const std::string& path) {
  wire::for_each_field<M>([&](auto i) {
    constexpr const auto& f = wire::kField<M, decltype(i)::value>;
    using F = wire::FieldType<M, decltype(i)::value>;
    const std::string where = path + "." + f.name;
    // Exemption is decided at compile time from the member pointer, so an exempt field is exempt
    // wherever its message appears.
    constexpr bool exempt = korvel::exports::is_unmasked(f.member);
    const auto& v = m.*(f.member);
    if constexpr (wire::IsOneof<F>::value) {
      // Read through a generic lambda, so that `kind` is looked up only for messages with a
      // oneof (clang checks a member access on a known type even in a discarded branch).
      if ([](const auto& msg) { return msg.kind; }(m) != F::kKindValue) return;
      if constexpr (F::kHow == wire::OneofAs::String || F::kHow == wire::OneofAs::Bytes)
        check_text(v, exempt, where);
      else if constexpr (F::kHow == wire::OneofAs::Wrapped)
        check_items(v, where);
    } else if constexpr (wire::IsAlternative<F>::value) {
      if (const auto* p = std::get_if<typename F::Payload>(&v)) check_masked(*p, where);
    } else {
      constexpr wire::As kAs = F::kHow;
      if constexpr (kAs == wire::As::String || kAs == wire::As::Bytes) {
        check_text(v, exempt, where);
      } else if constexpr (kAs == wire::As::RepeatedString) {
        for (const std::string& s : v) check_text(s, exempt, where);
      } else if constexpr (kAs == wire::As::StringInt32Map) {
        // Only the keys are checked, because fill puts the address in the key and an int in the
        // value.
        for (const auto& entry : v) check_text(entry.first, exempt, where);
      } else if constexpr (kAs == wire::As::Message &&
                           wire::IsOptional<std::remove_cvref_t<decltype(v)>>::value) {
        if (v) check_masked(*v, where);
      } else if constexpr (kAs == wire::As::Message) {
        check_items(v, where);
      }
    }
  });
}

// Fills every described field of an envelope and of an OTLP export request with the address,
// redacts them, and checks each text. Because the fill follows the descriptions, a field added to
// them is covered without changing this test.
void check_every_described_field() {
  schema::Envelope env;
  fill(env, 0);
  // The korvel.v1 AnyValue has seven members and an envelope item three payload kinds; each must
  // have been chosen at least once.
  CHECK_EQ(chosen<schema::AnyValue>().size(), size_t(7), "every korvel.v1 AnyValue member filled");
  CHECK_EQ(chosen<schema::EnvelopeItem>().size(), size_t(3), "every payload filled");
  redact_envelope(*engine(), env);
  check_masked(env, "Envelope");

  otlp::ExportRequest request;
  fill(request, 0);
  CHECK_EQ(chosen<otlp::AnyValue>().size(), size_t(7), "every OTLP AnyValue member filled");
  // Only resource_spans is handed to the redactor; check_masked then walks the whole request.
  redact_export(*engine(), request.resource_spans);
  check_masked(request, "ExportTraceServiceRequest");
}

}  // namespace

// Runs each check in turn; finish() supplies the exit code.
int main() {
  check_envelope_walk();
  check_envelope_placeholders();
  check_export();
  check_every_described_field();
  return korvel_test::finish();
}
