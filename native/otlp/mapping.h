// Envelope spans as OTLP: one resource, one instrumentation scope, one OTLP span per span
// item, with the span's fields carried as OTLP fields and as gen_ai.*, http.*, url.*,
// server.*, network.*, error.* and korvel.* attributes.
#pragma once

#include <string_view>

#include "otlp/records.h"
#include "schema/records.h"

namespace korvel::otlp {

// Fixed names the binding hands to the mapping.
struct MappingNames {
  std::string_view sdk_language;  // "python"
  std::string_view scope_name;    // "korvel.python"
};

// Zero resource spans when the envelope holds no span, else exactly one. Consumes the
// envelope's spans (payloads are moved, not copied).
ResourceSpansList map_envelope_to_otlp(schema::Envelope&& envelope, const MappingNames& names);

// What map_envelope_to_otlp puts around the spans: the resource and one scope, its span list
// empty. For mapping the spans elsewhere (on several threads, say) with map_span.
ResourceSpans map_envelope_frame(const schema::Envelope& envelope, const MappingNames& names);

Span map_span(schema::Span&& span);

}  // namespace korvel::otlp
