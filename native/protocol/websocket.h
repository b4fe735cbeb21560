// Incremental WebSocket (RFC 6455) frame parser for one direction of a connection after its
// upgrade. Reports every whole frame with its declared size and assembles data messages, keeping
// only a bounded sample of each: at most `ws_sample_bytes` of any frame or message is copied,
// the rest of a payload is skipped as it streams past. A frame declaring more than
// `max_ws_frame_bytes` latches the parser off from its header alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/limits.h"

namespace korvel::ws {

struct WsFrame {
  bool fin = false;
  uint8_t opcode = 0;  // the 4-bit opcode as sent
  bool masked = false;
  uint64_t payload_len = 0;
  std::optional<uint16_t> close_code;
};

// "continuation", "text", "binary", "close", "ping", "pong", or "reserved".
std::string_view opcode_name(uint8_t opcode);

struct WsFeedResult {
  std::vector<WsFrame> frames;        // wire order
  std::vector<std::string> messages;  // completion order; the first ws_sample_bytes of each
};

struct WsParser {
  Limits limits;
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
};

WsParser make_parser(const Limits& limits);

// Frames and messages completed by `data`; nothing once disabled.
void feed(WsParser& p, std::string_view data, WsFeedResult& out);

inline bool is_disabled(const WsParser& p) { return p.is_disabled; }

}  // namespace korvel::ws
