// A strict HTTP/1.x head tokenizer: the start line of HTTP/1.0 and HTTP/1.1 requests or
// responses and the header fields, up to the empty line that ends the head. It reports a head
// that has not fully arrived apart from one that is malformed, and running out of header
// slots apart from every other error, so that the caller can tell which bound was hit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace korvel::http1 {

struct HeadField {
  std::string_view name;
  std::string_view value;  // surrounding whitespace removed
};

struct Head {
  size_t length = 0;  // bytes through the empty line that ends the head
  std::string_view method;  // requests
  std::string_view target;  // requests
  uint8_t minor = 0;
  uint16_t status = 0;  // responses
  std::vector<HeadField> fields;  // reused between calls by the caller
};

enum class HeadResult { Complete, Partial, Error, TooManyHeaders };

// Tokenizes the head at the start of `in`. Fields point into `in`. Leading empty lines before a
// request line are skipped (and counted in `length`), as recipients are asked to tolerate.
// Bare LF line ends are accepted; a CR not followed by LF, obsolete line folding, control
// bytes and whitespace before a field's colon are errors.
HeadResult tokenize_head(std::string_view in, bool is_request, size_t max_fields, Head& out);

}  // namespace korvel::http1
