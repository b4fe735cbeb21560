// OTLP decoding: any bytes either fail with a codec error or give resource spans whose
// encoding decodes back to the same encoding; splitting them under a small limit keeps or
// counts every span, each body decoding on its own.
#include <string>

#include "fuzz_input.h"
#include "otlp/codec.h"
#include "otlp/split.h"

namespace {

size_t span_count(const korvel::otlp::ResourceSpansList& rs) {
  size_t n = 0;
  for (const auto& r : rs)
    for (const auto& s : r.scope_spans) n += s.spans.size();
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korvel_fuzz::Input in(data, size);
  const uint16_t limit = in.u16();
  const std::string_view bytes = in.rest();
  auto decoded = korvel::otlp::decode_otlp_request(bytes);
  if (!decoded.ok()) {
    FUZZ_CHECK(!decoded.error().display().empty(), "error text");
    return 0;
  }
  const std::string encoded = korvel::otlp::encode_request(decoded.value());
  auto again = korvel::otlp::decode_otlp_request(encoded);
  FUZZ_CHECK(again.ok(), "encoding decodes");
  FUZZ_CHECK(korvel::otlp::encode_request(again.value()) == encoded, "otlp round trip");

  const size_t spans = span_count(decoded.value());
  const uint64_t max_bytes = 64 + limit % 2048;
  auto split = korvel::otlp::split_requests(std::move(decoded.value()), max_bytes, false);
  FUZZ_CHECK(split.ok(), "split");
  size_t kept = 0;
  for (const auto& body : split.value().bodies) {
    FUZZ_CHECK(body.size() <= max_bytes, "body under the limit");
    auto part = korvel::otlp::decode_otlp_request(body);
    FUZZ_CHECK(part.ok(), "body decodes");
    kept += span_count(part.value());
  }
  FUZZ_CHECK(kept + split.value().dropped == spans, "every span kept or counted dropped");
  return 0;
}
