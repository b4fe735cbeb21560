#include "otlp/split.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "core/deflate.h"
#include "core/parallel.h"
#include "otlp/codec.h"
#include "otlp/truncate.h"

namespace korvel::otlp {
namespace {

// The captured payloads, the first content a lone span over the limit sheds.
constexpr std::array<std::string_view, 8> kPayloadKeys = {
    "korvel.input_data",          "korvel.input_data.encoding",           //
    "korvel.output_data",         "korvel.output_data.encoding",          //
    "gen_ai.tool.call.arguments", "gen_ai.tool.call.arguments.encoding",  //
    "gen_ai.tool.call.result",    "gen_ai.tool.call.result.encoding",
};

// Sizing a span costs about what going over a KiB of data does.
constexpr size_t kSizingBytesPerSpan = 1024;

bool is_payload_key(std::string_view key) {
  return std::find(kPayloadKeys.begin(), kPayloadKeys.end(), key) != kPayloadKeys.end();
}

class GroupSplitter {
 public:
  GroupSplitter(const ScopeSpans& ss, const ResourceSpans& rs, std::vector<Span>& spans, uint64_t max_bytes,
                bool compress, const core::parallel::Budget& budget, SplitResult& out)
      : encoder_(rs.resource, rs.schema_url, ss.scope, ss.schema_url),
        spans_(spans),
        max_(max_bytes),
        compress_(compress),
        budget_(budget),
        out_(out) {
    sizes_.resize(spans.size());
    core::parallel::for_each_index(spans.size(), budget_.threads_for(spans.size() * kSizingBytesPerSpan),
                                   [&](size_t i, unsigned) { sizes_[i] = span_size(spans_[i]); });
  }

  bool run() {
    if (budget_.threads < 2) return split(0, spans_.size());
    // Bodies are written and compressed in parallel. The cuts by raw size are made first, in
    // span order and exactly as the serial search makes them; the pieces are then written
    // and compressed at once; last, in span order again, each piece either becomes a body
    // or, when its gzip turned out over the limit, is cut further the serial way. The bodies
    // are those of the serial search, byte for byte.
    std::vector<Piece> pieces;
    if (!plan(0, spans_.size(), pieces)) return false;
    write_all(pieces);
    for (Piece& piece : pieces) {
      if (piece.error) {
        error_ = std::move(piece.error);
        return false;
      }
      if (piece.body.size() <= max_) {
        out_.bodies.push_back(std::move(piece.body));
        continue;
      }
      if (!split_measured(piece.b, piece.e, piece.body.size())) return false;
    }
    return true;
  }
  // Why run() failed.
  const core::Error& error() const { return *error_; }

 private:
  enum class Outcome { Fits, TooBig, Failed };

  // A run of spans whose request fits by raw size, and its body as written (compressed
  // when compressing).
  struct Piece {
    size_t b, e;
    std::string body;
    std::optional<core::Error> error;  // the compressor's failure
  };

  // Request bytes of spans [b, e), uncompressed.
  size_t raw_size(size_t b, size_t e) const {
    size_t spans_bytes = 0;
    for (size_t i = b; i < e; ++i) spans_bytes += GroupEncoder::span_field_size(sizes_[i]);
    return encoder_.request_size(spans_bytes);
  }

  // The serial search's cuts as far as raw sizes decide them: pieces that fit by raw size, in
  // span order. A lone span over the limit sheds content here as the serial search does while
  // its raw size is over; the rest of the shedding, if its gzip is over too, follows later.
  bool plan(size_t b, size_t e, std::vector<Piece>& pieces) {
    const size_t n = e - b;
    if (n == 0) return true;
    const size_t measured = raw_size(b, e);
    if (measured <= max_) {
      pieces.push_back({b, e, {}});
      return true;
    }
    if (n == 1) {
      if (shed(b, [&] { return raw_size(b, e) <= max_ ? Outcome::Fits : Outcome::TooBig; }) ==
          Outcome::TooBig) {
        ++out_.dropped;
      } else {
        pieces.push_back({b, e, {}});
      }
      return true;
    }
    const size_t chunk = chunk_size(n, measured);
    for (size_t cb = b; cb < e; cb += chunk) {
      if (!plan(cb, std::min(cb + chunk, e), pieces)) return false;
    }
    return true;
  }

  // Writes (and compresses) every piece, spread over the threads. The spans of a piece whose
  // body fits are not needed again, and go on the thread that wrote them.
  void write_all(std::vector<Piece>& pieces) {
    size_t total = 0;
    for (const Piece& piece : pieces) total += raw_size(piece.b, piece.e);
    const unsigned threads = budget_.threads_for(total);
    // Staging per thread, reused from piece to piece: large fresh buffers cost a page fault
    // per page.
    std::vector<std::string> raw(threads);
    std::vector<core::ByteBuffer> gz(threads);
    core::parallel::for_each_index(pieces.size(), threads, [&](size_t k, unsigned t) {
      Piece& piece = pieces[k];
      encoder_.write(spans_.data() + piece.b, sizes_.data() + piece.b, piece.e - piece.b, &raw[t]);
      if (!compress_) {
        piece.body = std::move(raw[t]);
        raw[t] = std::string();
      } else {
        const core::Result<std::string_view> body = core::deflate::gzip_compress(raw[t], gz[t]);
        if (!body.ok()) {
          piece.error = body.error();
          return;
        }
        piece.body.assign(body.value());
      }
      if (piece.body.size() > max_) return;
      for (size_t i = piece.b; i < piece.e; ++i) spans_[i] = Span();
    });
  }

