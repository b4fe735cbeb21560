// Masking of outgoing data with a PII engine: an envelope before it is encoded, or OTLP trace
// data after mapping and before truncation. Every free-text field goes through the engine;
// identifiers, times, enumerations, numbers and attribute keys are never touched. A span
// that changed is marked redacted; a span or snapshot whose masking fails is replaced by a
// minimal placeholder instead of being sent unmasked.
#pragma once

#include <string_view>

#include "otlp/records.h"
#include "pii/engine.h"
#include "schema/records.h"

namespace korvel::exports {

// The text that stands in for whatever could not be masked.
inline constexpr std::string_view kFilterError = "[PII_FILTER_ERROR]";

void redact_envelope(const pii::PiiEngine& engine, schema::Envelope& envelope);

void redact_export(const pii::PiiEngine& engine, otlp::ResourceSpansList& resource_spans);

// redact_export in parts, for masking spans elsewhere (on several threads, say): the resource
// and scopes of `resource_spans` without their spans, and one span.
void redact_export_frame(const pii::PiiEngine& engine, otlp::ResourceSpans& resource_spans);
void redact_export_span(const pii::PiiEngine& engine, otlp::Span& span);

}  // namespace korvel::exports
