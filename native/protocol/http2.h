// Incremental parser for one captured HTTP/2 connection, both directions: frames are cut per
// direction, header blocks decoded with one HPACK decoder per direction, and the bodies of each
// stream gathered under the content-type cap until the server ends the stream. Frames that
// break header decoding latch the parser off for good.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/limits.h"

namespace korvel::protocol::http2 {

struct Http2Transaction {
  uint32_t stream_id = 0;
  std::string method;   // "" when none was seen
  std::string path;     // "" when none was seen
  uint16_t status = 0;  // 0 when none was seen or it did not parse
  std::string request_body;
  std::string response_body;
  bool truncated = false;
  std::optional<std::string> content_type;  // the response's, else the request's
  std::optional<int32_t> grpc_status;
  std::optional<std::string> grpc_message;
};

struct FeedResult {
  std::vector<uint32_t> requests_ended;        // streams whose client side ended, in order
  std::vector<Http2Transaction> transactions;  // in the order their server side ended
};

// A header value as kept by a stream, null when none was seen. Streams that keep the value of
// the same table entry share one decoded copy of it.
using KeptText = std::shared_ptr<const std::string>;

struct Stream {
  std::string request_body;
  std::string response_body;
  KeptText method;
  KeptText path;
  KeptText request_content_type;
  KeptText response_content_type;
  KeptText grpc_message;
  std::optional<int32_t> grpc_status;
  std::optional<uint16_t> status;
  bool request_ended = false;
  bool response_ended = false;
  bool truncated = false;
  // Body caps by content type, worked out at the first DATA frame of each side and again
  // after a header block sets that side's content type.
  std::optional<uint64_t> request_cap;
  std::optional<uint64_t> response_cap;
  // RST_STREAM named the stream. It is kept so that a server answer that crossed the reset
  // (late response headers or trailers) still completes the exchange with its request head;
  // the client does not send on a reset stream again, so a client frame starts afresh.
  bool reset = false;
};

// A header block still waiting for CONTINUATION frames.
struct PendingBlock {
  std::string fragment;
  bool from_client = false;
  bool end_stream = false;
};

// One direction's HPACK decoder and the header table it keeps between blocks.
class HpackDecoder;
struct InflaterDeleter {
  void operator()(HpackDecoder* p) const;
};
using Inflater = std::unique_ptr<HpackDecoder, InflaterDeleter>;

// A frame of one direction whose payload is still arriving and is not held: a DATA frame's
// bytes go straight to the stream's body as they come, and a frame that carries nothing kept
// (PING, GOAWAY, unknown types, ...) is passed over as it comes.
struct FrameInFlight {
  bool active = false;
  bool skip = false;  // passed over whole: nothing kept, or a DATA frame's padding is malformed
  bool end_stream = false;
  uint32_t stream_id = 0;
  size_t data_left = 0;  // payload bytes still to come
  size_t pad_left = 0;   // padding after them
};

// Stream ids are chosen by the peer. Hashed as they are, ids a bucket count apart share one
// bucket, and every frame on them walks the whole chain. Multiply-shift hashing with an odd
// multiplier drawn at random once per process gives any two ids the same hash with a chance of
// about 2^-31, whichever ids the peer picks, for one multiplication per lookup. Not noexcept on
// purpose: for such a hasher libstdc++ keeps each node's hash, so a lookup walks its bucket
// without hashing every node again.
struct StreamIdHash {
  uint64_t multiplier = process_key() | 1;
  size_t operator()(uint32_t id) const { return static_cast<size_t>((id * multiplier) >> 32); }
  static uint64_t process_key();
};

struct Http2Parser {
  core::Limits limits;
  Inflater client_decoder;  // header blocks sent by the client
  Inflater server_decoder;  // header blocks sent by the server
  size_t client_table_max = 4096;
  size_t server_table_max = 4096;
  bool preface_done = false;
  std::string preface;        // fewer than 24 bytes, all matching the connection preface
  std::string client_frames;  // bytes of a frame not yet whole, per direction
  std::string server_frames;
  FrameInFlight client_data;
  FrameInFlight server_data;
  std::unordered_map<uint32_t, Stream, StreamIdHash> streams;
  // The ids of the streams in `streams` as a min-heap, so that a full table gives up its
  // lowest id without a scan. Ids of streams removed since are skipped when they come up, and
  // the heap is rebuilt from the table once they make up more than half of it.
  std::vector<uint32_t> stream_ids;
  // Reset streams in the order they were reset, the first to give way when the table is
  // full; entries that were answered or discarded since are skipped when met.
  std::deque<uint32_t> reset_order;
  std::unordered_map<uint32_t, PendingBlock, StreamIdHash> pending;
  uint64_t pending_bytes = 0;  // fragment bytes held in `pending`
  bool disabled = false;
};

Http2Parser make_parser(const core::Limits& limits);

void feed(Http2Parser& p, bool from_client, std::string_view data, FeedResult& out);

}  // namespace korvel::protocol::http2
