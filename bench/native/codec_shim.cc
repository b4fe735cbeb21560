// The korvel.v1 and OTLP protobuf codecs, one step at a time, for count_codec.py (ctypes under
// callgrind): each entry point repeats one step `reps` times on a model decoded beforehand, so
// the instructions of that step alone can be collected.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "otlp/codec.h"
#include "schema/envelope_codec.h"

#define KORVEL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using korvel::otlp::ResourceSpansList;
using korvel::schema::Envelope;

}  // namespace

// A model read from protobuf bytes, owned by the caller until it is freed; null when the bytes
// do not decode.
KORVEL_EXPORT void* korvel_codec_envelope_new(const char* proto, size_t size) {
  auto decoded = korvel::schema::decode_envelope_proto(std::string_view(proto, size));
  return decoded.ok() ? new Envelope(std::move(decoded.value())) : nullptr;
}
KORVEL_EXPORT void korvel_codec_envelope_free(void* envelope) { delete static_cast<Envelope*>(envelope); }

KORVEL_EXPORT void* korvel_codec_otlp_new(const char* request, size_t size) {
  auto decoded = korvel::otlp::decode_otlp_request(std::string_view(request, size));
  return decoded.ok() ? new ResourceSpansList(std::move(decoded.value())) : nullptr;
}
KORVEL_EXPORT void korvel_codec_otlp_free(void* request) { delete static_cast<ResourceSpansList*>(request); }

// The encoding as the envelope encoder writes it (reused buffers); its length.
KORVEL_EXPORT size_t korvel_codec_envelope_encode(const void* envelope, int reps) {
  std::vector<size_t> sizes;
  korvel::core::ByteBuffer out;
  for (int i = 0; i < reps; ++i)
    korvel::schema::encode_envelope_proto(*static_cast<const Envelope*>(envelope), &sizes, &out);
  return out.size();
}

// Decodes and drops; the number of items of the last decoding.
KORVEL_EXPORT size_t korvel_codec_envelope_decode(const char* proto, size_t size, int reps) {
  size_t items = 0;
  for (int i = 0; i < reps; ++i) {
    auto decoded = korvel::schema::decode_envelope_proto(std::string_view(proto, size));
    items = decoded.ok() ? decoded.value().items.size() : 0;
  }
  return items;
}

// One request holding every resource of the model, as encode_otlp_traces writes it; its length.
KORVEL_EXPORT size_t korvel_codec_otlp_encode(const void* request, int reps) {
  korvel::core::ByteBuffer out;
  for (int i = 0; i < reps; ++i)
    korvel::otlp::encode_request(*static_cast<const ResourceSpansList*>(request), &out);
  return out.size();
}

// The body sizes of every span of the model, summed.
KORVEL_EXPORT size_t korvel_codec_otlp_span_size(const void* request, int reps) {
  size_t total = 0;
  for (int i = 0; i < reps; ++i) {
    total = 0;
    for (const auto& rs : *static_cast<const ResourceSpansList*>(request)) {
      for (const auto& ss : rs.scope_spans) {
        for (const auto& span : ss.spans) total += korvel::otlp::span_size(span);
      }
    }
  }
  return total;
}

KORVEL_EXPORT size_t korvel_codec_otlp_decode(const char* request, size_t size, int reps) {
  size_t resources = 0;
  for (int i = 0; i < reps; ++i) {
    auto decoded = korvel::otlp::decode_otlp_request(std::string_view(request, size));
    resources = decoded.ok() ? decoded.value().size() : 0;
  }
  return resources;
}
