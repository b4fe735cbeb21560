// A strict HTTP/1.x head tokenizer: the start line of HTTP/1.0 and HTTP/1.1 requests or
// responses and the header fields, up to the empty line that ends the head. It reports a head
// that has not fully arrived apart from one that is malformed, and running out of header
// slots apart from every other error, so that the caller can tell which bound was hit.
//
// The scan is resumable: a head that arrives in pieces is scanned once, each call taking up
// where the previous one stopped, so a head fed byte by byte costs no more than one fed whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace korvel::protocol::http1 {

enum class HeadResult { Complete, Partial, Error, TooManyHeaders };

// Offsets into the bytes being scanned, which start at the first byte of the head.
struct FieldOffsets {
  size_t name_begin, name_end;
  size_t value_begin, value_end;  // surrounding whitespace excluded
};

struct HeadScan {
  // Where the scan stands; `pos` counts the bytes already accepted.
  bool request = false;
  uint8_t state = 0;
  uint8_t step = 0;  // progress within the version literal or the status digits
  size_t pos = 0;
  // What has been recognised so far.
  size_t method_begin = 0, method_end = 0;
  size_t target_begin = 0, target_end = 0;
  uint8_t minor = 0;
  uint16_t status = 0;
  size_t name_begin = 0, name_end = 0, value_begin = 0;
  std::vector<FieldOffsets> fields;

  // Ready for a new head (of a request or a response).
  void reset(bool is_request);
};

// Continues scanning the head at the start of `in`, whose first `s.pos` bytes were accepted
// by earlier calls on the same head. On Complete, `s.pos` is the head's length in bytes.
// Leading empty lines before a start line are skipped (and counted), as recipients are asked
// to tolerate; servers send stray ones after bodies and interim responses. Bare LF line ends are accepted; a
// CR not followed by LF, obsolete line folding, control bytes and whitespace before a field's colon are
// errors.
HeadResult scan_head(std::string_view in, size_t max_fields, HeadScan& s);

}  // namespace korvel::protocol::http1
