// AWS event-stream framing (application/vnd.amazon.eventstream), the binary framing of Amazon
// Bedrock's streamed responses. A message is
//   total length (u32) | headers length (u32) | CRC-32 of those 8 bytes (u32)
//   | headers | payload | CRC-32 of everything before it (u32),
// all big-endian. A header is a name (u8 length, UTF-8), a type byte and a typed value.
//
// The parser is incremental: feeding a body in any pieces gives the same messages as feeding it
// whole, and each byte is examined a bounded number of times. A message that fails its lengths,
// either CRC or its headers latches the parser off; messages completed before it are kept. An
// exception or error message is delivered and then ends the stream. Bounded: the messages read
// in total never exceed `max_decoded_bytes`, and nothing larger than the message being read is
// buffered.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/limits.h"

namespace korvel::protocol::event_stream {

enum class HeaderType : uint8_t {
  BoolTrue = 0,
  BoolFalse = 1,
  Byte = 2,
  Short = 3,
  Integer = 4,
  Long = 5,
  ByteArray = 6,
  String = 7,
  Timestamp = 8,  // milliseconds since the epoch
  Uuid = 9,
};

struct EventStreamHeader {
  std::string name;
  HeaderType type = HeaderType::BoolTrue;
  int64_t integer = 0;  // booleans (1/0), byte, short, integer, long, timestamp
  std::string bytes;    // byte array, string, uuid (16 bytes)
};

struct EventStreamMessage {
  std::vector<EventStreamHeader> headers;  // wire order; names are distinct
  std::string payload;
};

// Latch reasons.
inline constexpr std::string_view kLengthInvalid = "event_stream_length_invalid";
inline constexpr std::string_view kPreludeCrcMismatch = "event_stream_prelude_crc_mismatch";
inline constexpr std::string_view kMessageCrcMismatch = "event_stream_message_crc_mismatch";
inline constexpr std::string_view kHeaderInvalid = "event_stream_header_invalid";
inline constexpr std::string_view kLimitExceeded = "event_stream_limit_exceeded";
inline constexpr std::string_view kException = "event_stream_exception";

// Framing bounds of a single message, as AWS's own decoders apply them.
inline constexpr uint32_t kMaxHeadersBytes = 128 * 1024;
inline constexpr uint32_t kMaxPayloadBytes = 24 * 1024 * 1024;

struct EventStreamParser {
  uint64_t budget = 0;         // bytes of messages still allowed (max_decoded_bytes at the start)
  std::string pending;         // the start of a message not yet complete
  uint32_t pending_total = 0;  // its total length once its prelude has been checked, else 0
  std::optional<std::string_view> disabled_reason;
};

EventStreamParser make_parser(const core::Limits& limits);

// Appends the messages completed by `data`, in order.
void feed(EventStreamParser& p, std::string_view data, std::vector<EventStreamMessage>& out);

inline size_t buffered_len(const EventStreamParser& p) { return p.pending.size(); }
inline std::optional<std::string_view> disabled_reason(const EventStreamParser& p) {
  return p.disabled_reason;
}

// The value of a string header, or nullopt when the message has none of that name and type.
std::optional<std::string_view> string_header(const EventStreamMessage& m, std::string_view name);

// Whether `body` begins with a prelude whose CRC holds: the cheap test that tells a framed
// body from a JSON one.
bool starts_with_prelude(std::string_view body);

}  // namespace korvel::protocol::event_stream
