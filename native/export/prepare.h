// The preparation every OTLP export runs, so that one request and split requests carry the
// same spans: mapping, optional masking, attribute truncation, then byte rendering. Masking
// sees payloads before they are cut, and truncation sees byte values before rendering.
#pragma once

#include <cstdint>

#include "core/parallel.h"
#include "otlp/mapping.h"
#include "otlp/records.h"
#include "schema/records.h"

namespace korvel::pii {
class PiiEngine;
}

namespace korvel::exports {

// `engine` null means no masking. Consumes the envelope. Every span is prepared on its own,
// so the spans are shared out over the threads the budget allows for their bytes; the result
// is the same on any number of threads.
otlp::ResourceSpansList prepare_otlp_traces(schema::Envelope&& envelope, const pii::PiiEngine* engine,
                                            uint64_t max_attribute_bytes, const otlp::MappingNames& names,
                                            const core::parallel::Budget& budget = {});

}  // namespace korvel::exports
