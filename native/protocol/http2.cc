#include "protocol/http2.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <random>
#include <unordered_set>

#include "core/ascii.h"
#include "core/utf8.h"
#include "protocol/body_cap.h"

namespace korvel::protocol::http2 {

namespace {

using protocol::body_cap_for;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr size_t kFrameHeader = 9;
// A frame buffer emptied after holding a large frame gives its memory back.
constexpr size_t kKeepBufferCapacity = size_t{64} << 10;

// Frame types.
constexpr uint8_t kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kPushPromise = 5, kContinuation = 9;

// Frames whose payload is read: every other type (PRIORITY, PING, GOAWAY, WINDOW_UPDATE and
// unknown ones) carries nothing kept and is passed over as it arrives, never held.
constexpr bool payload_read(uint8_t type) {
  constexpr uint32_t kRead = 1u << kData | 1u << kHeaders | 1u << kRstStream | 1u << kSettings |
                             1u << kPushPromise | 1u << kContinuation;
  return type < 32 && ((kRead >> type) & 1u);
}

// Frame flags.
constexpr uint8_t kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4, kPadded = 0x8, kPriority = 0x20;

constexpr uint16_t kSettingsHeaderTableSize = 0x1;
// A peer may announce a larger header table than the initial 4096 octets, and its counterpart's
// encoder may then use it; the decoder follows up to this size so that such connections still
// decode, while a hostile announcement cannot make a table hold much memory.
constexpr uint32_t kMaxHeaderTable = 65536;
// Most a decoded header list may hold, counted as HPACK counts table entries (name, value and
// 32 octets each). Real peers send lists of 64 KiB and more (large cookies, long gRPC
// metadata), and the most permissive common server default allows 1 MiB; the same bound also
// caps the work of a small block that repeats large table entries. It is fixed rather than
// drawn from the stream buffer bound, which limits bytes held between calls, not one block.
constexpr uint64_t kMaxHeaderList = uint64_t{1} << 20;

struct Frame {
  uint8_t type;
  uint8_t flags;
  uint32_t stream_id;
  std::string_view payload;
};

// The headers of a decoded block that the transaction keeps.
enum class Kept : uint8_t { Path, Method, Status, GrpcStatus, GrpcMessage, ContentType };
constexpr size_t kKeptKinds = 6;

std::optional<Kept> kept_kind(std::string_view name) {
  if (name == ":path") return Kept::Path;
  if (name == ":method") return Kept::Method;
  if (name == ":status") return Kept::Status;
  if (name == "grpc-status") return Kept::GrpcStatus;
  if (name == "grpc-message") return Kept::GrpcMessage;
  if (name == "content-type") return Kept::ContentType;
  return std::nullopt;
}

// Whether the next header representation of a block (after any table size updates) is an
// indexed one, i.e. a reference to a table entry.
bool next_is_indexed(const uint8_t* in, size_t left) {
  while (left > 0 && (in[0] & 0xE0) == 0x20) {  // size update: 5-bit prefix integer
    const bool more = (in[0] & 0x1F) == 0x1F;
    ++in;
    --left;
    if (!more) continue;
    while (left > 0 && (in[0] & 0x80)) {
      ++in;
      --left;
    }
    if (left == 0) return false;
    ++in;
    --left;
  }
  return left > 0 && (in[0] & 0x80) != 0;
}

}  // namespace

// nghttp2's header inflater, with the kept values of the block being decoded. Only the last
// value of each kept kind matters, and a block of one-byte references to a large table entry
// must not cost the entry's size per byte: a referenced value is held as a view into the
// table, copied once when the block is applied. The inflater allocates through this object
// so that an entry evicted while a view still lies in it is held back until the view goes.
class HpackDecoder {
 public:
  HpackDecoder() {
    mem_ = nghttp2_mem{this, &HpackDecoder::allocate, &HpackDecoder::release, &HpackDecoder::allocate_zeroed,
                       &HpackDecoder::reallocate};
    if (nghttp2_hd_inflate_new2(&inflater_, &mem_) != 0 || !inflater_) throw std::bad_alloc();
  }
  ~HpackDecoder() {
    values_.fill(std::nullopt);
    nghttp2_hd_inflate_del(inflater_);
    free_unviewed();
  }
  HpackDecoder(const HpackDecoder&) = delete;
  HpackDecoder& operator=(const HpackDecoder&) = delete;