  // Encodes spans [b, e) as one request; on kFits the body is appended to the result, on
  // kTooBig `*measured` is the size that did not fit.
  Outcome measure(size_t b, size_t e, uint64_t* measured) {
    const size_t raw = raw_size(b, e);
    if (raw > max_) {  // no need to write what is already too big
      *measured = raw;
      return Outcome::TooBig;
    }
    // The staging buffer is reused across measurements: large fresh allocations cost a page
    // fault per page.
    encoder_.write(spans_.data() + b, sizes_.data() + b, e - b, &raw_);
    if (!compress_) {
      out_.bodies.push_back(std::move(raw_));
      raw_ = std::string();
      return Outcome::Fits;
    }
    // Compressed into room sized for the worst case, then taken at its real size, so a body
    // does not keep the worst case's capacity.
    const core::Result<std::string_view> gz = core::deflate::gzip_compress(raw_, gz_);
    if (!gz.ok()) {
      error_ = gz.error();
      return Outcome::Failed;
    }
    if (gz.value().size() > max_) {
      *measured = gz.value().size();
      return Outcome::TooBig;
    }
    out_.bodies.emplace_back(gz.value());
    return Outcome::Fits;
  }

  bool split(size_t b, size_t e) {
    if (e == b) return true;
    uint64_t measured = 0;
    const Outcome o = measure(b, e, &measured);
    if (o != Outcome::TooBig) return o == Outcome::Fits;
    return split_measured(b, e, measured);
  }

  // Spans [b, e), whose request measured `measured` bytes over the limit.
  bool split_measured(size_t b, size_t e, uint64_t measured) {
    const size_t n = e - b;
    if (n == 1) {
      const Outcome o = shed(b, [&] { return measure(b, e, &measured); });
      if (o == Outcome::TooBig) ++out_.dropped;
      return o != Outcome::Failed;
    }
    const size_t chunk = chunk_size(n, measured);
    for (size_t cb = b; cb < e; cb += chunk) {
      if (!split(cb, std::min(cb + chunk, e))) return false;
    }
    return true;
  }

  // A lone span over the limit sheds content in a fixed order, checked with `fits` after
  // every step, until it fits or nothing is left to shed: first its captured payloads; then
  // the message attributes one at a time, largest first; then the attributes of its events;
  // then its other string attributes one at a time, longest first. What is never shed: the
  // name, ids and times and the attributes that are not strings. A span that shed anything is
  // marked otlp_attribute_truncated. Returns the last outcome of `fits`, kTooBig when the
  // span is to be dropped.
  template <class Fits>
  Outcome shed(size_t i, Fits fits) {
    Span& span = spans_[i];
    std::vector<KeyValue>& attrs = span.attributes;
    Outcome o = Outcome::TooBig;
    auto retry = [&] {
      add_limitation_marker(attrs, kAttributeTruncatedMarker);
      sizes_[i] = span_size(span);
      o = fits();
      return o != Outcome::TooBig;
    };
    // The largest attribute whose key passes `pick` and that holds a string, or none.
    auto largest_string = [&](auto pick) {
      auto best = attrs.end();
      for (auto it = attrs.begin(); it != attrs.end(); ++it) {
        if (!it->value || it->value->kind != AnyValue::Kind::String || !pick(it->key)) continue;
        if (best == attrs.end() || it->value->string_value.size() > best->value->string_value.size())
          best = it;
      }
      return best;
    };
    auto shed_largest = [&](auto pick) {
      for (auto it = largest_string(pick); it != attrs.end(); it = largest_string(pick)) {
        attrs.erase(it);
        if (retry()) return true;
      }
      return false;
    };

    if (std::erase_if(attrs, [](const KeyValue& kv) { return is_payload_key(kv.key); }) != 0 && retry())
      return o;
    if (shed_largest(is_message_key)) return o;
    bool events_shed = false;
    for (Event& e : span.events) {
      events_shed |= !e.attributes.empty();
      e.attributes.clear();
    }
    if (events_shed && retry()) return o;
    shed_largest([](std::string_view) { return true; });
    return o;
  }

  // Estimate the parts from the measured size so that most lists are cut into fitting
  // chunks in one step; at least two parts guarantees progress.
  size_t chunk_size(size_t n, uint64_t measured) const {
    const uint64_t m = max_ ? max_ : 1;
    uint64_t parts = measured / m + (measured % m != 0);
    if (parts < 2) parts = 2;
    if (parts > n) parts = n;
    return static_cast<size_t>((n + parts - 1) / parts);
  }

  GroupEncoder encoder_;
  std::vector<Span>& spans_;
  std::vector<size_t> sizes_;
  uint64_t max_;
  bool compress_;
  core::parallel::Budget budget_;
  SplitResult& out_;
  std::string raw_;
  core::ByteBuffer gz_;
  std::optional<core::Error> error_;
};

}  // namespace

core::Result<SplitResult> split_requests(ResourceSpansList&& resource_spans, uint64_t max_request_bytes,
                                         bool compress, const core::parallel::Budget& budget) {
  SplitResult result;
  for (ResourceSpans& rs : resource_spans) {
    for (ScopeSpans& ss : rs.scope_spans) {
      GroupSplitter splitter(ss, rs, ss.spans, max_request_bytes, compress, budget, result);
      if (!splitter.run()) return splitter.error();
    }
  }
  return result;
}

}  // namespace korvel::otlp
