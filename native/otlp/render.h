// Rendering of byte values as text for OTLP receivers, which are sent no bytes values: text
// that reads as text stays text, anything else travels as base64 with a "<key>.encoding"
// companion attribute.
#pragma once

#include <string_view>

#include "otlp/records.h"

namespace korvel::otlp {

// A control byte that makes bytes binary: below 0x20 and not tab, line feed or carriage return.
inline bool is_binary_control(unsigned char c) { return c < 0x20 && c != '\t' && c != '\n' && c != '\r'; }

// Whether bytes render as themselves: valid UTF-8 without binary control bytes. Otherwise
// they render as base64.
bool renders_as_text(std::string_view bytes);

// Renders every bytes value in the resource, scope, span, event and link attribute lists.
void render_byte_values(ResourceSpansList& resource_spans);

// The same for one span: its attributes and those of its events and links.
void render_span(Span& span);

// One attribute list, recursively through key/value list values.
void render_attributes(std::vector<KeyValue>& attributes);

}  // namespace korvel::otlp
