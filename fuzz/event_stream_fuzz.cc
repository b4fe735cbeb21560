// AWS event-stream framing: the same bytes fed whole, cut at points or one byte at a time give
// the same messages and the same latch reason; the buffer never holds more than one message,
// and the messages read never exceed the decoded-bytes bound.
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "protocol/event_stream.h"
#include "split_points.h"

namespace {

namespace es = korvel::protocol::event_stream;

// Everything one run yields; runs over differently cut input compare equal only when the messages,
// the latch reason and the leftover buffered length all match.
struct Outcome {
  std::vector<es::EventStreamMessage> messages;
  std::optional<std::string> reason;
  size_t buffered = 0;
};

// Each call builds a fresh parser, so the three runs share no state; the buffer bound is checked
// after every part, not only at the end.
Outcome run(const korvel::core::Limits& limits, const std::vector<std::string_view>& parts) {
  Outcome o;
  auto p = es::make_parser(limits);
  for (auto part : parts) {
    es::feed(p, part, o.messages);
    FUZZ_CHECK(es::buffered_len(p) <= limits.max_decoded_bytes, "buffer bounded");
  }
  if (auto r = es::disabled_reason(p)) o.reason = std::string(*r);
  o.buffered = es::buffered_len(p);
  size_t read = 0;
  for (const auto& m : o.messages) {
    // Per message, counts the 16 fixed framing bytes of the event-stream format plus the payload,
    // and per header its name-length and type bytes plus name and value, giving a lower bound on
    // the framed bytes.
    read += 16 + m.payload.size();
    for (const auto& h : m.headers) read += 2 + h.name.size() + h.bytes.size();
  }
  FUZZ_CHECK(read <= limits.max_decoded_bytes, "messages within the decoded-bytes bound");
  return o;
}

bool same(const es::EventStreamMessage& a, const es::EventStreamMessage& b) {
  if (a.payload != b.payload || a.headers.size() != b.headers.size()) return false;
  for (size_t i = 0; i < a.headers.size(); ++i) {
    const auto &x = a.headers[i], &y = b.headers[i];
    if (x.name != y.name || x.type != y.type || x.integer != y.integer || x.bytes != y.bytes) return false;
  }
  return true;
}

// Optional reasons compare equal when both are absent or both hold the same text.
bool same(const Outcome& a, const Outcome& b) {
  if (a.reason != b.reason || a.buffered != b.buffered || a.messages.size() != b.messages.size())
    return false;
  for (size_t i = 0; i < a.messages.size(); ++i)
    if (!same(a.messages[i], b.messages[i])) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korvel_fuzz::Input in(data, size);
  const uint8_t profile = in.byte();
  // No split_invariant_holds gate here, unlike the HTTP/1 and JSON-RPC harnesses: all three
  // profiles, the small stream buffer included, must give identical outcomes.
  const auto limits = korvel_fuzz::limits_for(profile);
  // Up to six bytes steer where pieces cuts the payload; if fewer are left, the cuts come out
  // shorter and the payload is empty.
  korvel_fuzz::Input cuts(in.take(6));
  const std::string_view payload = in.rest();
  const Outcome whole = run(limits, korvel_fuzz::pieces(payload, 0, cuts));
  FUZZ_CHECK(same(whole, run(limits, korvel_fuzz::pieces(payload, 1, cuts))), "event stream split at points");
  FUZZ_CHECK(same(whole, run(limits, korvel_fuzz::pieces(payload, 2, cuts))), "event stream byte at a time");
  return 0;
}
