#include "protocol/json_array_stream.h"

#include <cstdint>

namespace korvel::protocol {
namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::vector<std::string_view> split_json_array(std::string_view body) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < body.size() && blank(body[i])) ++i;
  if (i == body.size() || body[i] != '[') return out;
  ++i;
  // Scans one element at a time: `start` is its first byte, `depth` counts open brackets and
  // braces inside it. Strings are skipped whole, escapes included, so brackets in text do not
  // count.
  size_t start = std::string_view::npos;
  uint64_t depth = 0;
  for (; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '"') {
      if (start == std::string_view::npos) start = i;
      for (++i; i < body.size() && body[i] != '"'; ++i) {
        if (body[i] == '\\') ++i;
      }
      if (i >= body.size()) return out;  // cut inside a string
      continue;
    }
    if (depth == 0 && (c == ',' || c == ']')) {
      if (start != std::string_view::npos) {
        size_t end = i;
        while (end > start && blank(body[end - 1])) --end;
        out.push_back(body.substr(start, end - start));
        start = std::string_view::npos;
      }
      if (c == ']') return out;
      continue;
    }
    if (blank(c)) continue;
    if (start == std::string_view::npos) start = i;
    if (c == '[' || c == '{') {
      ++depth;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A container element is whole at its closing bracket, even when the stream stops there.
      if (--depth == 0) {
        out.push_back(body.substr(start, i + 1 - start));
        start = std::string_view::npos;
      }
    }
  }
  return out;
}

}  // namespace korvel::protocol
