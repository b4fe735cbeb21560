// WebSocket frame parser: the same bytes fed whole, cut at points or one byte at a time give
// the same frames, message samples, message marks and latch; samples stay within
// ws_sample_bytes. The profile byte also picks a permessage-deflate set-up (none, context
// takeover, no context takeover, a 9-bit window), so compressed messages are inflated under the
// bound and undecodable ones are marked.
#include <optional>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "protocol/websocket.h"
#include "split_points.h"

namespace {

namespace ws = korvel::protocol::ws;
using ws::WsFrame;

// Holds what one feeding of the payload yields, gathered over all its parts so that `same` can
// compare feedings. Message samples are copied into strings because the views in a feed result
// belong to that part's result, which ends with the loop iteration.
struct Outcome {
  std::vector<WsFrame> frames;
  std::vector<std::string> messages;
  std::vector<std::vector<std::string_view>> marks;
  bool disabled = false;
};

std::optional<ws::Deflate> deflate_for(uint8_t profile) {
  static constexpr std::string_view kNegotiated[] = {
      "permessage-deflate",
      "permessage-deflate; client_no_context_takeover; server_no_context_takeover",
      "permessage-deflate; client_max_window_bits=9; server_max_window_bits=9",
  };
  // The profile byte divided by 3, modulo 4, picks the set-up: 0 means no extension, and 1 to 3
  // index kNegotiated from its first entry. For profile 7, 7 / 3 = 2, so the second entry (no
  // context takeover) is negotiated, and the bit at profile / 12, here 0, goes as
  // negotiated_deflate's second argument.
  const unsigned pick = (profile / 3u) % 4u;
  if (pick == 0) return std::nullopt;
  auto d = ws::negotiated_deflate(kNegotiated[pick - 1], (profile / 12u) & 1u);
  FUZZ_CHECK(d.has_value(), "negotiated");
  return d;
}

Outcome run(const korvel::core::Limits& limits, std::optional<ws::Deflate> deflate,
            const std::vector<std::string_view>& parts) {
  Outcome o;
  // One parser serves all parts, so a frame or message that straddles a cut must be carried in the
  // parser's own state between feed calls.
  auto p = ws::make_parser(limits, deflate);
  for (auto part : parts) {
    ws::WsFeedResult r;
    ws::feed(p, part, r);
    for (const auto& f : r.frames) {
      FUZZ_CHECK(f.payload_len <= limits.max_ws_frame_bytes, "frame within max_ws_frame_bytes");
      FUZZ_CHECK(!ws::opcode_name(f.opcode).empty(), "opcode name");
      o.frames.push_back(f);
    }
    for (std::string_view m : r.messages) {
      FUZZ_CHECK(m.size() <= limits.ws_sample_bytes, "message sample bounded");
      o.messages.emplace_back(m);
    }
    FUZZ_CHECK(r.message_limitations.size() == r.messages.size(), "one mark list per message");
    // These marks are checked before the loop below moves them into the outcome, since the
    // moved-from lists can no longer be read.
    for (size_t i = 0; i < r.messages.size(); ++i) {
      for (auto m : r.message_limitations[i]) {
        FUZZ_CHECK(m != ws::kWsPayloadTruncated || r.messages[i].size() <= limits.max_decoded_bytes,
                   "inflated sample within max_decoded_bytes");
      }
    }
    for (auto& marks : r.message_limitations) {
      for (auto m : marks) {
        FUZZ_CHECK(m == ws::kPayloadCompressed || m == ws::kWsPayloadTruncated, "known mark");
        FUZZ_CHECK(deflate || m == ws::kPayloadCompressed, "nothing inflated without the extension");
      }
      o.marks.push_back(std::move(marks));
    }
    FUZZ_CHECK(p.inflated <= limits.max_decoded_bytes + 1, "inflation bounded");
    FUZZ_CHECK(p.sample.size() <= limits.ws_sample_bytes && p.message.size() <= limits.ws_sample_bytes,
               "held samples bounded");
    // 14 bytes is the longest WebSocket frame header (2 fixed, 8 of extended length, 4 of mask
    // key), so the parser holds at most one header's worth.
    FUZZ_CHECK(p.header.size() <= 14, "held header bounded");
  }
  o.disabled = ws::is_disabled(p);
  return o;
}

// Frames are compared on these six fields only; flags, messages and marks must match exactly, in
// order.
bool same(const Outcome& a, const Outcome& b) {
  if (a.disabled != b.disabled || a.messages != b.messages || a.marks != b.marks ||
      a.frames.size() != b.frames.size())
    return false;
  for (size_t i = 0; i < a.frames.size(); ++i) {
    const auto &x = a.frames[i], &y = b.frames[i];
    if (x.fin != y.fin || x.opcode != y.opcode || x.masked != y.masked || x.payload_len != y.payload_len ||
        x.close_code != y.close_code || x.compressed != y.compressed)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korvel_fuzz::Input in(data, size);
  const uint8_t profile = in.byte();
  const auto limits = korvel_fuzz::limits_for(profile);
  const auto deflate = deflate_for(profile);
  // The cut points get six bytes of their own, as many as mode 1 reads for three u16 cuts, so the
  // payload starts at the same offset and all three feedings see the same bytes.
  korvel_fuzz::Input cuts(in.take(6));
  const std::string_view payload = in.rest();
  // The whole-payload feeding is the reference that both split feedings must match.
  const Outcome whole = run(limits, deflate, korvel_fuzz::pieces(payload, 0, cuts));
  FUZZ_CHECK(same(whole, run(limits, deflate, korvel_fuzz::pieces(payload, 1, cuts))),
             "websocket split at points");
  FUZZ_CHECK(same(whole, run(limits, deflate, korvel_fuzz::pieces(payload, 2, cuts))),
             "websocket byte at a time");
  return 0;
}
