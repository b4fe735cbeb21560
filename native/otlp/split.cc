#include "otlp/split.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "core/deflate.h"
#include "otlp/codec.h"
#include "otlp/truncate.h"

namespace korvel::otlp {
namespace {

// A lone span over the limit is retried without its captured payloads.
constexpr std::array<std::string_view, 8> kPayloadKeys = {
    "korvel.input_data",          "korvel.input_data.encoding",          //
    "korvel.output_data",         "korvel.output_data.encoding",         //
    "gen_ai.tool.call.arguments", "gen_ai.tool.call.arguments.encoding",  //
    "gen_ai.tool.call.result",    "gen_ai.tool.call.result.encoding",
};

bool is_payload_key(std::string_view key) {
  return std::find(kPayloadKeys.begin(), kPayloadKeys.end(), key) != kPayloadKeys.end();
}

class GroupSplitter {
 public:
  GroupSplitter(const ScopeSpans& ss, const ResourceSpans& rs, std::vector<Span>& spans, uint64_t max_bytes,
                bool compress, SplitResult& out)
      : encoder_(rs.resource, rs.schema_url, ss.scope, ss.schema_url),
        spans_(spans),
        max_(max_bytes),
        compress_(compress),
        out_(out) {
    sizes_.reserve(spans.size());
    for (const Span& s : spans) sizes_.push_back(span_size(s));
  }

  bool run() { return split(0, spans_.size()); }
  const std::string& error() const { return error_; }

 private:
  enum class Outcome { kFits, kTooBig, kFailed };

  // Encodes spans [b, e) as one request; on kFits the body is appended to the result, on
  // kTooBig `*measured` is the size that did not fit.
  Outcome measure(size_t b, size_t e, uint64_t* measured) {
    size_t spans_bytes = 0;
    for (size_t i = b; i < e; ++i) spans_bytes += GroupEncoder::span_field_size(sizes_[i]);
    const size_t raw_size = encoder_.request_size(spans_bytes);
    if (raw_size > max_) {  // no need to write what is already too big
      *measured = raw_size;
      return Outcome::kTooBig;
    }
    // The staging buffer is reused across measurements: large fresh allocations cost a page
    // fault per page.
    encoder_.write(spans_.data() + b, sizes_.data() + b, e - b, &raw_);
    if (!compress_) {
      out_.bodies.push_back(std::move(raw_));
      raw_ = std::string();
      return Outcome::kFits;
    }
    // Compressed into a staging buffer sized for the worst case, then copied out at its
    // real size, so a body does not keep the worst case's capacity.
    if (!deflate::gzip_compress(raw_, &gz_)) {
      error_ = "gzip compressor could not be allocated";
      return Outcome::kFailed;
    }
    if (gz_.size() > max_) {
      *measured = gz_.size();
      return Outcome::kTooBig;
    }
    out_.bodies.emplace_back(gz_);
    return Outcome::kFits;
  }

  bool split(size_t b, size_t e) {
    const size_t n = e - b;
    if (n == 0) return true;
    uint64_t measured = 0;
    Outcome o = measure(b, e, &measured);
    if (o != Outcome::kTooBig) return o == Outcome::kFits;
    if (n == 1) {
      Span& span = spans_[b];
      const size_t before = span.attributes.size();
      std::erase_if(span.attributes, [](const KeyValue& kv) { return is_payload_key(kv.key); });
      if (span.attributes.size() != before) add_limitation_marker(span.attributes, kAttributeTruncatedMarker);
      sizes_[b] = span_size(span);
      o = measure(b, e, &measured);
      if (o == Outcome::kTooBig) ++out_.dropped;
      return o != Outcome::kFailed;
    }
    // Estimate the parts from the measured size so that most lists are cut into fitting
    // chunks in one step; at least two parts guarantees progress.
    const uint64_t m = max_ ? max_ : 1;
    uint64_t parts = measured / m + (measured % m != 0);
    if (parts < 2) parts = 2;
    if (parts > n) parts = n;
    const size_t chunk = static_cast<size_t>((n + parts - 1) / parts);
    for (size_t cb = b; cb < e; cb += chunk) {
      if (!split(cb, std::min(cb + chunk, e))) return false;
    }
    return true;
  }

  GroupEncoder encoder_;
  std::vector<Span>& spans_;
  std::vector<size_t> sizes_;
  uint64_t max_;
  bool compress_;
  SplitResult& out_;
  std::string raw_;
  std::string gz_;
  std::string error_;
};

}  // namespace

CodecResult<SplitResult> split_requests(ResourceSpansList&& resource_spans, uint64_t max_request_bytes,
                                        bool compress) {
  SplitResult result;
  for (ResourceSpans& rs : resource_spans) {
    for (ScopeSpans& ss : rs.scope_spans) {
      GroupSplitter splitter(ss, rs, ss.spans, max_request_bytes, compress, result);
      if (!splitter.run()) return CodecError::compress(splitter.error());
    }
  }
  return result;
}

}  // namespace korvel::otlp
