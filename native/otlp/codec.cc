/*
 * Encodes OTLP export requests in two passes over the wire descriptions: a Sizer records every
 * nested message length in pre-order, then an Encoder writes into a buffer of exactly the summed
 * size, reading those lengths back in the same order, and a final check confirms it stopped at
 * that size. GroupEncoder sizes a resource and scope once so that callers can size spans with
 * span_size, add them up with span_field_size and request_size, then write. Decoding accepts raw
 * or gzip bodies.
 */
#include "otlp/codec.h"

#include <stdexcept>
#include <utility>

#include "core/deflate.h"
#include "otlp/descriptions.h"

namespace korvel::otlp {

size_t span_size(const Span& span) { return core::wire::Measure().body(span); }

void encode_request(const ResourceSpansList& resource_spans, core::ByteBuffer* out) {
  // One sizing pass records every nested length; the writing pass reads them back.
  std::vector<size_t> sizes;
  core::wire::Sizer sizer(&sizes);
  size_t total = 0;
  // Each ResourceSpans is sized as field 1 of the request, key and length prefix included, so
  // total is the whole request.
  for (const ResourceSpans& rs : resource_spans) total += sizer.nested(1, rs);

  out->clear();
  // grow leaves the bytes unset; commit comes only after check has found the encoder ended at
  // total.
  char* const start = out->grow(total);
  core::wire::Encoder enc(start, sizes);
  for (const ResourceSpans& rs : resource_spans) enc.nested(1, rs);
  enc.check(reinterpret_cast<const uint8_t*>(start), total);
  out->commit(total);
}

std::string encode_request(const ResourceSpansList& resource_spans) {
  core::ByteBuffer out;
  encode_request(resource_spans, &out);
  return std::string(out.view());
}

GroupEncoder::GroupEncoder(const std::optional<Resource>& resource, const std::string& resource_schema_url,
                           const std::optional<InstrumentationScope>& scope,
                           const std::string& scope_schema_url)
    : resource_(resource),
      resource_schema_url_(resource_schema_url),
      scope_(scope),
      scope_schema_url_(scope_schema_url) {
  if (resource_) {
    core::wire::Sizer(&resource_sizes_).nested(1, *resource_);
    // The sizer records the outermost length first, so index 0 is the resource's body length; the
    // rest stay for write.
    resource_size_ = resource_sizes_[0];
  }
  if (scope_) {
    core::wire::Sizer(&scope_sizes_).nested(1, *scope_);
    scope_size_ = scope_sizes_[0];
  }
}

size_t GroupEncoder::scope_spans_size(size_t spans_bytes) const {
  // ScopeSpans body: the span fields, schema_url as field 3 and, when set, the scope as field 1.
  size_t n = spans_bytes + core::wire::size_string(3, scope_schema_url_);
  if (scope_) n += core::wire::size_message(1, scope_size_);
  return n;
}

size_t GroupEncoder::resource_spans_size(size_t spans_bytes) const {
  size_t n = core::wire::size_message(2, scope_spans_size(spans_bytes)) +
             core::wire::size_string(3, resource_schema_url_);
  if (resource_) n += core::wire::size_message(1, resource_size_);
  return n;
}

size_t GroupEncoder::request_size(size_t spans_bytes) const {
  return core::wire::size_message(1, resource_spans_size(spans_bytes));
}

void GroupEncoder::write(const Span* spans, const size_t* sizes, size_t n, std::string* out) const {
  size_t spans_bytes = 0;
  // Each span's body gains its key and length prefix: a 200-byte body needs two length bytes, so
  // it takes 1 + 2 + 200 = 203 bytes.
  for (size_t i = 0; i < n; ++i) spans_bytes += span_field_size(sizes[i]);
  const size_t total = request_size(spans_bytes);
  out->resize(total);
  uint8_t* const start = reinterpret_cast<uint8_t*>(out->data());
  core::wire::Writer w(start);
  w.message_header(1, resource_spans_size(spans_bytes));
  if (resource_) {
    core::wire::Encoder enc(w.pos(), resource_sizes_);
    enc.nested(1, *resource_);
    w = core::wire::Writer(enc.pos());
  }
  w.message_header(2, scope_spans_size(spans_bytes));
  if (scope_) {
    core::wire::Encoder enc(w.pos(), scope_sizes_);
    enc.nested(1, *scope_);
    w = core::wire::Writer(enc.pos());
  }
  // The caller sized each span's body; its nested lengths are recorded again here, one span
  // at a time, and must agree with the caller's size before anything is written.
  std::vector<size_t> span_sizes;
  for (size_t i = 0; i < n; ++i) {
    core::wire::Sizer(&span_sizes).nested(2, spans[i]);
    // The headers above were written from sizes[], so a span whose encoding changed since
    // span_size would break them; the throw comes before that span is written.
    if (span_sizes[0] != sizes[i]) throw std::logic_error("span changed after it was sized for a request");
    core::wire::Encoder enc(w.pos(), span_sizes);
    enc.nested(2, spans[i]);
    w = core::wire::Writer(enc.pos());
  }
  // The scope's schema_url ends the ScopeSpans and has to come before the resource's, which ends
  // the enclosing ResourceSpans.
  w.string_field(3, scope_schema_url_);
  w.string_field(3, resource_schema_url_);
  core::wire::check_written(start, w.pos(), total);
}

core::Result<ResourceSpansList> decode_otlp_request(std::string_view data) {
  ExportRequest request;
  core::wire::Decoder d(data);
  if (!d.top(request)) return core::Error::decode(d.r.error().to_string());
  return std::move(request.resource_spans);
}

core::Result<ResourceSpansList> decode_otlp_body(std::string_view data, uint64_t max_inflated) {
  // Fewer than two bytes, or no gzip magic, is decoded as raw protobuf.
  if (data.size() < 2 || static_cast<unsigned char>(data[0]) != 0x1F ||
      static_cast<unsigned char>(data[1]) != 0x8B) {
    return decode_otlp_request(data);
  }
  core::Result<std::string> inflated = core::deflate::gzip_decompress(data, max_inflated);
  if (!inflated.ok()) {
    // Other inflate failures pass through unchanged; only the size failure is reworded, e.g. with
    // a limit of 1048576: body inflates to more than 1048576 bytes (max_otlp_request_bytes).
    if (inflated.error().kind != core::Error::Kind::InflateTooBig) return inflated.error();
    return core::Error::inflate_too_big("body inflates to more than " + std::to_string(max_inflated) +
                                        " bytes (max_otlp_request_bytes)");
  }
  return decode_otlp_request(inflated.value());
}

}  // namespace korvel::otlp
