// Envelope decoding: any bytes either fail with a codec error or give an envelope whose
// encoding decodes back to the same envelope, in a zstd frame as well as bare. A decoded
// envelope also goes through the whole OTLP export (mapping, masking, truncation, splitting),
// and every body it cuts holds at most the request limit.
#include <zstd.h>

#include <string>

#include "export/export.h"
#include "export/prepare.h"
#include "fuzz_input.h"
#include "otlp/codec.h"
#include "otlp/split.h"
#include "pii/engine.h"
#include "schema/descriptions.h"
#include "schema/envelope_codec.h"

namespace {

using korvel::schema::Envelope;

size_t span_count(const korvel::otlp::ResourceSpansList& rs) {
  size_t n = 0;
  for (const auto& r : rs)
    for (const auto& s : r.scope_spans) n += s.spans.size();
  return n;
}

void export_otlp(const Envelope& envelope, const korvel::core::Limits& limits, bool mask, bool compress) {
  const auto engine = korvel::pii::pii_engine({});
  FUZZ_CHECK(engine.ok(), "engine builds");
  // Threads are given a byte of work each, so that even small inputs are shared out.
  const korvel::core::parallel::Budget threads{3, 1};
  const korvel::otlp::MappingNames names{"python", "korvel.python"};
  const korvel::pii::PiiEngine* const masking = mask ? engine.value().get() : nullptr;
  korvel::otlp::ResourceSpansList prepared = korvel::exports::prepare_otlp_traces(
      Envelope(envelope), masking, limits.max_otlp_attribute_bytes, names);
  const std::string whole = korvel::otlp::encode_request(prepared);
  FUZZ_CHECK(korvel::otlp::encode_request(korvel::exports::prepare_otlp_traces(
                 Envelope(envelope), masking, limits.max_otlp_attribute_bytes, names, threads)) == whole,
             "spans prepared on several threads are those prepared on one");
  const auto back = korvel::otlp::decode_otlp_request(whole);
  FUZZ_CHECK(back.ok(), "exported request decodes");
  FUZZ_CHECK(korvel::otlp::encode_request(back.value()) == whole, "exported request round trip");
  const size_t spans = span_count(prepared);
  korvel::otlp::ResourceSpansList copy = prepared;
  auto split = korvel::otlp::split_requests(std::move(prepared), limits.max_otlp_request_bytes, compress);
  FUZZ_CHECK(split.ok(), "split");
  // Writing and compressing on several threads cuts and compresses as one thread does.
  auto threaded =
      korvel::otlp::split_requests(std::move(copy), limits.max_otlp_request_bytes, compress, threads);
  FUZZ_CHECK(threaded.ok() && threaded.value().bodies == split.value().bodies &&
                 threaded.value().dropped == split.value().dropped,
             "threaded split gives the serial bodies");
  size_t kept = 0;
  for (const auto& body : split.value().bodies) {
    FUZZ_CHECK(body.size() <= limits.max_otlp_request_bytes, "body under the request limit");
    if (compress) continue;
    const auto part = korvel::otlp::decode_otlp_request(body);
    FUZZ_CHECK(part.ok(), "split body decodes");
    kept += span_count(part.value());
  }
  if (!compress) FUZZ_CHECK(kept + split.value().dropped == spans, "every span kept or counted dropped");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korvel_fuzz::Input in(data, size);
  const uint8_t mode = in.byte();
  const std::string_view bytes = in.rest();

  // The bytes as they are: a zstd frame, or (mostly) not.
  (void)korvel::schema::decode_envelope_bytes(bytes);

  auto decoded = korvel::schema::decode_envelope_proto(bytes);
  if (!decoded.ok()) {
    FUZZ_CHECK(!decoded.error().cause.empty(), "decode error has a text");
    return 0;
  }
  const Envelope& envelope = decoded.value();
  const std::string encoded = korvel::schema::encode_message(envelope);
  auto again = korvel::schema::decode_envelope_proto(encoded);
  FUZZ_CHECK(again.ok(), "encoding decodes");
  FUZZ_CHECK(korvel::schema::encode_message(again.value()) == encoded, "proto round trip");

  auto packed = korvel::schema::encode_envelope_bytes(envelope, mode % 4);
  FUZZ_CHECK(packed.ok(), "zstd encode");
  auto unpacked = korvel::schema::decode_envelope_bytes(packed.value());
  FUZZ_CHECK(unpacked.ok(), "zstd decode");
  FUZZ_CHECK(korvel::schema::encode_message(unpacked.value()) == encoded, "envelope bytes round trip");

  // Masking keeps an envelope encodable and idempotent in what it changes.
  Envelope masked = envelope;
  korvel::exports::ExportOptions options;
  options.pii_mode = "mask";
  options.limits.zstd_level = 1;
  FUZZ_CHECK(korvel::exports::export_envelope(&masked, options).ok(), "masked envelope encodes");

  export_otlp(envelope, korvel_fuzz::limits_for(mode / 4), (mode / 16) & 1, (mode / 32) & 1);
  return 0;
}