  // Decodes one complete header block, keeping the table in step; with `keep`, the last value
  // of each kept kind is held until the next block. A block whose decoded list (counted as
  // HPACK counts a table entry) would exceed `max_list` is refused.
  bool decode(std::string_view block, uint64_t max_list, bool keep) {
    values_.fill(std::nullopt);
    free_unviewed();
    const auto* in = reinterpret_cast<const uint8_t*>(block.data());
    size_t left = block.size();
    uint64_t list_size = 0;
    for (;;) {
      const bool indexed = keep && next_is_indexed(in, left);
      nghttp2_nv nv;
      int flags = 0;
      const ssize_t n = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
      if (n < 0) return false;
      in += n;
      left -= static_cast<size_t>(n);
      if (flags & NGHTTP2_HD_INFLATE_EMIT) {
        list_size += nv.namelen + nv.valuelen + 32;
        if (list_size > max_list) return false;
        if (keep) {
          std::string_view name(reinterpret_cast<const char*>(nv.name), nv.namelen);
          if (std::optional<Kept> kind = kept_kind(name)) {
            hold(*kind, std::string_view(reinterpret_cast<const char*>(nv.value), nv.valuelen), indexed);
          }
        }
      }
      if (flags & NGHTTP2_HD_INFLATE_FINAL) {
        nghttp2_hd_inflate_end_headers(inflater_);
        return true;
      }
      if (!(flags & NGHTTP2_HD_INFLATE_EMIT) && left == 0) return false;
    }
  }

  // The last value of a kind in the block decoded last; valid until the next call.
  const std::optional<std::string_view>& value(Kept kind) const { return values_[static_cast<size_t>(kind)]; }

  // That value decoded as UTF-8, null when the block had none. A table entry's value is
  // decoded once and shared for as long as its bytes live, however many blocks refer to it.
  KeptText text(Kept kind) {
    const size_t k = static_cast<size_t>(kind);
    if (!values_[k]) return nullptr;
    if (Converted* c = converted(k)) {
      if (!c->text) c->text = std::make_shared<const std::string>(core::utf8::lossy(*values_[k]));
      return c->text;
    }
    return std::make_shared<const std::string>(core::utf8::lossy(*values_[k]));
  }

  // That value read as a number by `parse` (absent when it does not parse), likewise once per
  // table entry.
  template <class T, class Parse>
  std::optional<T> number(Kept kind, Parse parse) {
    const size_t k = static_cast<size_t>(kind);
    Converted* c = converted(k);
    if (!c) return parse(*values_[k]);
    if (!c->parsed) {
      c->parsed = true;
      if (std::optional<T> n = parse(*values_[k])) c->number = *n;
    }
    if (!c->number) return std::nullopt;
    return static_cast<T>(*c->number);
  }

  bool raise_table_size(size_t size) { return nghttp2_hd_inflate_change_table_size(inflater_, size) == 0; }

 private:
  struct Block {
    void* data = nullptr;  // as handed to the inflater
    size_t size = 0;
  };
  // What a table entry's value was converted to, keyed by where its bytes lie; forgotten when
  // that memory is freed.
  struct Converted {
    const char* at = nullptr;
    size_t size = 0;
    KeptText text;
    bool parsed = false;
    std::optional<int64_t> number;
  };

  // The conversions of kind k's current value when it refers to a table entry (found or
  // begun afresh), or null for a literal, whose bytes are copied and gone with the block.
  Converted* converted(size_t k) {
    if (!indexed_[k]) return nullptr;
    const std::string_view v = *values_[k];
    Converted& c = converted_[k];
    if (c.at != v.data() || c.size != v.size())
      c = Converted{v.data(), v.size(), nullptr, false, std::nullopt};
    return &c;
  }

