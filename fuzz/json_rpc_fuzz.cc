// JSON-RPC line parser: the same bytes fed whole, cut at points or one byte at a time give
// the same messages; every kept member is JSON that reads back to itself.
#include <string>
#include <vector>

#include "core/json.h"
#include "fuzz_input.h"
#include "protocol/json_rpc.h"
#include "split_points.h"

namespace {

namespace jsonrpc = korvel::protocol::jsonrpc;
using jsonrpc::JsonRpcMessage;

struct Outcome {
  std::vector<JsonRpcMessage> messages;
  std::optional<std::string> reason;
};

Outcome run(const korvel::core::Limits& limits, const std::vector<std::string_view>& parts) {
  Outcome o;
  auto p = jsonrpc::make_parser(limits);
  for (auto part : parts) {
    jsonrpc::feed(p, part, o.messages);
    FUZZ_CHECK(jsonrpc::buffered_len(p) <= limits.max_stream_buffer_bytes, "buffer bounded");
  }
  if (auto r = jsonrpc::disabled_reason(p)) o.reason = std::string(*r);
  return o;
}

bool same(const JsonRpcMessage& a, const JsonRpcMessage& b) {
  return a.kind == b.kind && a.id == b.id && a.method == b.method && a.params == b.params &&
         a.result == b.result && a.error == b.error;
}

bool same(const Outcome& a, const Outcome& b) {
  if (a.reason != b.reason || a.messages.size() != b.messages.size()) return false;
  for (size_t i = 0; i < a.messages.size(); ++i)
    if (!same(a.messages[i], b.messages[i])) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korvel_fuzz::Input in(data, size);
  const uint8_t profile = in.byte();
  const auto limits = korvel_fuzz::limits_for(profile);
  korvel_fuzz::Input cuts(in.take(6));
  const std::string_view payload = in.rest();
  const Outcome whole = run(limits, korvel_fuzz::pieces(payload, 0, cuts));
  // A kept member is compact JSON with sorted keys: reading and writing it again changes nothing.
  korvel::core::json::Document doc;
  for (const auto& m : whole.messages) {
    for (const auto* member : {&m.params, &m.result, &m.error}) {
      if (!*member) continue;
      FUZZ_CHECK(doc.parse(**member), "kept member is JSON");
      FUZZ_CHECK(korvel::core::json::to_compact(doc.root()) == **member, "kept member is compact");
    }
  }
  if (!korvel_fuzz::split_invariant_holds(profile)) {
    run(limits, korvel_fuzz::pieces(payload, 1, cuts));
    return 0;
  }
  FUZZ_CHECK(same(whole, run(limits, korvel_fuzz::pieces(payload, 1, cuts))), "json-rpc split at points");
  FUZZ_CHECK(same(whole, run(limits, korvel_fuzz::pieces(payload, 2, cuts))), "json-rpc byte at a time");
  return 0;
}
