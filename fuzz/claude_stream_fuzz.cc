// stream-json lines: any line read either way never fails, and the JSON it keeps (content,
// tool inputs) is compact text that reads and writes back unchanged.
#include "core/json.h"
#include "fuzz_input.h"
#include "protocol/claude_stream.h"

namespace {

void check_json(korvel::core::json::Document& doc, const std::string& text) {
  FUZZ_CHECK(doc.parse(text), "kept JSON parses");
  FUZZ_CHECK(korvel::core::json::to_compact(doc.root()) == text, "kept JSON is compact");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  korvel::core::json::Document doc;
  for (bool outbound : {false, true}) {
    auto event = korvel::protocol::claude_stream::parse_claude_stream_line(line, outbound);
    if (!event) continue;
    FUZZ_CHECK(!event->kind.empty(), "event kind");
    if (event->content_json) check_json(doc, *event->content_json);
    for (const auto& t : event->tool_uses)
      if (!t.input_json.empty()) check_json(doc, t.input_json);
  }
  return 0;
}