  void forget(const void* data, size_t size) {
    const auto lo = reinterpret_cast<uintptr_t>(data);
    for (Converted& c : converted_) {
      const auto at = reinterpret_cast<uintptr_t>(c.at);
      if (c.at && at >= lo && at - lo < size) c = Converted{};
    }
  }
  // Room in front of every allocation for its size, keeping the inflater's alignment.
  static constexpr size_t kHeader = alignof(std::max_align_t);

  // A literal is copied at once: its cost is its own bytes. A reference stays a view into
  // the table entry, which the inflater does not change while it holds it.
  void hold(Kept kind, std::string_view value, bool indexed) {
    const size_t k = static_cast<size_t>(kind);
    indexed_[k] = indexed;
    if (indexed) {
      values_[k] = value;
    } else {
      copies_[k].assign(value);
      values_[k] = std::string_view(copies_[k]);
    }
    free_unviewed();
  }

  bool viewed(const void* data, size_t size) const {
    const auto lo = reinterpret_cast<uintptr_t>(data);
    for (const std::optional<std::string_view>& v : values_) {
      if (!v || v->empty()) continue;
      const auto at = reinterpret_cast<uintptr_t>(v->data());
      if (at >= lo && at - lo < size) return true;
    }
    return false;
  }

  void free_unviewed() {
    for (Block& b : held_) {
      if (b.data && !viewed(b.data, b.size)) {
        forget(b.data, b.size);
        std::free(static_cast<unsigned char*>(b.data) - kHeader);
        b = Block{};
      }
    }
  }

  // Every held block contains a current view and views lie in distinct blocks, so there is
  // always a free slot; without one the block is leaked rather than freed under a view.
  void hold_back(void* data, size_t size) {
    for (Block& b : held_) {
      if (!b.data) {
        b = Block{data, size};
        return;
      }
    }
  }

  static size_t size_of(void* data) {
    size_t size;
    std::memcpy(&size, static_cast<unsigned char*>(data) - kHeader, sizeof size);
    return size;
  }

  static void* allocate(size_t size, void*) {
    if (size > SIZE_MAX - kHeader) return nullptr;
    auto* raw = static_cast<unsigned char*>(std::malloc(size + kHeader));
    if (!raw) return nullptr;
    std::memcpy(raw, &size, sizeof size);
    return raw + kHeader;
  }
  static void* allocate_zeroed(size_t count, size_t size, void* self) {
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    void* p = allocate(count * size, self);
    if (p) std::memset(p, 0, count * size);
    return p;
  }
  static void release(void* data, void* self) {
    if (!data) return;
    auto* d = static_cast<HpackDecoder*>(self);
    const size_t size = size_of(data);
    if (d->viewed(data, size)) return d->hold_back(data, size);
    d->forget(data, size);
    std::free(static_cast<unsigned char*>(data) - kHeader);
  }
  static void* reallocate(void* data, size_t size, void* self) {
    if (!data) return allocate(size, self);
    auto* d = static_cast<HpackDecoder*>(self);
    const size_t old = size_of(data);
    if (d->viewed(data, old)) {
      void* moved = allocate(size, self);
      if (!moved) return nullptr;
      std::memcpy(moved, data, std::min(old, size));
      d->hold_back(data, old);
      return moved;
    }
    if (size > SIZE_MAX - kHeader) return nullptr;
    d->forget(data, old);
    auto* raw = static_cast<unsigned char*>(
        std::realloc(static_cast<unsigned char*>(data) - kHeader, size + kHeader));
    if (!raw) return nullptr;
    std::memcpy(raw, &size, sizeof size);
    return raw + kHeader;
  }

