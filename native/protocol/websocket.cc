#include "protocol/websocket.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "core/ascii.h"
#include "core/byte_buffer.h"

namespace korvel::protocol::ws {

// A raw-deflate inflater with fixed scratch buffers: masked payload is unmasked into `in`,
// and inflated bytes land in `out`, of which only the sample's share is kept.
struct InflateState {
  static constexpr size_t kScratch = size_t{8} << 10;
  z_stream z{};
  unsigned char in[kScratch];
  unsigned char out[kScratch];
  ~InflateState() { inflateEnd(&z); }
};

void InflateStateDeleter::operator()(InflateState* s) const { delete s; }

namespace {

using core::ascii::iequals;
using Mode = WsParser::Mode;

// The empty stored block that the sender strips from the end of every compressed message.
constexpr unsigned char kMessageTail[4] = {0x00, 0x00, 0xFF, 0xFF};

// Opcodes.
constexpr uint8_t kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10;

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

// Unmasks `n` bytes in place that start at payload position `pos`.
void unmask(const uint8_t mask[4], uint64_t pos, unsigned char* s, size_t n) {
  // The key rotated to this position in the payload, eight bytes at a time.
  unsigned char key[8];
  for (size_t i = 0; i < 8; ++i) key[i] = mask[(pos + i) & 3];
  uint64_t key64;
  std::memcpy(&key64, key, 8);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t chunk;
    std::memcpy(&chunk, s + i, 8);
    chunk ^= key64;
    std::memcpy(s + i, &chunk, 8);
  }
  for (; i < n; ++i) s[i] ^= key[i & 7];
}

// Appends payload bytes that fall within the sample, unmasked by their position in the payload.
void take_sample(WsParser& p, const char* data, size_t n) {
  uint64_t want = std::min<uint64_t>(p.limits.ws_sample_bytes, p.frame.payload_len);
  if (p.payload_seen >= want) return;
  size_t take = static_cast<size_t>(std::min<uint64_t>(n, want - p.payload_seen));
  size_t at = p.sample.size();
  p.sample.append(data, take);
  if (p.frame.masked)
    unmask(p.mask, p.payload_seen, reinterpret_cast<unsigned char*>(p.sample.data() + at), take);
}

void stop_inflating(WsParser& p, std::string_view mark) {
  p.mode = Mode::Stopped;
  if (!mark.empty()) p.message_marks.push_back(mark);
  // The sender's history now holds bytes this side never saw (or the stream ended): the next
  // message starts from an empty window, and any reference into what was lost fails cleanly.
  p.history_lost = true;
}

// Inflates `n` bytes of the message's compressed data, keeping the inflated bytes that fit in
// the sample and counting the rest; stops at `max_decoded_bytes` or at undecodable data. A
// sender without context takeover starts every message afresh, so nothing past the sample is
// needed later: there inflation also stops once the sample is full.
void inflate_bytes(WsParser& p, const unsigned char* data, size_t n) {
  InflateState& st = *p.inflater;
  z_stream& z = st.z;
  z.next_in = const_cast<unsigned char*>(data);
  z.avail_in = static_cast<uInt>(n);
  const uint64_t limit = p.limits.max_decoded_bytes;
  const uint64_t sample = std::min(p.limits.ws_sample_bytes, limit);
  // A sample smaller than the bound is filled exactly, never reaching the bound, so that where
  // inflation stops does not depend on how the payload arrives; a sample as large as the bound
  // is ended by the bound itself (one byte past it tells whether the message was longer).
  const bool stop_when_full = p.deflate->no_context_takeover && p.limits.ws_sample_bytes < limit;
  for (;;) {
    if (stop_when_full && p.message.size() >= sample) return stop_inflating(p, {});
    // Never more output than one byte past the bound, so a bomb costs no more than that.
    const uint64_t left = limit - p.inflated;
    size_t room = left >= InflateState::kScratch ? InflateState::kScratch : static_cast<size_t>(left) + 1;
    if (stop_when_full) room = std::min(room, static_cast<size_t>(sample - p.message.size()));
    z.next_out = st.out;
    z.avail_out = static_cast<uInt>(room);
    const int rc = ::inflate(&z, Z_SYNC_FLUSH);
    const size_t produced = room - z.avail_out;
    if (p.message.size() < sample) {
      const uint64_t space = sample - p.message.size();
      p.message.append(reinterpret_cast<const char*>(st.out),
                       static_cast<size_t>(std::min<uint64_t>(produced, space)));
    }
    p.inflated += produced;
    if (p.inflated > limit) return stop_inflating(p, kWsPayloadTruncated);
    if (stop_when_full && p.message.size() >= sample) return stop_inflating(p, {});
    if (rc == Z_STREAM_END) return stop_inflating(p, {});  // whole; whatever follows is not deflate data
    if (rc == Z_BUF_ERROR) return;                         // needs more input
    if (rc != Z_OK) return stop_inflating(p, kPayloadCompressed);
    if (z.avail_in == 0 && z.avail_out != 0) return;
  }
}

// Inflates payload bytes that start at payload position `pos`: unmasked through the scratch
// buffer, or where they lie (in pieces that zlib's 32-bit counts can hold).
void inflate_payload(WsParser& p, const char* data, size_t n, uint64_t pos) {
  while (n > 0 && p.mode == Mode::Inflating) {
    size_t take = std::min<size_t>(n, size_t{1} << 30);
    const unsigned char* in = reinterpret_cast<const unsigned char*>(data);
    if (p.frame.masked) {
      take = std::min(take, InflateState::kScratch);
      std::memcpy(p.inflater->in, data, take);
      unmask(p.mask, pos, p.inflater->in, take);
      in = p.inflater->in;
    }
    inflate_bytes(p, in, take);
    data += take;
    n -= take;
    pos += take;
  }
}

// Readies the inflater for a new compressed message; false when it cannot be made.
bool begin_inflate(WsParser& p) {
  if (!p.inflater) {
    std::unique_ptr<InflateState, InflateStateDeleter> st(new (std::nothrow) InflateState);
    if (!st) return false;
    if (inflateInit2(&st->z, -15) != Z_OK) {
      st->z = z_stream{};  // inflateEnd leaves a stream without state alone
      return false;
    }
    p.inflater = std::move(st);
  } else if (p.deflate->no_context_takeover || p.history_lost) {
    inflateReset(&p.inflater->z);
  }
  p.history_lost = false;
  return true;
}

// A text or binary frame begins a new message, dropping one left unfinished.
void start_message(WsParser& p, bool compressed) {
  if (p.in_message && p.mode == Mode::Inflating) p.history_lost = true;
  p.in_message = true;
  p.message.clear();
  p.message_marks.clear();
  p.message_compressed = compressed;
  p.inflated = 0;
  p.mode = Mode::Plain;
  if (!compressed) return;
  if (p.deflate && begin_inflate(p)) {
    p.mode = Mode::Inflating;
  } else {
    p.message_marks.push_back(kPayloadCompressed);  // the sample holds the compressed bytes
  }
}

constexpr size_t kMessageBlock = size_t{16} << 10;

void add_message(WsFeedResult& out, std::string_view m) {
  if (m.empty()) {
    out.messages.emplace_back();
    return;
  }
  char* at = nullptr;
  if (m.size() <= out.block_room) {
    at = out.message_blocks.back().get() + (kMessageBlock - out.block_room);
    out.block_room -= m.size();
  } else if (m.size() >= kMessageBlock / 2) {
    // A large message has a block of its own; the last block keeps its room.
    auto block = core::unfilled_bytes(m.size());
    at = block.get();
    out.message_blocks.insert(out.message_blocks.end() - (out.block_room ? 1 : 0), std::move(block));
  } else {
    out.message_blocks.push_back(core::unfilled_bytes(kMessageBlock));
    at = out.message_blocks.back().get();
    out.block_room = kMessageBlock - m.size();
  }
  std::memcpy(at, m.data(), m.size());
  out.messages.emplace_back(at, m.size());
}

void complete_frame(WsParser& p, WsFeedResult& out) {
  WsFrame& f = p.frame;
  switch (f.opcode) {
    case kText:
    case kBinary:
      if (p.mode == Mode::Plain) p.message.swap(p.sample);
      break;
    case kContinuation:
      if (p.in_message && p.mode == Mode::Plain && p.message.size() < p.limits.ws_sample_bytes) {
        size_t room = static_cast<size_t>(p.limits.ws_sample_bytes - p.message.size());
        p.message.append(p.sample, 0, std::min(room, p.sample.size()));
      }
      break;
    case kClose:
      if (p.sample.size() >= 2) {
        f.close_code =
            static_cast<uint16_t>(static_cast<uint8_t>(p.sample[0]) << 8 | static_cast<uint8_t>(p.sample[1]));
      }
      break;
    default:
      break;  // ping, pong and reserved opcodes leave the message alone
  }
  bool data_frame = f.opcode == kText || f.opcode == kBinary || f.opcode == kContinuation;
  if (data_frame && f.fin && p.in_message) {
    if (p.mode == Mode::Inflating) inflate_bytes(p, kMessageTail, sizeof kMessageTail);
    add_message(out, p.message);
    out.message_limitations.push_back(std::move(p.message_marks));
    p.message.clear();  // its room serves the next message
    p.message_marks.clear();
    p.in_message = false;
    p.mode = Mode::Plain;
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
  const bool rsv1 = (h[0] & 0x40) != 0;
  f.compressed = rsv1;
  p.frame_feeds_message = false;
  if (f.opcode == kText || f.opcode == kBinary) {
    start_message(p, rsv1);
    p.frame_feeds_message = true;
  } else if (f.opcode == kContinuation && p.in_message) {
    f.compressed = p.message_compressed;
    p.frame_feeds_message = true;
  }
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
  p.message_marks.clear();
  p.in_payload = false;
  p.in_message = false;
  p.mode = Mode::Plain;
  p.inflater.reset();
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

WsParser make_parser(const core::Limits& limits, std::optional<Deflate> deflate) {
  WsParser p;
  p.limits = limits;
  p.deflate = deflate;
  return p;
}

namespace {

// Splits `s` at each `sep` outside double quotes.
template <typename F>
void split_outside_quotes(std::string_view s, char sep, F&& each) {
  bool quoted = false;
  size_t from = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '"') quoted = !quoted;
    if (s[i] == '\\' && quoted)
      ++i;
    else if (s[i] == sep && !quoted) {
      each(s.substr(from, i - from));
      from = i + 1;
    }
  }
  if (from <= s.size()) each(s.substr(from));
}

}  // namespace

std::optional<Deflate> negotiated_deflate(std::string_view extensions, bool from_client) {
  std::optional<Deflate> found;
  split_outside_quotes(extensions, ',', [&](std::string_view ext) {
    if (found) return;
    // Only the element's first token is its name; what follows are its parameters.
    bool first = true, ours = false;
    Deflate d;
    split_outside_quotes(ext, ';', [&](std::string_view part) {
      part = core::ascii::trim(part);
      if (first) {
        first = false;
        ours = iequals(part, "permessage-deflate");
        return;
      }
      if (!ours) return;
      const size_t eq = part.find('=');
      const std::string_view key = core::ascii::trim(part.substr(0, eq));
      // Each side's parameters name what that side's compressor does.
      const std::string_view side = from_client ? "client_" : "server_";
      if (key.size() <= side.size() || !iequals(key.substr(0, side.size()), side)) return;
      const std::string_view what = key.substr(side.size());
      if (iequals(what, "no_context_takeover")) d.no_context_takeover = true;
    });
    if (ours) found = d;
  });
  return found;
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
      if (p.frame_feeds_message && p.mode != Mode::Plain) {
        // The sample of a compressed message is inflated; its raw bytes are not kept.
        if (p.mode == Mode::Inflating) inflate_payload(p, at, n, p.payload_seen);
      } else {
        take_sample(p, at, n);
      }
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

}  // namespace korvel::protocol::ws
