// Request splitting on hand-built OTLP data: the parts estimate, payload removal for a lone
// oversized span, the dropped count and the gzip member's fixed header.
#include <string>
#include <vector>

#include "core/deflate.h"
#include "otlp/codec.h"
#include "otlp/split.h"
#include "otlp/truncate.h"
#include "tests/native/check.h"

using namespace korvel::otlp;

namespace {

Span span_with(const std::string& name, size_t payload) {
  Span s;
  s.name = name;
  s.trace_id = std::string(16, '\x01');
  s.span_id = std::string(8, '\x02');
  if (payload) s.attributes.push_back({"korvel.input_data", AnyValue::of_string(std::string(payload, 'x'))});
  return s;
}

ResourceSpansList one_group(std::vector<Span> spans) {
  ResourceSpansList l(1);
  l[0].resource.emplace();
  l[0].scope_spans.resize(1);
  l[0].scope_spans[0].scope.emplace();
  l[0].scope_spans[0].spans = std::move(spans);
  return l;
}

size_t request_size(const std::vector<Span>& spans) { return encode_request(one_group(spans)).size(); }

std::vector<std::string> names_in(const std::string& body) {
  auto decoded = decode_otlp_request(body);
  std::vector<std::string> names;
  if (!decoded.ok()) return {decoded.error().display()};
  for (const auto& rs : decoded.value())
    for (const auto& ss : rs.scope_spans)
      for (const auto& sp : ss.spans) names.push_back(sp.name);
  return names;
}

SplitResult split(std::vector<Span> spans, uint64_t max, bool compress) {
  auto r = split_requests(one_group(std::move(spans)), max, compress);
  if (!r.ok()) return SplitResult{{r.error().display()}, 0};
  return std::move(r.value());
}

void parts_estimate() {
  // Three equal spans measuring 2.5 x M: three parts of one span each.
  std::vector<Span> three = {span_with("a", 1000), span_with("b", 1000), span_with("c", 1000)};
  const uint64_t m = request_size(three) * 2 / 5;
  SplitResult r = split(three, m, false);
  CHECK_EQ(r.bodies.size(), size_t{3}, "bodies for 2.5 x M");
  CHECK_EQ(r.dropped, uint64_t{0}, "dropped for 2.5 x M");
  // Ten spans measuring 1.2 x M: two chunks of five.
  std::vector<Span> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(span_with(std::string(1, char('a' + i)), 500));
  const uint64_t m10 = request_size(ten) * 5 / 6;
  r = split(ten, m10, false);
  CHECK_EQ(r.bodies.size(), size_t{2}, "bodies for 1.2 x M");
  if (r.bodies.size() == 2) {
    const std::vector<std::string> first = names_in(r.bodies[0]), second = names_in(r.bodies[1]);
    CHECK_EQ(first.size(), size_t{5}, "first chunk");
    CHECK_EQ(second.at(0), std::string("f"), "second chunk starts at the sixth span");
  }
}

void lone_span_loses_payload_or_is_dropped() {
  Span big = span_with("big", 5000);
  big.attributes.push_back({"korvel.input_data.encoding", AnyValue::of_string("base64")});
  big.attributes.push_back({"keep", AnyValue::of_int(1)});
  SplitResult r = split({big}, 1000, false);
  CHECK_EQ(r.bodies.size(), size_t{1}, "payload removed, span kept");
  CHECK_EQ(r.dropped, uint64_t{0}, "nothing dropped");
  auto decoded = decode_otlp_request(r.bodies.at(0));
  const auto& attrs = decoded.value().at(0).scope_spans.at(0).spans.at(0).attributes;
  CHECK_EQ(attrs.size(), size_t{2}, "keep + korvel.limitations");
  CHECK_EQ(attrs.at(0).key, std::string("keep"), "unrelated attribute kept");
  CHECK_EQ(attrs.at(1).key, std::string(kLimitationsKey), "marker appended");
  CHECK_EQ(attrs.at(1).value->array_value.at(0).string_value, std::string(kAttributeTruncatedMarker),
           "marker");

  // Too big because of its own name: dropped, and its neighbours still go out.
  r = split({span_with("ok1", 10), span_with(std::string(3000, 'n'), 0), span_with("ok2", 10)}, 1000, true);
  CHECK_EQ(r.dropped, uint64_t{1}, "dropped count");
  std::vector<std::string> names;
  for (const std::string& b : r.bodies) {
    auto raw = korvel::core::deflate::gzip_decompress(b, 1 << 20);
    for (auto& n : names_in(raw.ok() ? raw.value() : "")) names.push_back(n);
  }
  CHECK_EQ(names.size(), size_t{2}, "survivors");
  if (names.size() == 2) {
    CHECK_EQ(names[0], std::string("ok1"), "order kept");
    CHECK_EQ(names[1], std::string("ok2"), "order kept");
  }

  // A limit of 0 drops every span.
  r = split({span_with("a", 0), span_with("b", 0)}, 0, true);
  CHECK_EQ(r.bodies.size(), size_t{0}, "no bodies at limit 0");
  CHECK_EQ(r.dropped, uint64_t{2}, "all dropped at limit 0");
}

void compression_needs_both_sizes_under_the_limit() {
  // Highly compressible but over the limit uncompressed: still too big, so split.
  std::vector<Span> spans = {span_with("a", 4000), span_with("b", 4000)};
  const size_t raw = request_size(spans);
  SplitResult r = split(spans, raw - 1, true);
  CHECK_EQ(r.bodies.size(), size_t{2}, "split despite compressing well");
  r = split(spans, raw, true);
  CHECK_EQ(r.bodies.size(), size_t{1}, "fits at the exact size");
  const std::string& gz = r.bodies.at(0);
  const std::string header = std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  CHECK_EQ(gz.substr(0, 10) == header, true, "gzip header");
  const auto inflated = korvel::core::deflate::gzip_decompress(gz, 1 << 20);
  CHECK_EQ(inflated.ok() && inflated.value() == encode_request(one_group(spans)), true,
           "body inflates to the request");
}

void groups_stay_apart() {
  ResourceSpansList l(2);
  for (int i = 0; i < 2; ++i) {
    l[i].scope_spans.resize(2);
    for (int k = 0; k < 2; ++k) {
      std::string name = "r0s0";
      name[1] = static_cast<char>('0' + i);
      name[3] = static_cast<char>('0' + k);
      l[i].scope_spans[k].spans = {span_with(name, 0)};
    }
  }
  l[1].scope_spans[0].spans.clear();
  auto split_result = split_requests(std::move(l), 1 << 20, false);
  CHECK_EQ(split_result.ok(), true, "split ok");
  SplitResult r = std::move(split_result.value());
  CHECK_EQ(r.bodies.size(), size_t{3}, "one body per non-empty group");
  std::string order;
  for (const std::string& b : r.bodies) {
    const std::vector<std::string> names = names_in(b);
    order += names.at(0);
    order += ',';
  }
  CHECK_EQ(order, std::string("r0s0,r0s1,r1s1,"), "group order");
}

}  // namespace

int main() {
  parts_estimate();
  lone_span_loses_payload_or_is_dropped();
  compression_needs_both_sizes_under_the_limit();
  groups_stay_apart();
  return korvel_test::finish();
}