  nghttp2_mem mem_;
  nghttp2_hd_inflater* inflater_ = nullptr;
  std::array<std::optional<std::string_view>, kKeptKinds> values_;
  std::array<std::string, kKeptKinds> copies_;
  std::array<bool, kKeptKinds> indexed_{};
  std::array<Converted, kKeptKinds> converted_;
  std::array<Block, kKeptKinds> held_;
};

void InflaterDeleter::operator()(HpackDecoder* p) const { delete p; }

uint64_t StreamIdHash::process_key() {
  static const uint64_t key = [] {
    uint64_t k = reinterpret_cast<uintptr_t>(&k);  // where no entropy source answers, at least ASLR's
    try {
      std::random_device rd;
      k ^= (uint64_t{rd()} << 32) | rd();
    } catch (...) {
    }
    return k;
  }();
  return key;
}

namespace {

std::optional<uint16_t> parse_status(std::string_view v) {
  const auto n = core::ascii::parse_unsigned(v, UINT16_MAX);
  if (!n) return std::nullopt;
  return static_cast<uint16_t>(*n);
}

std::optional<int32_t> parse_grpc_status(std::string_view v) { return core::ascii::parse_int32(v); }

size_t frame_length(const uint8_t* h) { return (size_t{h[0]} << 16) | (size_t{h[1]} << 8) | h[2]; }

// The frame whose header starts `in`, its payload cut to what `in` holds of it.
Frame frame_header(std::string_view in) {
  const auto* h = reinterpret_cast<const uint8_t*>(in.data());
  const uint32_t id =
      ((uint32_t{h[5]} << 24) | (uint32_t{h[6]} << 16) | (uint32_t{h[7]} << 8) | h[8]) & 0x7FFFFFFFu;
  return Frame{h[3], h[4], id, in.substr(kFrameHeader, frame_length(h))};
}

// Where a frame's content lies in its payload of `length` bytes: after the pad length (with
// PADDED; `first` is the payload's first byte) and `fixed` bytes of the type's own (priority
// fields, a promised stream id), and before the padding. Nothing when these do not fit.
struct Content {
  size_t offset = 0;
  size_t size = 0;
};
[[gnu::always_inline]] inline std::optional<Content> content_of(uint8_t flags, size_t length, uint8_t first,
                                                                size_t fixed) {
  size_t pad = 0, offset = 0;
  if (flags & kPadded) {
    if (length == 0) return std::nullopt;
    pad = first;
    offset = 1;
  }
  if (length - offset < fixed || pad > length - offset - fixed) return std::nullopt;
  return Content{offset + fixed, length - offset - fixed - pad};
}

// The content of a whole frame, as above.
[[gnu::always_inline]] inline std::optional<std::string_view> content_of(const Frame& f, size_t fixed) {
  const uint8_t first = (f.flags & kPadded) && !f.payload.empty() ? static_cast<uint8_t>(f.payload[0]) : 0;
  const std::optional<Content> c = content_of(f.flags, f.payload.size(), first, fixed);
  if (!c) return std::nullopt;
  return std::string_view(f.payload.data() + c->offset, c->size);
}

class Connection {
 public:
  Connection(Http2Parser& p, FeedResult& out) : p_(p), out_(out) {}

  // Handles one frame; false once the parser has latched.
  bool handle(const Frame& f, bool from_client) {
    switch (f.type) {
      case kData:
        data(f, from_client);
        return true;
      case kHeaders:
        return headers(f, from_client);
      case kContinuation:
        return continuation(f);
      case kPushPromise:
        return push_promise(f);
      case kRstStream:
        reset(f.stream_id);
        return true;
      case kSettings:
        settings(f, from_client);
        return true;
      default:
        return true;  // PRIORITY, PING, GOAWAY, WINDOW_UPDATE and unknown types carry nothing kept
    }
  }

  void latch() {
    p_.disabled = true;
    p_.streams.clear();
    last_ = nullptr;
    std::vector<uint32_t>().swap(p_.stream_ids);
    std::deque<uint32_t>().swap(p_.reset_order);
    p_.pending.clear();
    p_.pending_bytes = 0;
    std::string().swap(p_.preface);
    std::string().swap(p_.client_frames);
    std::string().swap(p_.server_frames);
    p_.client_data = FrameInFlight{};
    p_.server_data = FrameInFlight{};
  }

  // Starts a frame whose payload is still to come: a DATA frame, or one passed over whole.
  // `header` holds the frame header and, for a padded DATA frame with any payload, the pad
  // length after it.
  void data_begin(std::string_view header, bool from_client, FrameInFlight& flight) {
    const Frame f = frame_header(header);
    const size_t length = frame_length(reinterpret_cast<const uint8_t*>(header.data()));
    const size_t read = header.size() - kFrameHeader;  // the pad length, when there is one
    flight = FrameInFlight{true, true, false, f.stream_id, length - read, 0};
    if (f.type != kData) return;
    const uint8_t first = read ? static_cast<uint8_t>(header[kFrameHeader]) : 0;
    const std::optional<Content> c = content_of(f.flags, length, first, 0);
    if (!c) return;  // malformed: the whole frame is skipped
    flight = FrameInFlight{true,        false,   (f.flags & kEndStream) != 0,
                           f.stream_id, c->size, length - c->offset - c->size};
    data_piece(f.stream_id, from_client, {});
  }

