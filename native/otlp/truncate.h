// Bounding OTLP attribute values to a byte limit, and the limitation marker that tells a
// receiver a span lost content.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "otlp/records.h"

namespace korvel::otlp {

inline constexpr std::string_view kLimitationsKey = "korvel.limitations";
inline constexpr std::string_view kAttributeTruncatedMarker = "otlp_attribute_truncated";

// Cuts one value to at most `limit` bytes as it will be rendered; returns whether it changed.
bool truncate_value(AnyValue& value, uint64_t limit);

// Truncates every span, event and link attribute value and marks the spans that changed.
// Resource and scope attributes, and keys, are left alone.
void truncate_attributes(ResourceSpansList& resource_spans, uint64_t max_attribute_bytes);

// Adds `marker` to the "korvel.limitations" string array, creating the attribute if needed.
void add_limitation_marker(std::vector<KeyValue>& attributes, std::string_view marker);

}  // namespace korvel::otlp
