// HTTP/2 connection parser: any run of client and server segments gives the same streams
// ended and transactions whether each segment is fed whole or cut in two.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "protocol/http2.h"
#include "segments.h"

namespace {

namespace http2 = korvel::protocol::http2;
using http2::Http2Transaction;

bool same(const Http2Transaction& a, const Http2Transaction& b) {
  return a.stream_id == b.stream_id && a.method == b.method && a.path == b.path && a.status == b.status &&
         a.request_body == b.request_body && a.response_body == b.response_body &&
         a.truncated == b.truncated && a.content_type == b.content_type && a.grpc_status == b.grpc_status &&
         a.grpc_message == b.grpc_message;
}

struct Outcome {
  std::vector<uint32_t> ended;
  std::vector<Http2Transaction> transactions;
  bool disabled = false;
};

Outcome run(const korvel::core::Limits& limits, const std::vector<korvel_fuzz::Segment>& segs, uint8_t cut) {
  Outcome o;
  auto p = http2::make_parser(limits);
  auto feed = [&](bool from_client, std::string_view d) {
    http2::FeedResult r;
    http2::feed(p, from_client, d, r);
    o.ended.insert(o.ended.end(), r.requests_ended.begin(), r.requests_ended.end());
    for (auto& t : r.transactions) o.transactions.push_back(std::move(t));
  };
  for (const auto& s : segs) {
    if (cut == 0 || s.data.size() < 2) {
      feed(s.from_client, s.data);
    } else {
      const size_t at = (s.data.size() * cut) / 256;
      feed(s.from_client, s.data.substr(0, at));
      feed(s.from_client, s.data.substr(at));
    }
  }
  o.disabled = p.disabled;
  // The bound is applied before a stream is added, so the table holds at most one more.
  FUZZ_CHECK(p.streams.size() <= limits.max_streams + 1, "open streams bounded by max_streams");
  FUZZ_CHECK(p.pending_bytes <= limits.max_stream_buffer_bytes, "pending header bytes bounded");
  // A frame buffer grows with the bytes that arrive, whatever length the frame claims.
  for (const std::string* held : {&p.client_frames, &p.server_frames}) {
    FUZZ_CHECK(held->capacity() <= std::max<size_t>(size_t{64} << 10, 2 * held->size() + 16),
               "frame buffers sized by arrived bytes");
  }
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korvel_fuzz::Input in(data, size);
  const uint8_t profile = in.byte();
  const uint8_t cut = in.byte();
  const auto limits = korvel_fuzz::limits_for(profile);
  const auto segs = korvel_fuzz::segments(in);
  const Outcome whole = run(limits, segs, 0);
  const Outcome split = run(limits, segs, cut);
  if (!korvel_fuzz::split_invariant_holds(profile)) return 0;
  FUZZ_CHECK(whole.disabled == split.disabled, "http2 split: latch");
  FUZZ_CHECK(whole.ended == split.ended, "http2 split: streams ended");
  FUZZ_CHECK(whole.transactions.size() == split.transactions.size(), "http2 split: transaction count");
  for (size_t i = 0; i < whole.transactions.size(); ++i)
    FUZZ_CHECK(same(whole.transactions[i], split.transactions[i]), "http2 split: transaction");
  return 0;
}