  // Takes what `in` holds of the frame in flight; on its last byte, ends it.
  void data_continue(bool from_client, FrameInFlight& flight, std::string_view& in) {
    const size_t take = std::min(flight.data_left, in.size());
    if (!flight.skip && take) data_piece(flight.stream_id, from_client, in.substr(0, take));
    flight.data_left -= take;
    in.remove_prefix(take);
    const size_t pad = std::min(flight.pad_left, in.size());
    flight.pad_left -= pad;
    in.remove_prefix(pad);
    if (flight.data_left || flight.pad_left) return;
    flight.active = false;
    if (!flight.skip && flight.end_stream) end_side(flight.stream_id, from_client);
  }

 private:
  // A stream is created only through here, so the table bound holds for every way a stream
  // comes to life (header blocks, DATA frames, stream ends).
  Stream& stream(uint32_t id, bool from_client) {
    Stream* found = last_ && last_id_ == id ? last_ : nullptr;
    if (!found) {
      auto it = p_.streams.find(id);
      if (it != p_.streams.end()) found = &it->second;
    }
    if (found) {
      last_ = found;
      last_id_ = id;
      Stream& s = *found;
      if (!s.reset) return s;
      if (!from_client) {
        s.reset = false;  // the server's answer crossed the reset
        return s;
      }
      s = Stream{};
      return s;
    }
    if (p_.streams.size() > p_.limits.max_streams) discard_one();
    Stream& s = p_.streams.emplace(id, Stream{}).first->second;
    index_stream(id);
    last_ = &s;
    last_id_ = id;
    return s;
  }

  // Adds a new stream's id to the heap of ids; first drops the ids of streams gone since, once
  // they are the larger part, so that the heap stays within twice the table (plus a little).
  void index_stream(uint32_t id) {
    std::vector<uint32_t>& ids = p_.stream_ids;
    if (ids.size() > 2 * p_.streams.size() + 16) {
      ids.clear();
      for (const auto& entry : p_.streams) ids.push_back(entry.first);
      std::make_heap(ids.begin(), ids.end(), std::greater<>());
      return;  // `id` is in the table already, so it is among them
    }
    ids.push_back(id);
    std::push_heap(ids.begin(), ids.end(), std::greater<>());
  }

  // Makes room in a full table: the oldest reset stream goes first, else the stream with the
  // lowest id (the one open longest on a connection that counts its ids up).
  void discard_one() {
    while (!p_.reset_order.empty()) {
      const uint32_t id = p_.reset_order.front();
      p_.reset_order.pop_front();
      auto it = p_.streams.find(id);
      if (it != p_.streams.end() && it->second.reset) {
        erase(it);
        return;
      }
    }
    std::vector<uint32_t>& ids = p_.stream_ids;
    while (!ids.empty()) {
      const uint32_t id = ids.front();
      std::pop_heap(ids.begin(), ids.end(), std::greater<>());
      ids.pop_back();
      // Every stream in the table has its id in the heap: the first id found in the table is
      // the lowest there.
      auto it = p_.streams.find(id);
      if (it != p_.streams.end()) return erase(it);
    }
  }

  void end_side(uint32_t id, bool from_client) {
    if (from_client) {
      Stream& s = stream(id, true);
      if (!s.request_ended) {
        s.request_ended = true;
        out_.requests_ended.push_back(id);
      }
      return;
    }
    Stream s;
    auto it = p_.streams.find(id);
    if (it != p_.streams.end()) {
      s = std::move(it->second);
      erase(it);
    }
    s.response_ended = true;
    Http2Transaction t;
    t.stream_id = id;
    if (s.method) t.method = *s.method;
    if (s.path) t.path = *s.path;
    t.status = s.status.value_or(0);
    t.request_body = std::move(s.request_body);
    t.response_body = std::move(s.response_body);
    t.truncated = s.truncated;
    if (const KeptText& type = s.response_content_type ? s.response_content_type : s.request_content_type) {
      t.content_type = *type;
    }
    t.grpc_status = s.grpc_status;
    if (s.grpc_message) t.grpc_message = *s.grpc_message;
    out_.transactions.push_back(std::move(t));
  }

