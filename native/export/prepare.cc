#include "export/prepare.h"

#include <utility>

#include "export/redact.h"
#include "otlp/render.h"
#include "otlp/truncate.h"

namespace korvel::exports {

otlp::ResourceSpansList prepare_otlp_traces(schema::Envelope&& envelope, const pii::PiiEngine* engine,
                                            uint64_t max_attribute_bytes, const otlp::MappingNames& names) {
  otlp::ResourceSpansList out = otlp::map_envelope_to_otlp(std::move(envelope), names);
  if (engine) redact_export(*engine, out);
  otlp::truncate_attributes(out, max_attribute_bytes);
  otlp::render_byte_values(out);
  return out;
}

}  // namespace korvel::exports
