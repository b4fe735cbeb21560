/*
 * Maps the envelope to OTLP, redacts PII only when an engine is given, truncates attribute values
 * to max_attribute_bytes, and then renders bytes values as text or base64, strictly in that order.
 */
#include "otlp/prepare.h"

#include <utility>

#include "otlp/render.h"
#include "otlp/truncate.h"
#include "pii/redact.h"

namespace korvel::otlp {

ResourceSpansList prepare_otlp_traces(schema::Envelope&& envelope, const pii::PiiEngine* engine,
                                      uint64_t max_attribute_bytes, const MappingNames& names) {
  ResourceSpansList out = map_envelope_to_otlp(std::move(envelope), names);
  if (engine) pii::redact_export(*engine, out);
  truncate_attributes(out, max_attribute_bytes);
  render_byte_values(out);
  return out;
}

}  // namespace korvel::otlp
