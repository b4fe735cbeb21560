/*
 * Decodes AWS event-stream messages from a body that arrives in pieces. feed first finishes any
 * message held in pending (its prelude, then its remaining bytes), then reads whole messages
 * straight out of the new data, copying only a trailing partial message. check_prelude validates
 * lengths and budget before any payload is buffered; read_message checks the message CRC, parses
 * headers through read_headers and charges the budget. Any failure stores a reason in
 * disabled_reason, after which feed ignores all input.
 */
#include "protocol/event_stream.h"

#include <algorithm>

#include "core/deflate.h"
#include "core/utf8.h"

namespace korvel::protocol::event_stream {
namespace {

constexpr size_t kPreludeBytes = 12;
constexpr size_t kFrameOverhead = kPreludeBytes + 4;  // prelude and message CRC

// Big-endian read of n bytes; callers pass at most 8, so the value fits.
uint64_t be(const char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | static_cast<uint8_t>(p[i]);
  return v;
}

// Checks the 12-byte prelude at `p`; returns the message's total length, or 0 with the latch
// reason in `why`.
uint32_t check_prelude(const char* p, uint64_t budget, std::string_view& why) {
  // The lengths are read before the CRC but used only after it holds.
  const auto total = static_cast<uint32_t>(be(p, 4));
  const auto headers = static_cast<uint32_t>(be(p + 4, 4));
  if (core::deflate::crc32(std::string_view(p, 8)) != be(p + 8, 4)) {
    why = kPreludeCrcMismatch;
    return 0;
  }
  // The checks are ordered so no subtraction underflows: total is compared with 16 first, then
  // headers with what remains. E.g. total 100 with headers 90 fails, since 100 - 16 = 84.
  if (total < kFrameOverhead || headers > total - kFrameOverhead || headers > kMaxHeadersBytes ||
      total - kFrameOverhead - headers > kMaxPayloadBytes) {
    why = kLengthInvalid;
    return 0;
  }
  // A message too big for the remaining budget is refused on its prelude, before its bytes are
  // buffered.
  if (total > budget) {
    why = kLimitExceeded;
    return 0;
  }
  return total;
}

bool read_headers(std::string_view h, std::vector<EventStreamHeader>& out) {
  while (!h.empty()) {
    // Each header starts with a one-byte name length; 2 + name_len covers that byte, the name and
    // the type byte.
    const size_t name_len = static_cast<uint8_t>(h[0]);
    if (h.size() < 2 + name_len) return false;
    EventStreamHeader header;
    header.name.assign(h.substr(1, name_len));
    if (!core::utf8::valid(header.name)) return false;
    const auto type = static_cast<uint8_t>(h[1 + name_len]);
    h.remove_prefix(2 + name_len);
    // Value widths by type byte: booleans carry no value, types 6 and 7 have a 2-byte length
    // prefix handled below, 9 is a 16-byte UUID.
    static constexpr uint8_t kFixed[] = {0, 0, 1, 2, 4, 8, 0, 0, 8, 16};
    // Type bytes above 9 make the whole header block invalid.
    if (type > 9) return false;
    header.type = static_cast<HeaderType>(type);
    size_t width = kFixed[type];
    switch (header.type) {
      case HeaderType::BoolTrue:
        header.integer = 1;
        break;
      case HeaderType::BoolFalse:
        header.integer = 0;
        break;
      case HeaderType::ByteArray:
      case HeaderType::String: {
        if (h.size() < 2) return false;
        const size_t n = be(h.data(), 2);
        if (h.size() < 2 + n) return false;
        header.bytes.assign(h.substr(2, n));
        if (header.type == HeaderType::String && !core::utf8::valid(header.bytes)) return false;
        width = 2 + n;
        break;
      }
      case HeaderType::Uuid:
        if (h.size() < width) return false;
        header.bytes.assign(h.substr(0, width));
        break;
      default: {
        if (h.size() < width) return false;
        // Sign-extend the big-endian value of `width` bytes.
        const uint64_t raw = be(h.data(), width);
        // For a Short (width 2) the shift is 48, so 0xFFFF becomes -1; width 8 gives a shift of 0.
        const unsigned shift = 64 - 8 * static_cast<unsigned>(width);
        header.integer = static_cast<int64_t>(raw << shift) >> shift;
        break;
      }
    }
    h.remove_prefix(width);
    out.push_back(std::move(header));
  }
  // A name given twice makes the message ambiguous. Sorting keeps this near-linear however
  // many headers the 128 KiB allow.
  if (out.size() < 2) return true;
  std::vector<std::string_view> names;
  names.reserve(out.size());
  for (const EventStreamHeader& header : out) names.push_back(header.name);
  // Sorting views of the names puts duplicates next to each other, e.g. ":event-type" given twice.
  std::sort(names.begin(), names.end());
  return std::adjacent_find(names.begin(), names.end()) == names.end();
}

// Reads one whole message of `total` bytes whose prelude was checked. False latches `p`.
bool read_message(EventStreamParser& p, std::string_view frame, std::vector<EventStreamMessage>& out) {
  const size_t total = frame.size();
  // The frame's last four bytes hold the CRC of everything before them, prelude included.
  if (core::deflate::crc32(frame.substr(0, total - 4)) != be(frame.data() + total - 4, 4)) {
    p.disabled_reason = kMessageCrcMismatch;
    return false;
  }
  const size_t headers_len = be(frame.data() + 4, 4);
  EventStreamMessage m;
  if (!read_headers(frame.substr(kPreludeBytes, headers_len), m.headers)) {
    p.disabled_reason = kHeaderInvalid;
    return false;
  }
  m.payload.assign(frame.substr(kPreludeBytes + headers_len, total - kFrameOverhead - headers_len));
  // The budget is charged only once the message is accepted, by the whole frame size including
  // framing.
  p.budget -= total;
  const std::optional<std::string_view> kind = string_header(m, ":message-type");
  out.push_back(std::move(m));
  // The exception or error message is already in out when the parser latches, so the caller still
  // receives it.
  if (kind == "exception" || kind == "error") {
    p.disabled_reason = kException;
    return false;
  }
  return true;
}

}  // namespace

EventStreamParser make_parser(const core::Limits& limits) {
  EventStreamParser p;
  p.budget = limits.max_decoded_bytes;
  return p;
}

void feed(EventStreamParser& p, std::string_view data, std::vector<EventStreamMessage>& out) {
  if (p.disabled_reason) return;
  // First complete the message begun by earlier feeds, copying only its own bytes.
  if (!p.pending.empty()) {
    // A pending_total of 0 means even the prelude is incomplete, so only enough bytes are taken to
    // reach 12.
    if (p.pending_total == 0) {
      const size_t take = std::min(kPreludeBytes - p.pending.size(), data.size());
      p.pending.append(data.substr(0, take));
      data.remove_prefix(take);
      if (p.pending.size() < kPreludeBytes) return;
      std::string_view why;
      p.pending_total = check_prelude(p.pending.data(), p.budget, why);
      if (p.pending_total == 0) {
        p.disabled_reason = why;
        // Latching drops the buffered bytes.
        p.pending.clear();
        return;
      }
    }
    // Only this message's bytes are taken; anything after them stays in data for the loop below.
    const size_t take = std::min(size_t{p.pending_total} - p.pending.size(), data.size());
    p.pending.append(data.substr(0, take));
    data.remove_prefix(take);
    if (p.pending.size() < p.pending_total) return;
    const bool ok = read_message(p, p.pending, out);
    p.pending.clear();
    p.pending_total = 0;
    if (!ok) return;
  }
  // Then whole messages straight from `data`; only an unfinished tail is copied.
  while (data.size() >= kPreludeBytes) {
    std::string_view why;
    const uint32_t total = check_prelude(data.data(), p.budget, why);
    if (total == 0) {
      p.disabled_reason = why;
      return;
    }
    // A message that ends beyond this piece is buffered from its prelude, with its length kept so
    // the prelude is not checked again.
    if (data.size() < total) {
      p.pending.assign(data);
      p.pending_total = total;
      return;
    }
    if (!read_message(p, data.substr(0, total), out)) return;
    data.remove_prefix(total);
  }
  // Fewer than 12 bytes remain: they are kept as a prefix whose prelude is still unchecked, with
  // pending_total left at 0; an empty tail leaves pending empty.
  p.pending.assign(data);
}

std::optional<std::string_view> string_header(const EventStreamMessage& m, std::string_view name) {
  for (const EventStreamHeader& h : m.headers) {
    if (h.name == name) {
      // Only the first header of that name is looked at; a header of another type gives nullopt.
      if (h.type != HeaderType::String) return std::nullopt;
      return std::string_view(h.bytes);
    }
  }
  return std::nullopt;
}

bool starts_with_prelude(std::string_view body) {
  // Checks the prelude CRC only, not the lengths.
  return body.size() >= kPreludeBytes && core::deflate::crc32(body.substr(0, 8)) == be(body.data() + 8, 4);
}

}  // namespace korvel::protocol::event_stream