  void data(const Frame& f, bool from_client) {
    const std::optional<std::string_view> d = content_of(f, 0);
    if (!d) return;  // malformed: the whole frame is skipped
    data_piece(f.stream_id, from_client, *d);
    if (f.flags & kEndStream) end_side(f.stream_id, from_client);
  }

  // Payload bytes of a DATA frame, kept in the body up to its cap.
  void data_piece(uint32_t id, bool from_client, std::string_view d) {
    Stream& s = stream(id, from_client);
    std::optional<uint64_t>& cap = from_client ? s.request_cap : s.response_cap;
    if (!cap) {
      const KeptText& type = from_client ? s.request_content_type : s.response_content_type;
      cap = body_cap_for(type ? std::optional<std::string_view>(*type) : std::nullopt, p_.limits);
    }
    std::string& body = from_client ? s.request_body : s.response_body;
    const uint64_t room = *cap > body.size() ? *cap - body.size() : 0;
    const size_t keep = static_cast<size_t>(std::min<uint64_t>(d.size(), room));
    body.append(d.data(), keep);
    if (keep < d.size()) s.truncated = true;
  }

  bool headers(const Frame& f, bool from_client) {
    const std::optional<std::string_view> block = content_of(f, (f.flags & kPriority) ? 5 : 0);
    if (!block) return fail();
    const std::string_view b = *block;
    const bool end_stream = (f.flags & kEndStream) != 0;
    if (f.flags & kEndHeaders) return apply(f.stream_id, b, from_client, end_stream);
    drop_pending(f.stream_id);
    if (!hold_pending(b.size())) return fail();
    p_.pending.emplace(f.stream_id, PendingBlock{std::string(b), from_client, end_stream});
    return true;
  }

  bool continuation(const Frame& f) {
    auto it = p_.pending.find(f.stream_id);
    if (it == p_.pending.end()) return fail();
    if (p_.pending_bytes + f.payload.size() > p_.limits.max_stream_buffer_bytes) return fail();
    p_.pending_bytes += f.payload.size();
    it->second.fragment.append(f.payload);
    if (!(f.flags & kEndHeaders)) return true;
    PendingBlock block = std::move(it->second);
    p_.pending.erase(it);
    p_.pending_bytes -= block.fragment.size();
    return apply(f.stream_id, block.fragment, block.from_client, block.end_stream);
  }

  bool push_promise(const Frame& f) {
    const std::optional<std::string_view> block = content_of(f, 4);  // after the promised stream id
    if (!block || !(f.flags & kEndHeaders)) return fail();
    // Decoded only to keep the server's table in step; no stream is created.
    if (!p_.server_decoder->decode(*block, kMaxHeaderList, false)) return fail();
    return true;
  }

  void reset(uint32_t id) {
    drop_pending(id);
    auto it = p_.streams.find(id);
    if (it == p_.streams.end() || it->second.reset) return;
    it->second.reset = true;
    // Ids of streams answered or discarded since their reset are dropped now and then, so
    // the order list stays within a small multiple of the table bound.
    if (p_.reset_order.size() > 2 * p_.limits.max_streams + 16) {
      std::deque<uint32_t> live;
      std::unordered_set<uint32_t, StreamIdHash> seen;
      for (uint32_t r : p_.reset_order) {
        auto kept = p_.streams.find(r);
        if (kept != p_.streams.end() && kept->second.reset && seen.insert(r).second) live.push_back(r);
      }
      p_.reset_order.swap(live);
    }
    p_.reset_order.push_back(id);
  }

