// Newline-delimited JSON (application/x-ndjson, application/jsonl): the stream framing of local
// model servers such as Ollama, one JSON text a line. Split over a whole captured body.
#pragma once

#include <string_view>
#include <vector>

namespace korvel::protocol {

// The lines of `body` that hold anything but blanks, in order, each without its line end (LF
// or CR LF). The views point into `body`. Whether a line is JSON is for the reader to judge.
std::vector<std::string_view> split_ndjson_lines(std::string_view body);

}  // namespace korvel::protocol
