// HTTP/1.x parser: any bytes, fed whole or in pieces, give the same messages, the same
// truncated tail and the same latch reason, and nothing is read after a CONNECT request or a
// 101 response; response parsers are told up to three requests (GET, HEAD, CONNECT) first.
#include <optional>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "protocol/http1.h"
#include "split_points.h"

namespace {

namespace http1 = korvel::protocol::http1;
using http1::RawHttpMessage;

struct Outcome {
  std::vector<RawHttpMessage> messages;
  std::optional<RawHttpMessage> tail;
  std::optional<std::string> reason;
};

bool same(const RawHttpMessage& a, const RawHttpMessage& b) {
  auto opt = [](const RawHttpMessage& m, const std::optional<http1::TextSpan>& s) {
    return s ? std::optional<std::string>(std::string(m.view(*s))) : std::nullopt;
  };
  if (a.is_request != b.is_request || a.version != b.version || a.status != b.status || a.body != b.body ||
      a.truncated != b.truncated || a.header_len != b.header_len || a.limitations != b.limitations ||
      a.text != b.text || opt(a, a.method) != opt(b, b.method) || opt(a, a.path) != opt(b, b.path) ||
      a.headers.size() != b.headers.size())
    return false;
  for (size_t i = 0; i < a.headers.size(); ++i) {
    if (a.view(a.headers[i].first) != b.view(b.headers[i].first) ||
        a.view(a.headers[i].second) != b.view(b.headers[i].second))
      return false;
  }
  return true;
}

Outcome run(bool is_request, uint8_t told, const korvel::core::Limits& limits,
            const std::vector<std::string_view>& parts) {
  Outcome o;
  auto p = http1::make_parser(is_request, limits);
  // Up to three requests told to a response parser, two bits each.
  static constexpr std::string_view kMethods[] = {"GET", "HEAD", "CONNECT"};
  for (int i = 0; i < 3; ++i) {
    const unsigned m = (told >> (2 * i)) & 3u;
    if (m == 0) continue;
    const bool kept = http1::expect_response(p, kMethods[m - 1]);
    FUZZ_CHECK(kept != is_request, "told requests kept by response parsers only");
  }
  for (auto part : parts) http1::feed(p, part, o.messages);
  if (auto r = http1::disabled_reason(p)) o.reason = std::string(*r);
  o.tail = http1::flush_truncated(p);
  for (size_t i = 0; i < o.messages.size(); ++i) {
    const RawHttpMessage& m = o.messages[i];
    // Spans point into the message's own text.
    for (const auto& [n, v] : m.headers) {
      FUZZ_CHECK(n.offset + n.length <= m.text.size() && v.offset + v.length <= m.text.size(), "header span");
    }
    FUZZ_CHECK(m.is_request == is_request, "direction");
    // What follows a CONNECT request or a 101 response is no longer HTTP: nothing after it is
    // read, and nothing latches.
    const bool switches = (m.method && m.view(*m.method) == "CONNECT") || m.status == 101;
    FUZZ_CHECK(!switches || (i + 1 == o.messages.size() && !o.reason && !o.tail),
               "message after a protocol switch");
  }
  return o;
}

bool same(const Outcome& a, const Outcome& b) {
  if (a.messages.size() != b.messages.size() || a.reason != b.reason ||
      a.tail.has_value() != b.tail.has_value())
    return false;
  for (size_t i = 0; i < a.messages.size(); ++i)
    if (!same(a.messages[i], b.messages[i])) return false;
  return !a.tail || same(*a.tail, *b.tail);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korvel_fuzz::Input in(data, size);
  const uint8_t profile = in.byte();
  const uint8_t direction = in.byte();
  const bool is_request = direction & 1;
  const uint8_t told = static_cast<uint8_t>(direction >> 1);
  korvel_fuzz::Input cuts(in.take(6));
  const auto limits = korvel_fuzz::limits_for(profile);
  const std::string_view payload = in.rest();
  const Outcome whole = run(is_request, told, limits, korvel_fuzz::pieces(payload, 0, cuts));
  if (!korvel_fuzz::split_invariant_holds(profile)) {
    run(is_request, told, limits, korvel_fuzz::pieces(payload, 1, cuts));
    return 0;
  }
  FUZZ_CHECK(same(whole, run(is_request, told, limits, korvel_fuzz::pieces(payload, 1, cuts))),
             "http1 split at points");
  FUZZ_CHECK(same(whole, run(is_request, told, limits, korvel_fuzz::pieces(payload, 2, cuts))),
             "http1 byte at a time");
  return 0;
}