  void settings(const Frame& f, bool from_client) {
    if (f.flags & kAck) return;
    // The announcing side's counterpart encodes with the announced table size.
    Inflater& decoder = from_client ? p_.server_decoder : p_.client_decoder;
    size_t& current = from_client ? p_.server_table_max : p_.client_table_max;
    for (size_t i = 0; i + 6 <= f.payload.size(); i += 6) {
      const auto* e = reinterpret_cast<const uint8_t*>(f.payload.data() + i);
      const uint16_t id = static_cast<uint16_t>((e[0] << 8) | e[1]);
      const uint32_t value = (uint32_t{e[2]} << 24) | (uint32_t{e[3]} << 16) | (uint32_t{e[4]} << 8) | e[5];
      if (id != kSettingsHeaderTableSize) continue;
      const size_t wanted = std::min(value, kMaxHeaderTable);
      // Only ever raised: a lowered size takes effect at the encoder later than the capture
      // shows it, and a larger limit never rejects what a smaller one accepts.
      if (wanted > current && decoder->raise_table_size(wanted)) {
        current = wanted;
      }
    }
  }

  bool apply(uint32_t id, std::string_view block, bool from_client, bool end_stream) {
    HpackDecoder& decoder = from_client ? *p_.client_decoder : *p_.server_decoder;
    if (!decoder.decode(block, kMaxHeaderList, true)) return fail();
    Stream& s = stream(id, from_client);
    // Only the last value of each kind counts (later values replace earlier ones), so each
    // is converted once, however often the block repeated it.
    if (KeptText v = decoder.text(Kept::Path)) s.path = std::move(v);
    if (KeptText v = decoder.text(Kept::Method)) s.method = std::move(v);
    if (decoder.value(Kept::Status)) s.status = decoder.number<uint16_t>(Kept::Status, parse_status);
    if (decoder.value(Kept::GrpcStatus))
      s.grpc_status = decoder.number<int32_t>(Kept::GrpcStatus, parse_grpc_status);
    if (KeptText v = decoder.text(Kept::GrpcMessage)) s.grpc_message = std::move(v);
    if (KeptText v = decoder.text(Kept::ContentType)) {
      (from_client ? s.request_content_type : s.response_content_type) = std::move(v);
      (from_client ? s.request_cap : s.response_cap).reset();
    }
    if (end_stream) end_side(id, from_client);
    return true;
  }

  // Pending blocks are bounded in bytes (all streams together) and in number, so that header
  // blocks which never end cannot grow memory without limit; past either bound the connection
  // cannot be decoded reliably any more.
  bool hold_pending(size_t bytes) {
    if (p_.pending.size() > p_.limits.max_streams) return false;
    if (p_.pending_bytes + bytes > p_.limits.max_stream_buffer_bytes) return false;
    p_.pending_bytes += bytes;
    return true;
  }

  void drop_pending(uint32_t id) {
    auto it = p_.pending.find(id);
    if (it == p_.pending.end()) return;
    p_.pending_bytes -= it->second.fragment.size();
    p_.pending.erase(it);
  }

  bool fail() {
    latch();
    return false;
  }

  // Every stream leaves the table through here, so the stream found last is never one gone.
  void erase(std::unordered_map<uint32_t, Stream, StreamIdHash>::iterator it) {
    if (&it->second == last_) last_ = nullptr;
    p_.streams.erase(it);
  }

