// Incremental WebSocket (RFC 6455) frame parser for one direction of a connection after its
// upgrade. Reports every whole frame with its declared size and assembles data messages, keeping
// only a bounded sample of each: at most `ws_sample_bytes` of any frame or message is copied,
// the rest of a payload is skipped as it streams past. A frame declaring more than
// `max_ws_frame_bytes` latches the parser off from its header alone.
//
// Given the negotiated permessage-deflate extension (RFC 7692), compressed data messages are
// inflated as their payload streams past, and the sample holds the start of the inflated
// message, within `max_decoded_bytes`. Inflation is bounded per message by that bound, and for
// a sender without context takeover (whose later messages need none of this one) it stops
// once the sample is full; a message that cannot be inflated is marked, and later messages are
// read again wherever the deflate history allows.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/limits.h"

namespace korvel::protocol::ws {

struct WsFrame {
  bool fin = false;
  uint8_t opcode = 0;  // the 4-bit opcode as sent
  bool masked = false;
  uint64_t payload_len = 0;
  std::optional<uint16_t> close_code;
  // RSV1 of the message's first frame for data frames (the per-message compression bit), the
  // frame's own RSV1 for control frames.
  bool compressed = false;
};

// Message limitations.
inline constexpr std::string_view kPayloadCompressed = "payload_compressed";     // not inflated
inline constexpr std::string_view kWsPayloadTruncated = "ws_payload_truncated";  // inflated past the bound

// The permessage-deflate parameters that matter to the reader of one sender. Its window size
// does not: a reader with the largest window reads whatever a smaller-window sender sends,
// while a reader with a smaller window would read a sender that oversteps it differently
// depending on how the bytes arrive (zlib also reaches back into its current output).
struct Deflate {
  bool no_context_takeover = false;
};

// Reads the negotiated extensions (the Sec-WebSocket-Extensions value of the handshake
// response) for the sender of one direction; nothing when permessage-deflate is not among them
// or its parameters are not understood.
std::optional<Deflate> negotiated_deflate(std::string_view extensions, bool from_client);

// "continuation", "text", "binary", "close", "ping", "pong", or "reserved".
std::string_view opcode_name(uint8_t opcode);

struct WsFeedResult {
  std::vector<WsFrame> frames;  // wire order
  // Completion order; the first ws_sample_bytes of each. The bytes lie in `message_blocks`.
  std::vector<std::string_view> messages;
  // The messages' bytes, a few kilobytes to a block: a feed of many small messages makes a few
  // allocations rather than one per message, and never regrows one large buffer.
  std::vector<std::unique_ptr<char[]>> message_blocks;
  size_t block_room = 0;  // free bytes at the end of the last block
  // One list per message, in the same order: what was lost of it (empty when nothing).
  std::vector<std::vector<std::string_view>> message_limitations;
};

struct InflateState;
struct InflateStateDeleter {
  void operator()(InflateState* s) const;
};

struct WsParser {
  core::Limits limits;
  bool is_disabled = false;
  // The header of the frame in progress while it is incomplete (at most 14 bytes).
  std::string header;
  // A frame whose header is read and whose payload is still streaming in.
  bool in_payload = false;
  WsFrame frame;
  uint8_t mask[4] = {0, 0, 0, 0};
  uint64_t payload_seen = 0;
  std::string sample;
  // The data message being assembled.
  bool in_message = false;
  std::string message;
  bool message_compressed = false;  // RSV1 of its first frame
  // Plain: samples are the message; Inflating: its payload is inflated into the sample;
  // Stopped: inflation ended early (failure, the bound, or the end of the deflate stream) and
  // the rest of the message is skipped.
  enum class Mode : uint8_t { Plain, Inflating, Stopped } mode = Mode::Plain;
  bool frame_feeds_message = false;  // the frame in progress carries data of `message`
  uint64_t inflated = 0;             // inflated bytes of the message so far
  std::vector<std::string_view> message_marks;
  // The negotiated extension for this direction's sender, and the inflater (made at the first
  // compressed message). `history_lost`: the sender's deflate history is not all known here
  // (a message failed or was cut), so the next message starts from an empty window.
  std::optional<Deflate> deflate;
  std::unique_ptr<InflateState, InflateStateDeleter> inflater;
  bool history_lost = false;
};

WsParser make_parser(const core::Limits& limits, std::optional<Deflate> deflate = std::nullopt);

// Frames and messages completed by `data`; nothing once disabled.
void feed(WsParser& p, std::string_view data, WsFeedResult& out);

inline bool is_disabled(const WsParser& p) { return p.is_disabled; }

}  // namespace korvel::protocol::ws
