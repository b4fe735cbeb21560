// The body cap chosen by content type, shared by the HTTP/1 and HTTP/2 parsers: text, JSON,
// form, gRPC, newline-delimited JSON and AWS event-stream bodies (and bodies without a type)
// are what the semantic layer reads, so they get the large cap; opaque media only a sample.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/limits.h"

namespace korvel::protocol {

uint64_t body_cap_for(std::optional<std::string_view> content_type, const core::Limits& limits);

}  // namespace korvel::protocol
