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

// The attributes that hold gen_ai messages as JSON, which a receiver parses whole: they are cut
// by structure (text first, then whole messages) so that they stay JSON of the same schema.
bool is_message_key(std::string_view key);

// Cuts one value to at most `limit` bytes as it will be rendered; returns whether it changed.
bool truncate_value(AnyValue& value, uint64_t limit);

// Cuts the JSON text of message attribute `key` to at most `limit` bytes: text inside the
// parts is cut at character boundaries, longest first, and only when the texts alone cannot
// make it fit are whole entries dropped, the oldest messages first (for system instructions,
// the last parts first). Text that is not a JSON array is cut at a character boundary; below
// two bytes, where not even "[]" fits, an array becomes empty text. Returns whether it changed.
bool truncate_messages(std::string_view key, std::string& text, uint64_t limit);

// Truncates every span, event and link attribute value and marks the spans that changed.
// Resource and scope attributes, and keys, are left alone.
void truncate_attributes(ResourceSpansList& resource_spans, uint64_t max_attribute_bytes);

// The same for one span: its attributes and those of its events and links.
void truncate_span(Span& span, uint64_t max_attribute_bytes);

// Adds `marker` to the "korvel.limitations" string array, creating the attribute if needed.
void add_limitation_marker(std::vector<KeyValue>& attributes, std::string_view marker);

}  // namespace korvel::otlp
