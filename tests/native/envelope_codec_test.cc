// Exact encodings of small korvel.v1 messages (presence rules, packed enums, two-byte keys,
// oneof members written when empty) and envelope round trips through zstd.
#include "schema/envelope_codec.h"

#include <string>
#include <vector>

#include "schema/descriptions.h"
#include "tests/native/check.h"

using namespace korvel::schema;
using korvel_test::bytes;

namespace {

// Renders each byte as two lowercase hex digits and a space, so mismatching encodings show as
// readable dumps; e.g. "\x28\x02" becomes "28 02 ".
std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
    out.push_back(' ');
  }
  return out;
}

// The dumps are equal exactly when the bytes are, so comparing them is a byte comparison with
// readable failure output.
#define CHECK_BYTES(got, want, what) CHECK_EQ(hex(got), hex(want), what)

}  // namespace

int main() {
  {
    Span s;
    s.kind = 2;
    // 0x28 is the key of field 5 with varint wire type (5<<3|0 = 40); the unset fields write
    // nothing.
    CHECK_BYTES(encode_message(s), bytes({0x28, 0x02}), "span with kind only");
  }
  {
    CaptureIntegrity ci;
    CHECK_BYTES(encode_message(ci), std::string(), "empty capture integrity");
    // With no codes the message encodes to nothing; two codes give key 0x4A (field 9,
    // length-delimited: 9<<3|2 = 74), length 2, then 21 = 0x15 and 39 = 0x27 back to back.
    ci.limitation_codes = {21, 39};
    CHECK_BYTES(encode_message(ci), bytes({0x4A, 0x02, 0x15, 0x27}), "limitation codes packed");
  }
  {
    // A oneof member is written even when it holds false, zero or empty, so "set to false" and
    // "unset" encode differently; an AnyValue with no member writes nothing.
    CHECK_BYTES(encode_message(AnyValue::of_bool(false)), bytes({0x10, 0x00}), "bool false is written");
    CHECK_BYTES(encode_message(AnyValue()), std::string(), "empty AnyValue");
    CHECK_BYTES(encode_message(AnyValue::of_string("")), bytes({0x0A, 0x00}), "empty string member");
    CHECK_BYTES(encode_message(AnyValue::of_int(0)), bytes({0x18, 0x00}), "zero int member");
    CHECK_BYTES(encode_message(AnyValue::of_array({})), bytes({0x32, 0x00}), "empty array member");
    // Optional value fields: a present but empty AnyValue writes key 0x12 with length 0, while
    // nullopt writes no key at all.
    KeyValue with_empty{"k", AnyValue()};
    CHECK_BYTES(encode_message(with_empty), bytes({0x0A, 0x01, 'k', 0x12, 0x00}), "present empty value");
    KeyValue without{"k", std::nullopt};
    CHECK_BYTES(encode_message(without), bytes({0x0A, 0x01, 'k'}), "absent value");
  }
  {
    Status st{2, "x"};
    CHECK_BYTES(encode_message(st), bytes({0x08, 0x02, 0x12, 0x01, 0x78}), "status");
  }
  {
    CHECK_BYTES(encode_message(Envelope()), std::string(), "empty envelope");
    EnvelopeItem item;
    item.payload = Span();
    CHECK_BYTES(encode_message(item), bytes({0x12, 0x00}), "empty span payload");
  }
  {
    ClientReport cr;
    cr.discarded_events["dropped"] = 3;
    // Map entry as field 2 with length 11 = key tag and length (2) + "dropped" (7) + value tag
    // 0x10 with 3 (2).
    std::string want = bytes({0x12, 0x0B, 0x0A, 0x07});
    want += "dropped";
    want += bytes({0x10, 0x03});
    CHECK_BYTES(encode_message(cr), want, "client report map entry");
  }
  {
    TransportAttributes t;
    t.is_streaming = true;
    // 0xC0 0x01 is the varint 64 + 128 = 192 = field 24 with wire type 0, the first field number
    // that needs a two-byte key.
    CHECK_BYTES(encode_message(t), bytes({0xC0, 0x01, 0x01}), "two-byte key");
    TransportTiming tt;
    CHECK_BYTES(encode_message(tt), std::string(), "zero timing");
    tt.ttft_ms = 1.5f;
    // Zero timing writes nothing; 1.5 is written as key 0x2D (field 5, fixed32: 5<<3|5 = 45) and
    // the float's little-endian bytes.
    CHECK_BYTES(encode_message(tt), bytes({0x2D, 0x00, 0x00, 0xC0, 0x3F}), "ttft");
    TransportAttributes both;
    both.http = HttpMeta();
    both.grpc = GrpcMeta();
    // Both oneof-like members present: each written, field 10 (0x52) before field 11 (0x5A).
    CHECK_BYTES(encode_message(both), bytes({0x52, 0x00, 0x5A, 0x00}), "http before grpc");
  }
  {
    Span s;
    s.server_port = -1;
    // A negative int32 is sign-extended to 64 bits, so its varint alone takes ten bytes of the
    // total.
    CHECK_EQ(encode_message(s).size(), size_t{12}, "negative int32 as ten-byte varint");
  }

  // A full envelope survives encode and decode, at different levels.
  Envelope env;
  env.header.emplace();
  env.header->event_id = "ev";
  env.header->sdk.emplace();
  env.header->sdk->adapters = {"a", "b"};
  env.header->sent_at_unix_nano = 1700000000000000000ull;
  EnvelopeItem item;
  Span span;
  span.trace_id = std::string(16, '\x01');
  span.name = "chat";
  span.status = Status{};
  span.extra.push_back(
      {"nested", AnyValue::of_array({AnyValue::of_kvlist({{"x", AnyValue()}, {"y", std::nullopt}}),
                                     AnyValue::of_double(-0.0), AnyValue::of_bytes("\xff")})});
  span.capture_sources = {1, 7, 123456};
  span.transport.emplace();
  span.transport->timing = TransportTiming{};
  span.transport->timing->ttfb_ms = 2.5f;
  span.correlation.emplace();
  span.correlation->confidence = 0.5f;
  item.payload = span;
  item.header = EnvelopeItemHeader{"span", 0};
  env.items.push_back(item);
  EnvelopeItem snap;
  StateSnapshot ss;
  ss.tool_definitions.emplace();
  ss.tool_definitions->tools.push_back(ToolDefinition{"t", "", "{}", "", "function", ""});
  snap.payload = ss;
  env.items.push_back(snap);
  EnvelopeItem report;
  ClientReport cr;
  cr.discarded_events = {{"a", 1}, {"b", -2}};
  cr.uptime_ms = 99;
  report.payload = cr;
  env.items.push_back(report);
  env.items.push_back(EnvelopeItem());
  // Levels outside the ordinary range (-5, 100) are expected to encode and decode just like the
  // usual ones.
  for (int level : {-5, 0, 3, 19, 100}) {
    auto encoded = encode_envelope_bytes(env, level);
    CHECK_EQ(encoded.ok(), true, "encode at level " + std::to_string(level));
    if (!encoded.ok()) continue;
    auto decoded = decode_envelope_bytes(encoded.value());
    CHECK_EQ(decoded.ok(), true, "decode");
    if (decoded.ok()) CHECK_EQ(decoded.value() == env, true, "round trip at level " + std::to_string(level));
  }

  // The nested lengths and the output are kept from one call to the next: a larger envelope,
  // a smaller one, an empty one and the larger again each come out as a fresh encoding of
  // their own, with nothing of an earlier call read back or left over.
  {
    Envelope big = env;
    // Appends 300 copies cycling over env's four items, making an envelope far larger than env.
    for (int i = 0; i < 300; ++i) big.items.push_back(env.items[i % env.items.size()]);
    Envelope empty;
    std::vector<size_t> sizes;
    korvel::core::ByteBuffer out;
    for (Envelope* e : {&big, &env, &empty, &big}) {
      // `sizes` and `out` carry over between iterations; every result must equal the one-shot
      // encode_message of the same envelope.
      encode_envelope_proto(*e, &sizes, &out);
      CHECK_BYTES(std::string(out.view()), encode_message(*e),
                  "reused lengths, " + std::to_string(e->items.size()) + " items");
    }
  }
  return korvel_test::finish();
}
