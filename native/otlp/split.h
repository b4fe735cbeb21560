// Cutting OTLP export data into request bodies that each fit under a byte limit as the
// receiver measures them (after gzip when compressing), so that one oversized batch does not
// lose every span in it. A span too big alone sheds attributes in a fixed order first; spans
// that cannot fit even with nothing left to shed are counted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/parallel.h"
#include "core/result.h"
#include "otlp/records.h"

namespace korvel::otlp {

struct SplitResult {
  std::vector<std::string> bodies;  // in span order, group by group
  uint64_t dropped = 0;             // spans that fit in no body
};

// Consumes `resource_spans`. Fails only when the gzip compressor reports an error, and then
// returns nothing partial. The spans are sized and the bodies written and compressed on the
// threads the budget allows for the bytes at hand; the bodies are the same bytes on any
// number of threads.
core::Result<SplitResult> split_requests(ResourceSpansList&& resource_spans, uint64_t max_request_bytes,
                                         bool compress, const core::parallel::Budget& budget = {});

}  // namespace korvel::otlp
