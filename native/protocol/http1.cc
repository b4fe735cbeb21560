#include "protocol/http1.h"

#include <algorithm>
#include <cstring>

#include "core/ascii.h"
#include "core/utf8.h"
#include "protocol/body_cap.h"

namespace korvel::protocol::http1 {
namespace {

using core::ascii::iequals;
using protocol::body_cap_for;

constexpr uint64_t kMaxChunkSize = uint64_t{1} << 40;
constexpr uint64_t kUnbounded = UINT64_MAX;
// Initial room reserved for a body of announced length; larger bodies grow as they arrive, so
// a length header alone never claims much memory.
constexpr uint64_t kMaxBodyReserve = uint64_t{1} << 20;
// A buffer emptied after holding a long partial head or line gives its memory back.
constexpr size_t kKeepBufferCapacity = size_t{64} << 10;
// Smallest slice of a feed appended to held bytes at a time.
constexpr size_t kMinSlice = size_t{64} << 10;

enum class Step { Message, Continue, NeedMore, Failed };

struct Input {
  std::string_view src;
  size_t pos = 0;
  size_t avail() const { return src.size() - pos; }
  std::string_view rest() const { return src.substr(pos); }
  const char* here() const { return src.data() + pos; }
};

void fail(Http1Parser& p, std::string_view reason) {
  p.state = State::Failed;
  p.reason = reason;
  std::string().swap(p.buffer);
  p.message = RawHttpMessage{};
  p.head.reset(p.is_request);
  p.line_scanned = 0;
  std::deque<RequestRun>().swap(p.requests);
}

// Parsing ended for good (a failure, or a tunnel opened): nothing more is held.
void stop(Http1Parser& p) {
  std::string().swap(p.buffer);
  std::deque<RequestRun>().swap(p.requests);
}

void append_body(RawHttpMessage& m, uint64_t cap, const char* data, size_t n) {
  const uint64_t have = m.body.size();
  const uint64_t room = cap > have ? cap - have : 0;
  const size_t keep = static_cast<size_t>(std::min<uint64_t>(n, room));
  if (keep) m.body.append(data, keep);
  if (keep < n && !m.truncated) {
    m.truncated = true;
    m.limitations.emplace_back(kBodyCapExceeded);
  }
}

size_t find_lf(std::string_view s, size_t from) {
  if (from >= s.size()) return std::string_view::npos;
  const void* hit = std::memchr(s.data() + from, '\n', s.size() - from);
  return hit ? static_cast<size_t>(static_cast<const char*>(hit) - s.data()) : std::string_view::npos;
}

RequestKind request_kind(std::string_view method) {
  // Methods are case-sensitive tokens.
  if (method == "HEAD") return RequestKind::Head;
  if (method == "CONNECT") return RequestKind::Connect;
  return RequestKind::Other;
}

// The kind of request a final response answers, taken off the queue; Other when told nothing.
RequestKind answered_request(Http1Parser& p) {
  if (p.requests.empty()) return RequestKind::Other;
  RequestRun& run = p.requests.front();
  const RequestKind kind = run.kind;
  if (--run.count == 0) p.requests.pop_front();
  return kind;
}

bool contains_chunked(std::string_view value) {
  static constexpr std::string_view kWord = "chunked";
  if (value.size() < kWord.size()) return false;
  for (size_t i = 0; i + kWord.size() <= value.size(); ++i) {
    if (iequals(value.substr(i, kWord.size()), kWord)) return true;
  }
  return false;
}

std::optional<uint64_t> parse_content_length(std::string_view v) {
  return core::ascii::parse_unsigned(v, UINT64_MAX);
}

struct ChunkSize {
  enum { Ok, Invalid, TooLarge } kind;
  uint64_t size;
};

// A chunk-size line without its line end. Extensions after ";" are skipped whatever bytes they
// hold (a quoted value may carry any byte above 0x7F), but not a CR: the caller refuses those.
ChunkSize parse_chunk_size(std::string_view line) {
  // The usual line, a few hex digits and nothing else, is read at once.
  if (!line.empty() && line.size() <= 10) {
    uint64_t n = 0;
    size_t i = 0;
    for (int d; i < line.size() && (d = core::ascii::hex_value(line[i])) >= 0; ++i)
      n = (n << 4) | static_cast<uint64_t>(d);
    if (i == line.size())
      return n > kMaxChunkSize ? ChunkSize{ChunkSize::TooLarge, n} : ChunkSize{ChunkSize::Ok, n};
  }
  std::string_view v = core::ascii::trim(line.substr(0, line.find(';')));
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  if (v.empty()) return {ChunkSize::Invalid, 0};
  uint64_t n = 0;
  for (char c : v) {
    const int d = core::ascii::hex_value(c);
    if (d < 0 || n > (UINT64_MAX >> 4)) return {ChunkSize::Invalid, 0};
    n = (n << 4) | static_cast<uint64_t>(d);
  }
  if (n > kMaxChunkSize) return {ChunkSize::TooLarge, n};
  return {ChunkSize::Ok, n};
}

// The head's text pieces, decoded lossily only when the head is not valid UTF-8 (ASCII
// delimiters cannot sit inside a multi-byte sequence, so a valid head has valid pieces).
RawHttpMessage build_message(const Http1Parser& p, std::string_view in, const HeadScan& h) {
  RawHttpMessage m;
  m.is_request = p.is_request;
  m.version = h.minor;
  m.header_len = h.pos;
  const bool valid = core::utf8::valid(in.substr(0, h.pos));
  m.text.reserve(h.pos);
  auto put = [&](std::string_view s) {
    TextSpan span{m.text.size(), 0};
    if (valid) {
      m.text.append(s);
    } else {
      core::utf8::append_lossy(m.text, s);
    }
    span.length = m.text.size() - span.offset;
    return span;
  };
  if (p.is_request) {
    m.method = put(in.substr(h.method_begin, h.method_end - h.method_begin));
    m.path = put(in.substr(h.target_begin, h.target_end - h.target_begin));
  } else {
    m.status = h.status;
  }
  m.headers.reserve(h.fields.size());
  for (const FieldOffsets& f : h.fields) {
    TextSpan name = put(in.substr(f.name_begin, f.name_end - f.name_begin));
    TextSpan value = put(in.substr(f.value_begin, f.value_end - f.value_begin));
    m.headers.emplace_back(name, value);
  }
  return m;
}

Step step_head(Http1Parser& p, Input& in, std::vector<RawHttpMessage>& out) {
  if (in.avail() == 0) return Step::NeedMore;
  if (p.bare_lf_framing) {
    // The message before ended on chunk framing with a bare LF line end. Peers that need
    // CR LF would read these bytes as trailer fields or as the rest of a chunk line, peers
    // that take the LF alone as a new message; neither reading can be chosen.
    fail(p, kNotHttp);
    return Step::Failed;
  }
  const std::string_view rest = in.rest();
  HeadScan& h = p.head;
  switch (scan_head(rest, p.limits.max_headers, h)) {
    case HeadResult::Partial:
      return Step::NeedMore;
    case HeadResult::TooManyHeaders:
      fail(p, kHeadersExceeded);
      return Step::Failed;
    case HeadResult::Error:
      fail(p, kNotHttp);
      return Step::Failed;
    case HeadResult::Complete:
      break;
  }
  RawHttpMessage m = build_message(p, rest, h);
  in.pos += h.pos;
  // A CONNECT request ends at its head: the client's next bytes travel through the tunnel
  // (whether the proxy opened it is told only on the other direction).
  if (p.is_request &&
      request_kind(rest.substr(h.method_begin, h.method_end - h.method_begin)) == RequestKind::Connect) {
    h.reset(p.is_request);
    out.push_back(std::move(m));
    p.state = State::Tunnel;
    return Step::Failed;
  }
  const uint16_t status = h.status;
  std::optional<std::string_view> content_type;
  bool chunked = false;
  std::optional<uint64_t> length;
  for (const FieldOffsets& f : h.fields) {
    const std::string_view name = rest.substr(f.name_begin, f.name_end - f.name_begin);
    const std::string_view value = rest.substr(f.value_begin, f.value_end - f.value_begin);
    if (!content_type && iequals(name, "content-type")) content_type = value;
    if (!chunked && iequals(name, "transfer-encoding") && contains_chunked(value)) chunked = true;
    if (!length && iequals(name, "content-length")) length = parse_content_length(value);
  }
  h.reset(p.is_request);

  if (!p.is_request) {
    // Interim responses precede the final response to the same request.
    const bool interim = status >= 100 && status <= 199 && status != 101;
    const RequestKind answers = interim ? RequestKind::Other : answered_request(p);
    if (status == 101 || (answers == RequestKind::Connect && status >= 200 && status <= 299)) {
      out.push_back(std::move(m));
      p.state = State::Tunnel;
      return Step::Failed;  // nothing after the head is HTTP
    }
    if (answers == RequestKind::Head || (status >= 100 && status <= 199) || status == 204 || status == 304) {
      out.push_back(std::move(m));
      return Step::Message;
    }
  }
  p.cap = body_cap_for(content_type, p.limits);

  if (chunked) {
    p.message = std::move(m);
    p.state = State::Chunked;
    p.phase = ChunkPhase::SizeLine;
    p.line_scanned = 0;
    return Step::Continue;
  }
  if (length) {
    m.body.reserve(static_cast<size_t>(std::min({*length, p.cap, kMaxBodyReserve})));
    p.message = std::move(m);
    p.state = State::Body;
    p.remaining = *length;
    return Step::Continue;
  }
  if (p.is_request) {
    out.push_back(std::move(m));
    return Step::Message;
  }
  p.message = std::move(m);
  p.state = State::Body;
  p.remaining = kUnbounded;
  return Step::Continue;
}

Step complete(Http1Parser& p, std::vector<RawHttpMessage>& out) {
  out.push_back(std::move(p.message));
  p.message = RawHttpMessage{};
  p.state = State::Idle;
  return Step::Message;
}

Step step_body(Http1Parser& p, Input& in, std::vector<RawHttpMessage>& out) {
  const size_t avail = in.avail();
  const size_t take = static_cast<size_t>(std::min<uint64_t>(avail, p.remaining));
  append_body(p.message, p.cap, in.here(), take);
  in.pos += take;
  if (p.remaining <= avail) return complete(p, out);
  p.remaining -= take;
  return Step::NeedMore;
}

Step step_chunked(Http1Parser& p, Input& in, std::vector<RawHttpMessage>& out) {
  for (;;) {
    switch (p.phase) {
      case ChunkPhase::SizeLine:
      case ChunkPhase::Trailers: {
        // Lines end as in the head: CR LF, or a bare LF.
        const std::string_view rest = in.rest();
        const size_t end = find_lf(rest, p.line_scanned);
        if (end == std::string_view::npos) {
          p.line_scanned = rest.size();
          return Step::NeedMore;
        }
        p.line_scanned = 0;
        std::string_view line = rest.substr(0, end);
        if (!line.empty() && line.back() == '\r') {
          line.remove_suffix(1);
        } else {
          p.bare_lf_framing = true;
        }
        // A CR inside the line is refused by strict peers and read as a blank or a line end
        // by lenient ones, which then place the chunk data and the next message elsewhere.
        if (std::memchr(line.data(), '\r', line.size()) != nullptr) {
          fail(p, kNotHttp);
          return Step::Failed;
        }
        in.pos += end + 1;
        if (p.phase == ChunkPhase::Trailers) {
          if (line.empty()) return complete(p, out);
          continue;  // trailer fields are not kept
        }
        const ChunkSize size = parse_chunk_size(line);
        if (size.kind == ChunkSize::Invalid) {
          fail(p, kNotHttp);
          return Step::Failed;
        }
        if (size.kind == ChunkSize::TooLarge) {
          fail(p, kChunkSizeExceeded);
          return Step::Failed;
        }
        if (size.size == 0) {
          p.phase = ChunkPhase::Trailers;
        } else {
          p.phase = ChunkPhase::Data;
          p.chunk_remaining = size.size;
        }
        break;
      }
      case ChunkPhase::Data: {
        const size_t avail = in.avail();
        if (avail == 0) return Step::NeedMore;
        const size_t take = static_cast<size_t>(std::min<uint64_t>(avail, p.chunk_remaining));
        append_body(p.message, p.cap, in.here(), take);
        in.pos += take;
        p.chunk_remaining -= take;
        if (p.chunk_remaining == 0) p.phase = ChunkPhase::DataEnd;
        break;
      }
      case ChunkPhase::DataEnd:
        // The line end after a chunk's data: CR LF or a bare LF. Anything else is where peers
        // part ways (skipping two bytes unread, or refusing), so it is not followed.
        if (in.avail() == 0) return Step::NeedMore;
        if (*in.here() == '\n') {
          p.bare_lf_framing = true;
          in.pos += 1;
        } else if (*in.here() == '\r') {
          if (in.avail() < 2) return Step::NeedMore;
          if (in.here()[1] != '\n') {
            fail(p, kNotHttp);
            return Step::Failed;
          }
          in.pos += 2;
        } else {
          fail(p, kNotHttp);
          return Step::Failed;
        }
        p.phase = ChunkPhase::SizeLine;
        break;
    }
  }
}

Step step(Http1Parser& p, Input& in, std::vector<RawHttpMessage>& out) {
  switch (p.state) {
    case State::Idle:
      return step_head(p, in, out);
    case State::Body:
      return step_body(p, in, out);
    case State::Chunked:
      return step_chunked(p, in, out);
    case State::Tunnel:
    case State::Failed:
      break;
  }
  return Step::Failed;
}

// Steps through `in` until it runs out or more bytes are needed; false once the parser failed.
bool run(Http1Parser& p, Input& in, std::vector<RawHttpMessage>& out) {
  for (;;) {
    const Step s = step(p, in, out);
    if (s == Step::Failed) return false;
    if (s == Step::NeedMore) return true;
    if (s == Step::Message && in.avail() == 0) return true;
  }
}

}  // namespace

Http1Parser make_parser(bool is_request, const core::Limits& limits) {
  Http1Parser p;
  p.is_request = is_request;
  p.limits = limits;
  p.head.reset(is_request);
  return p;
}

void feed(Http1Parser& p, std::string_view data, std::vector<RawHttpMessage>& out) {
  // No byte completes anything: a feed of none (a read that returned nothing) costs nothing.
  if (p.state == State::Failed || p.state == State::Tunnel || data.empty()) return;
  // Bytes held from earlier feeds (a partial head or line) are completed from the front of
  // `data`, appended in growing slices so that a large feed is never copied whole; the rest
  // of `data` is parsed where it lies, and only what is left unconsumed is kept.
  size_t used = 0;
  while (!p.buffer.empty() && used < data.size()) {
    const size_t take = std::min(data.size() - used, std::max(p.buffer.size(), kMinSlice));
    p.buffer.append(data.substr(used, take));
    used += take;
    Input in{p.buffer};
    if (!run(p, in, out)) return stop(p);
    p.buffer.erase(0, in.pos);
  }
  if (p.buffer.empty()) {
    Input in{data.substr(used)};
    if (!run(p, in, out)) return stop(p);
    if (in.avail()) p.buffer.assign(in.rest());
  }
  if (p.buffer.size() > p.limits.max_stream_buffer_bytes) return fail(p, kStreamBufferExceeded);
  if (p.buffer.empty() && p.buffer.capacity() > kKeepBufferCapacity) std::string().swap(p.buffer);
}

bool expect_response(Http1Parser& p, std::string_view method) {
  if (p.is_request || p.requests_lost || p.state == State::Failed || p.state == State::Tunnel) return false;
  const RequestKind kind = request_kind(method);
  if (!p.requests.empty() && p.requests.back().kind == kind) {
    ++p.requests.back().count;
    return true;
  }
  if (p.requests.size() >= p.limits.max_streams) {
    p.requests_lost = true;
    std::deque<RequestRun>().swap(p.requests);
    return false;
  }
  p.requests.push_back({kind, 1});
  return true;
}

std::optional<RawHttpMessage> flush_truncated(Http1Parser& p) {
  if (p.is_request) return std::nullopt;
  if (p.state != State::Body && p.state != State::Chunked) return std::nullopt;
  RawHttpMessage m = std::move(p.message);
  p.message = RawHttpMessage{};
  m.truncated = true;
  std::string().swap(p.buffer);
  p.state = State::Idle;
  p.head.reset(p.is_request);
  p.line_scanned = 0;
  return m;
}

std::optional<std::string_view> disabled_reason(const Http1Parser& p) {
  if (p.state == State::Failed) return p.reason;
  return std::nullopt;
}

}  // namespace korvel::protocol::http1
