#include "protocol/http1_head.h"

#include <array>

namespace korvel::http1 {
namespace {

enum : uint8_t { kToken = 1, kTarget = 2, kValue = 4 };

constexpr std::array<uint8_t, 256> make_classes() {
  std::array<uint8_t, 256> t{};
  for (int c = 0x21; c <= 0x7E; ++c) t[c] |= kTarget | kValue;
  for (int c = 0x80; c <= 0xFF; ++c) t[c] |= kTarget | kValue;
  t[' '] |= kValue;
  t['\t'] |= kValue;
  for (int c = '0'; c <= '9'; ++c) t[c] |= kToken;
  for (int c = 'a'; c <= 'z'; ++c) t[c] |= kToken;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] |= kToken;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<uint8_t>(c)] |= kToken;
  return t;
}
constexpr std::array<uint8_t, 256> kClass = make_classes();

// A hand-rolled cursor: every step either advances, runs out of input (Partial) or finds a
// byte that cannot be there (Error).
struct Cursor {
  const uint8_t* p;
  const uint8_t* end;

  const uint8_t* scan(uint8_t cls) {
    while (p < end && (kClass[*p] & cls)) ++p;
    return p;
  }
  // Consumes one line end (CRLF or LF).
  HeadResult eol() {
    if (p == end) return HeadResult::Partial;
    if (*p == '\n') {
      ++p;
      return HeadResult::Complete;
    }
    if (*p != '\r') return HeadResult::Error;
    if (p + 1 == end) return HeadResult::Partial;
    if (p[1] != '\n') return HeadResult::Error;
    p += 2;
    return HeadResult::Complete;
  }
  HeadResult literal(std::string_view lit) {
    for (char c : lit) {
      if (p == end) return HeadResult::Partial;
      if (*p != static_cast<uint8_t>(c)) return HeadResult::Error;
      ++p;
    }
    return HeadResult::Complete;
  }
  HeadResult version(uint8_t* minor) {
    HeadResult r = literal("HTTP/1.");
    if (r != HeadResult::Complete) return r;
    if (p == end) return HeadResult::Partial;
    if (*p != '0' && *p != '1') return HeadResult::Error;
    *minor = static_cast<uint8_t>(*p - '0');
    ++p;
    return HeadResult::Complete;
  }
  std::string_view view(const uint8_t* from, const uint8_t* to) const {
    return {reinterpret_cast<const char*>(from), static_cast<size_t>(to - from)};
  }
};

#define KORVEL_TRY(expr)                                        \
  do {                                                          \
    HeadResult r_ = (expr);                                     \
    if (r_ != HeadResult::Complete) return r_;                  \
  } while (0)

HeadResult request_line(Cursor& c, Head& out) {
  // Empty lines before the request line are tolerated.
  while (c.p < c.end && (*c.p == '\r' || *c.p == '\n')) KORVEL_TRY(c.eol());
  const uint8_t* start = c.p;
  c.scan(kToken);
  if (c.p == c.end) return HeadResult::Partial;
  if (c.p == start || *c.p != ' ') return HeadResult::Error;
  out.method = c.view(start, c.p);
  ++c.p;
  start = c.p;
  c.scan(kTarget);
  if (c.p == c.end) return HeadResult::Partial;
  if (c.p == start || *c.p != ' ') return HeadResult::Error;
  out.target = c.view(start, c.p);
  ++c.p;
  KORVEL_TRY(c.version(&out.minor));
  return c.eol();
}

HeadResult status_line(Cursor& c, Head& out) {
  KORVEL_TRY(c.version(&out.minor));
  KORVEL_TRY(c.literal(" "));
  unsigned status = 0;
  for (int i = 0; i < 3; ++i) {
    if (c.p == c.end) return HeadResult::Partial;
    if (*c.p < '0' || *c.p > '9') return HeadResult::Error;
    status = status * 10 + (*c.p - '0');
    ++c.p;
  }
  out.status = static_cast<uint16_t>(status);
  if (c.p == c.end) return HeadResult::Partial;
  if (*c.p == ' ') {
    ++c.p;
    c.scan(kValue);  // the reason phrase is not kept
  }
  return c.eol();
}

}  // namespace

HeadResult tokenize_head(std::string_view in, bool is_request, size_t max_fields, Head& out) {
  out.fields.clear();
  const auto* begin = reinterpret_cast<const uint8_t*>(in.data());
  Cursor c{begin, begin + in.size()};
  KORVEL_TRY(is_request ? request_line(c, out) : status_line(c, out));
  for (;;) {
    if (c.p == c.end) return HeadResult::Partial;
    if (*c.p == '\r' || *c.p == '\n') {
      KORVEL_TRY(c.eol());
      out.length = static_cast<size_t>(c.p - begin);
      return HeadResult::Complete;
    }
    const uint8_t* name = c.p;
    c.scan(kToken);
    if (c.p == c.end) return HeadResult::Partial;
    if (c.p == name || *c.p != ':') return HeadResult::Error;
    if (out.fields.size() == max_fields) return HeadResult::TooManyHeaders;
    const uint8_t* name_end = c.p;
    ++c.p;
    while (c.p < c.end && (*c.p == ' ' || *c.p == '\t')) ++c.p;
    const uint8_t* value = c.p;
    c.scan(kValue);
    const uint8_t* value_end = c.p;
    while (value_end > value && (value_end[-1] == ' ' || value_end[-1] == '\t')) --value_end;
    KORVEL_TRY(c.eol());
    out.fields.push_back({c.view(name, name_end), c.view(value, value_end)});
  }
}

}  // namespace korvel::http1
