// Incremental HTTP/1.x parser for one direction of a captured connection. Bytes go in as they
// were captured; complete messages come out with their bodies kept up to a cap chosen by
// content type. Where the stream cannot be followed (not HTTP, a bound hit) the parser latches
// off with a reason and ignores everything after.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/limits.h"
#include "protocol/http1_head.h"

namespace korvel::protocol::http1 {

// Where one piece of text lies in RawHttpMessage::text.
struct TextSpan {
  size_t offset = 0;
  size_t length = 0;
};

struct RawHttpMessage {
  bool is_request = false;
  std::optional<TextSpan> method;                      // requests only
  std::optional<TextSpan> path;                        // requests only
  uint8_t version = 0;                                 // minor version: 0 or 1
  std::optional<uint16_t> status;                      // responses only
  std::vector<std::pair<TextSpan, TextSpan>> headers;  // wire order, names as sent
  std::string body;
  bool truncated = false;
  uint64_t header_len = 0;
  std::vector<std::string> limitations;
  // The head's text (valid UTF-8: invalid sequences already replaced); the spans above
  // point into it, which keeps a message to a few allocations however many headers it has.
  std::string text;

  std::string_view view(TextSpan s) const { return std::string_view(text).substr(s.offset, s.length); }
};

// Failure reasons.
inline constexpr std::string_view kNotHttp = "not_http";
inline constexpr std::string_view kHeadersExceeded = "headers_exceeded";
inline constexpr std::string_view kChunkSizeExceeded = "chunk_size_exceeded";
inline constexpr std::string_view kStreamBufferExceeded = "stream_buffer_exceeded";
// Message limitation.
inline constexpr std::string_view kBodyCapExceeded = "body_cap_exceeded";

// Tunnel: what follows is no longer HTTP (a CONNECT request was sent or answered with 2xx,
// or a response switched protocols with 101) and is ignored without a failure.
enum class State : uint8_t { Idle, Body, Chunked, Tunnel, Failed };
enum class ChunkPhase : uint8_t { SizeLine, Data, DataEnd, Trailers };

// What a response parser must know of the request a response answers: a response to HEAD has
// no body whatever its headers say, and a 2xx response to CONNECT opens a tunnel.
enum class RequestKind : uint8_t { Other, Head, Connect };

// Consecutive requests of one kind, told to a response parser and not yet answered. Runs keep
// a long keep-alive connection told far ahead of its responses to a few entries.
struct RequestRun {
  RequestKind kind;
  uint64_t count;
};

struct Http1Parser {
  bool is_request = false;
  core::Limits limits;
  std::string buffer;  // fed bytes not yet consumed
  State state = State::Idle;
  // Body and Chunked: the message being filled, its cap and what is still expected.
  RawHttpMessage message;
  uint64_t cap = 0;
  uint64_t remaining = 0;
  ChunkPhase phase = ChunkPhase::SizeLine;
  uint64_t chunk_remaining = 0;
  std::string_view reason;  // Failed
  // Progress through a head or a chunk line that has arrived only in part, so that each feed
  // scans only the bytes that are new.
  HeadScan head;
  size_t line_scanned = 0;
  // A chunked message was framed with a bare LF line end somewhere. It is read as with CR LF,
  // but peers that need CR LF end it elsewhere, so no message after it is read: the next byte
  // latches the parser.
  bool bare_lf_framing = false;
  // Response parsers: the requests told by expect_response and not yet answered, oldest first,
  // at most `max_streams` runs. Once a request could not be kept, responses can no longer be
  // matched to requests, and the parser reads them as when told nothing.
  std::deque<RequestRun> requests;
  bool requests_lost = false;
};

Http1Parser make_parser(bool is_request, const core::Limits& limits);

// Appends the messages completed by `data`, in the order their last bytes arrived.
void feed(Http1Parser& p, std::string_view data, std::vector<RawHttpMessage>& out);

// Tells a response parser the method of the next request it is to answer (in request order),
// so that it ends a response to HEAD at its head and stops quietly at a CONNECT tunnel. False
// when the method was not kept: on a request parser, or once more requests wait unanswered
// than the bound allows (from then on every response is read as when told nothing).
bool expect_response(Http1Parser& p, std::string_view method);

// At the end of a connection: the response whose body was still being read, marked truncated.
std::optional<RawHttpMessage> flush_truncated(Http1Parser& p);

std::optional<std::string_view> disabled_reason(const Http1Parser& p);

}  // namespace korvel::protocol::http1
