#include "otlp/split.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <string_view>
#include <thread>
#include <utility>

#include "core/deflate.h"
#include "otlp/codec.h"
#include "otlp/truncate.h"

namespace korvel::otlp {
namespace {

// The captured payloads, the first content a lone span over the limit sheds.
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
                bool compress, unsigned threads, SplitResult& out)
      : encoder_(rs.resource, rs.schema_url, ss.scope, ss.schema_url),
        spans_(spans),
        max_(max_bytes),
        compress_(compress),
        threads_(threads),
        out_(out) {
    sizes_.reserve(spans.size());
    for (const Span& s : spans) sizes_.push_back(span_size(s));
  }

  bool run() {
    if (!compress_ || threads_ < 2) return split(0, spans_.size());
    // Bodies are compressed in parallel. The cuts by raw size are made first, in span order
    // and exactly as the serial search makes them; the pieces are then written and compressed
    // at once; last, in span order again, each piece either becomes a body or, when its gzip
    // turned out over the limit, is cut further the serial way. The bodies are those of the
    // serial search, byte for byte.
    std::vector<Piece> pieces;
    if (!plan(0, spans_.size(), pieces)) return false;
    compress_all(pieces);
    for (Piece& piece : pieces) {
      if (piece.failed) {
        error_ = "gzip compressor could not be allocated";
        return false;
      }
      if (piece.gz.size() <= max_) {
        out_.bodies.push_back(std::move(piece.gz));
        continue;
      }
      if (!split_measured(piece.b, piece.e, piece.gz.size())) return false;
    }
    return true;
  }
  const std::string& error() const { return error_; }

 private:
  enum class Outcome { Fits, TooBig, Failed };

  // A run of spans whose request fits by raw size, and its compressed body.
  struct Piece {
    size_t b, e;
    std::string gz;
    bool failed = false;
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

  // Writes and compresses every piece, spread over the threads. Spans are only read here.
  void compress_all(std::vector<Piece>& pieces) {
    // A thread costs tens of microseconds to start: worth it only for a fair share of bytes.
    static constexpr size_t kBytesPerThread = 256 << 10;
    size_t total = 0;
    for (const Piece& piece : pieces) total += raw_size(piece.b, piece.e);
    const size_t threads = std::clamp<size_t>(std::min<size_t>(total / kBytesPerThread, pieces.size()), 1,
                                              threads_);
    std::atomic<size_t> next{0};
    std::exception_ptr thrown;
    std::atomic<bool> stop{false};
    auto work = [&](std::exception_ptr* error) {
      // Staging buffers as in the serial search: a body keeps only its real size.
      std::string raw, gz;
      try {
        for (size_t k; !stop.load(std::memory_order_relaxed) && (k = next.fetch_add(1)) < pieces.size();) {
          Piece& piece = pieces[k];
          encoder_.write(spans_.data() + piece.b, sizes_.data() + piece.b, piece.e - piece.b, &raw);
          piece.failed = !core::deflate::gzip_compress(raw, &gz);
          piece.gz.assign(gz);
        }
      } catch (...) {
        *error = std::current_exception();
        stop = true;
      }
    };
    std::vector<std::exception_ptr> errors(threads);
    std::vector<std::thread> workers;
    workers.reserve(threads - 1);
    try {
      for (size_t t = 1; t < threads; ++t) workers.emplace_back(work, &errors[t]);
    } catch (...) {
      // A thread that cannot start leaves its share to the others.
    }
    work(&errors[0]);
    for (std::thread& w : workers) w.join();
    for (std::exception_ptr& e : errors) {
      if (e) std::rethrow_exception(e);
    }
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
    // Compressed into a staging buffer sized for the worst case, then copied out at its
    // real size, so a body does not keep the worst case's capacity.
    if (!core::deflate::gzip_compress(raw_, &gz_)) {
      error_ = "gzip compressor could not be allocated";
      return Outcome::Failed;
    }
    if (gz_.size() > max_) {
      *measured = gz_.size();
      return Outcome::TooBig;
    }
    out_.bodies.emplace_back(gz_);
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
        if (best == attrs.end() || it->value->string_value.size() > best->value->string_value.size()) best = it;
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

    if (std::erase_if(attrs, [](const KeyValue& kv) { return is_payload_key(kv.key); }) != 0 && retry()) return o;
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
  unsigned threads_;
  SplitResult& out_;
  std::string raw_;
  std::string gz_;
  std::string error_;
};

}  // namespace

core::Result<SplitResult> split_requests(ResourceSpansList&& resource_spans, uint64_t max_request_bytes,
                                        bool compress, unsigned threads) {
  SplitResult result;
  for (ResourceSpans& rs : resource_spans) {
    for (ScopeSpans& ss : rs.scope_spans) {
      GroupSplitter splitter(ss, rs, ss.spans, max_request_bytes, compress, threads, result);
      if (!splitter.run()) return core::Error::compress(splitter.error());
    }
  }
  return result;
}

}  // namespace korvel::otlp
