// The protobuf encoding of OTLP trace export requests, and their decoding. Encoding is
// written into a buffer sized exactly beforehand, and checked to end where it was sized to;
// decoding applies the common protobuf runtime's rules and error texts, with OTLP's message
// and field names in error paths.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/byte_buffer.h"
#include "core/result.h"
#include "core/wire.h"
#include "otlp/records.h"

namespace korvel::otlp {

// Encoded length of a span's message body (without its key and length prefix).
size_t span_size(const Span& span);

// One ExportTraceServiceRequest with all resource spans, written into `out` (replacing its
// contents), which is not zero-filled first.
void encode_request(const ResourceSpansList& resource_spans, core::ByteBuffer* out);
// The same request as a string of its own.
std::string encode_request(const ResourceSpansList& resource_spans);

// Requests that hold a run of spans of one resource/scope group: one ResourceSpans with the
// group's resource and schema URL, holding one ScopeSpans with the group's scope, schema URL
// and the spans. The resource and scope sizes are computed once.
class GroupEncoder {
 public:
  GroupEncoder(const std::optional<Resource>& resource, const std::string& resource_schema_url,
               const std::optional<InstrumentationScope>& scope, const std::string& scope_schema_url);

  // Encoded length of a request whose span fields (keys and length prefixes included) take
  // `spans_bytes` bytes.
  size_t request_size(size_t spans_bytes) const;

  // Writes the request for spans[0..n) whose body sizes are sizes[0..n) (as span_size gives
  // them), replacing `out`.
  void write(const Span* spans, const size_t* sizes, size_t n, std::string* out) const;

  // Bytes that one span of body size `body` adds to a request.
  static size_t span_field_size(size_t body) { return core::wire::size_message(2, body); }

 private:
  size_t scope_spans_size(size_t spans_bytes) const;
  size_t resource_spans_size(size_t spans_bytes) const;

  const std::optional<Resource>& resource_;
  const std::string& resource_schema_url_;
  const std::optional<InstrumentationScope>& scope_;
  const std::string& scope_schema_url_;
  std::vector<size_t> resource_sizes_;  // nested lengths of the resource field, in pre-order
  std::vector<size_t> scope_sizes_;
  size_t resource_size_ = 0;
  size_t scope_size_ = 0;
};

// Decodes an uncompressed ExportTraceServiceRequest; compressed input is not recognised and
// fails like any other malformed bytes.
core::Result<ResourceSpansList> decode_otlp_request(std::string_view data);

// Decodes a request body as sent: gzip (recognised by its magic bytes 1F 8B, which no request
// starts with: the first byte would be a tag of field 3 with wire type 7) is inflated first,
// to at most `max_inflated` bytes so that a small body cannot claim unbounded memory.
core::Result<ResourceSpansList> decode_otlp_body(std::string_view data, uint64_t max_inflated);

}  // namespace korvel::otlp