  Http2Parser& p_;
  FeedResult& out_;
  // The stream found last in this call, so that the frames and pieces of one stream in a row
  // skip the table lookup. Table nodes stay where they are until erased.
  Stream* last_ = nullptr;
  uint32_t last_id_ = 0;
};

// Appends `more` bytes of a frame of `want` bytes in all to its buffer. The buffer grows
// geometrically with the bytes that arrive, never past the frame: a length claimed in a header
// takes no memory until its bytes come.
void hold(std::string& held, std::string_view more, size_t want) {
  const size_t size = held.size() + more.size();
  if (size > held.capacity()) held.reserve(std::min(want, std::max(size, 2 * held.capacity())));
  held.append(more);
}

// Cuts the frames out of one direction's bytes and handles them in order; keeps the incomplete
// rest for the next feed of that direction. A frame begun in an earlier feed is completed with
// just the bytes it lacks, and everything after it is read where it lies. DATA payloads and
// frames that carry nothing kept are never held: once such a frame's header is known its
// payload goes to the body, or is passed over, as it arrives.
void cut_frames(Http2Parser& p, bool from_client, std::string_view data, FeedResult& out) {
  std::string& held = from_client ? p.client_frames : p.server_frames;
  FrameInFlight& flight = from_client ? p.client_data : p.server_data;
  Connection conn(p, out);
  std::string_view in = data;
  // What of a frame's start must be known to handle it: the header, a DATA frame's pad length,
  // and the whole payload of any other frame that is read.
  const auto needed = [](std::string_view start) {
    if (start.size() < kFrameHeader) return kFrameHeader;
    const size_t length = frame_length(reinterpret_cast<const uint8_t*>(start.data()));
    const uint8_t type = static_cast<uint8_t>(start[3]);
    if (type == kData)
      return kFrameHeader + ((static_cast<uint8_t>(start[4]) & kPadded) && length > 0 ? 1 : 0);
    return payload_read(type) ? kFrameHeader + length : kFrameHeader;
  };
  const auto start_frame = [&](std::string_view start) -> bool {  // `start` holds needed(start) bytes
    const uint8_t type = static_cast<uint8_t>(start[3]);
    if (type == kData || !payload_read(type)) {
      conn.data_begin(start, from_client, flight);
      std::string_view nothing;
      conn.data_continue(from_client, flight, nothing);  // ends a frame with no payload left
      return true;
    }
    return conn.handle(frame_header(start), from_client);
  };
  while (!in.empty()) {
    if (flight.active) {
      conn.data_continue(from_client, flight, in);
      continue;
    }
    if (!held.empty()) {
      size_t want = needed(held);
      if (held.size() < kFrameHeader) {
        const size_t take = std::min(kFrameHeader - held.size(), in.size());
        held.append(in.substr(0, take));
        in.remove_prefix(take);
        if (held.size() < kFrameHeader) break;
        want = needed(held);
      }
      const size_t take = std::min(want - held.size(), in.size());
      hold(held, in.substr(0, take), want);
      in.remove_prefix(take);
      if (held.size() < want) break;
      if (!start_frame(held)) return;  // latched: buffers are gone
      held.clear();
      continue;
    }
    const size_t want = needed(in);
    if (in.size() < want) {
      held.assign(in);
      break;
    }
    const uint8_t type = static_cast<uint8_t>(in[3]);
    if ((type == kData || !payload_read(type)) &&
        in.size() - kFrameHeader >= frame_length(reinterpret_cast<const uint8_t*>(in.data()))) {
      // A whole DATA frame, or one passed over, in place.
      const Frame f = frame_header(in);
      in.remove_prefix(kFrameHeader + f.payload.size());
      if (!conn.handle(f, from_client)) return;
      continue;
    }
    if (!start_frame(in.substr(0, want))) return;
    in.remove_prefix(want);
  }
  if (held.empty() && held.capacity() > kKeepBufferCapacity) std::string().swap(held);
}

}  // namespace

Http2Parser make_parser(const core::Limits& limits) {
  Http2Parser p;
  p.limits = limits;
  p.client_decoder.reset(new HpackDecoder());
  p.server_decoder.reset(new HpackDecoder());
  return p;
}

void feed(Http2Parser& p, bool from_client, std::string_view data, FeedResult& out) {
  if (p.disabled) return;
  if (!from_client || p.preface_done) return cut_frames(p, from_client, data, out);
  std::string joined;
  std::string_view in = data;
  if (!p.preface.empty()) {
    joined = p.preface;
    joined.append(data);
    in = joined;
  }
  const size_t n = std::min(in.size(), kPreface.size());
  if (in.substr(0, n) != kPreface.substr(0, n)) {
    // A capture that starts after the preface is read as frames from its first byte.
    p.preface_done = true;
    std::string().swap(p.preface);
    return cut_frames(p, true, in, out);
  }
  if (in.size() < kPreface.size()) {
    p.preface.assign(in);
    return;
  }
  p.preface_done = true;
  std::string().swap(p.preface);
  cut_frames(p, true, in.substr(kPreface.size()), out);
}

}  // namespace korvel::protocol::http2
