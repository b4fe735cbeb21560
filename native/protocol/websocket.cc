#include "protocol/websocket.h"

#include <algorithm>
#include <cstring>

namespace korvel::ws {
namespace {

enum : uint8_t { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

// Header size implied by the first two bytes (without the masking key).
size_t base_header_len(uint8_t b1) {
  uint8_t len7 = b1 & 0x7F;
  return len7 < 126 ? 2 : len7 == 126 ? 4 : 10;
}

uint64_t declared_len(const uint8_t* h) {
  uint8_t len7 = h[1] & 0x7F;
  if (len7 < 126) return len7;
  if (len7 == 126) return static_cast<uint64_t>(h[2]) << 8 | h[3];
  uint64_t n = 0;
  for (int i = 2; i < 10; ++i) n = n << 8 | h[i];
  return n;
}

// Appends payload bytes that fall within the sample, unmasked by their position in the payload.
void take_sample(WsParser& p, const char* data, size_t n) {
  uint64_t want = std::min<uint64_t>(p.limits.ws_sample_bytes, p.frame.payload_len);
  if (p.payload_seen >= want) return;
  size_t take = static_cast<size_t>(std::min<uint64_t>(n, want - p.payload_seen));
  size_t at = p.sample.size();
  p.sample.append(data, take);
  if (p.frame.masked) {
    unsigned char* s = reinterpret_cast<unsigned char*>(p.sample.data() + at);
    // The key rotated to this position in the payload, eight bytes at a time.
    unsigned char key[8];
    for (size_t i = 0; i < 8; ++i) key[i] = p.mask[(p.payload_seen + i) & 3];
    uint64_t key64;
    std::memcpy(&key64, key, 8);
    size_t i = 0;
    for (; i + 8 <= take; i += 8) {
      uint64_t chunk;
      std::memcpy(&chunk, s + i, 8);
      chunk ^= key64;
      std::memcpy(s + i, &chunk, 8);
    }
    for (; i < take; ++i) s[i] ^= key[i & 7];
  }
}

void complete_frame(WsParser& p, WsFeedResult& out) {
  WsFrame& f = p.frame;
  switch (f.opcode) {
    case kText:
    case kBinary:
      // A new data message replaces one left unfinished.
      p.in_message = true;
      p.message.swap(p.sample);
      break;
    case kContinuation:
      if (p.in_message && p.message.size() < p.limits.ws_sample_bytes) {
        size_t room = static_cast<size_t>(p.limits.ws_sample_bytes - p.message.size());
        p.message.append(p.sample, 0, std::min(room, p.sample.size()));
      }
      break;
    case kClose:
      if (p.sample.size() >= 2) {
        f.close_code = static_cast<uint16_t>(static_cast<uint8_t>(p.sample[0]) << 8 |
                                             static_cast<uint8_t>(p.sample[1]));
      }
      break;
    default:
      break;  // ping, pong and reserved opcodes leave the message alone
  }
  bool data_frame = f.opcode == kText || f.opcode == kBinary || f.opcode == kContinuation;
  if (data_frame && f.fin && p.in_message) {
    out.messages.push_back(std::move(p.message));
    p.message.clear();
    p.in_message = false;
  }
  out.frames.push_back(f);
  p.sample.clear();
  p.in_payload = false;
}

// Starts the frame whose complete header is at `h`.
void start_frame(WsParser& p, const uint8_t* h, size_t header_len) {
  uint64_t len = declared_len(h);
  WsFrame& f = p.frame;
  f = WsFrame{};
  f.fin = (h[0] & 0x80) != 0;
  f.opcode = h[0] & 0x0F;
  f.masked = (h[1] & 0x80) != 0;
  f.payload_len = len;
  if (f.masked) std::memcpy(p.mask, h + header_len - 4, 4);
  p.payload_seen = 0;
  p.sample.clear();
  p.in_payload = true;
}

void disable(WsParser& p) {
  p.is_disabled = true;
  p.header.clear();
  p.header.shrink_to_fit();
  p.sample.clear();
  p.sample.shrink_to_fit();
  p.message.clear();
  p.message.shrink_to_fit();
  p.in_payload = false;
  p.in_message = false;
}

}  // namespace

std::string_view opcode_name(uint8_t opcode) {
  switch (opcode) {
    case kContinuation:
      return "continuation";
    case kText:
      return "text";
    case kBinary:
      return "binary";
    case kClose:
      return "close";
    case kPing:
      return "ping";
    case kPong:
      return "pong";
    default:
      return "reserved";
  }
}

WsParser make_parser(const Limits& limits) {
  WsParser p;
  p.limits = limits;
  return p;
}

namespace {

// Bytes the header at `h` needs in all, judging by the `avail` bytes seen so far.
size_t header_need(const uint8_t* h, size_t avail) {
  if (avail < 2) return 2;
  size_t base = base_header_len(h[1]);
  if (avail < base) return base;
  return base + ((h[1] & 0x80) ? 4 : 0);
}

// Reads a header at `h` with `avail` bytes: 0 = incomplete, -1 = oversized (latched), or the
// header length after starting the frame.
long read_header(WsParser& p, const uint8_t* h, size_t avail) {
  if (avail < 2) return 0;
  size_t base = base_header_len(h[1]);
  if (avail < base) return 0;
  // The length is known: refuse an oversized frame before any of its payload arrives.
  if (declared_len(h) > p.limits.max_ws_frame_bytes) {
    disable(p);
    return -1;
  }
  size_t need = header_need(h, avail);
  if (avail < need) return 0;
  start_frame(p, h, need);
  return static_cast<long>(need);
}

}  // namespace

void feed(WsParser& p, std::string_view data, WsFeedResult& out) {
  if (p.is_disabled) return;
  const char* at = data.data();
  const char* end = at + data.size();
  for (;;) {
    if (p.in_payload) {
      uint64_t left = p.frame.payload_len - p.payload_seen;
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, static_cast<uint64_t>(end - at)));
      take_sample(p, at, n);
      p.payload_seen += n;
      at += n;
      if (p.payload_seen < p.frame.payload_len) return;  // the rest is still to come
      complete_frame(p, out);
      continue;
    }
    if (!p.header.empty()) {
      // A header split across feeds: top it up only to the length it turns out to need.
      for (;;) {
        const uint8_t* h = reinterpret_cast<const uint8_t*>(p.header.data());
        size_t need = header_need(h, p.header.size());
        if (p.header.size() >= need || at == end) break;
        size_t take = std::min<size_t>(need - p.header.size(), static_cast<size_t>(end - at));
        p.header.append(at, take);
        at += take;
      }
      long r = read_header(p, reinterpret_cast<const uint8_t*>(p.header.data()), p.header.size());
      if (r < 0) return;
      if (r == 0) return;  // all of `data` went into the held header
      p.header.clear();
      continue;
    }
    if (at == end) return;
    long r = read_header(p, reinterpret_cast<const uint8_t*>(at), static_cast<size_t>(end - at));
    if (r < 0) return;
    if (r == 0) {
      p.header.assign(at, end);  // fewer than 14 bytes
      return;
    }
    at += r;
  }
}

}  // namespace korvel::ws
