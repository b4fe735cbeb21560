/*
 * Splits a whole body at each LF into views of its lines, dropping a trailing CR and every line
 * made only of spaces, tabs and CRs.
 */
#include "protocol/ndjson.h"

#include <cstring>

namespace korvel::protocol {
namespace {

bool blank(std::string_view line) {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\r') return false;
  }
  return true;
}

}  // namespace

std::vector<std::string_view> split_ndjson_lines(std::string_view body) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < body.size()) {
    const void* hit = std::memchr(body.data() + start, '\n', body.size() - start);
    size_t end = hit ? static_cast<size_t>(static_cast<const char*>(hit) - body.data()) : body.size();
    std::string_view line = body.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!blank(line)) lines.push_back(line);
    // When no LF was found, end + 1 passes the body's size and ends the loop; a body ending in LF
    // adds no empty last line.
    start = end + 1;
  }
  return lines;
}

}  // namespace korvel::protocol
