// Masking of outgoing data with a PII engine: an envelope before it is encoded, or OTLP trace
// data after mapping and before truncation. Every free-text field goes through the engine;
// identifiers, times, enumerations, numbers and attribute keys are never touched. A span
// that changed is marked redacted; a span or snapshot whose masking fails is replaced by a
// minimal placeholder instead of being sent unmasked.
#pragma once

#include <string>
#include <vector>

#include "otlp/records.h"
#include "pii/engine.h"
#include "schema/records.h"

namespace korvel::pii {

// The text that stands in for whatever could not be masked.
inline constexpr std::string_view kFilterError = "[PII_FILTER_ERROR]";

void redact_envelope(const PiiEngine& engine, schema::Envelope& envelope);

void redact_export(const PiiEngine& engine, otlp::ResourceSpansList& resource_spans);

// The "mask" step of the envelope encoder (run without the interpreter lock): obtains the
// engine for `disabled` and redacts the envelope. Returns the engine's configuration error,
// or an empty text on success.
std::string mask_envelope(schema::Envelope& envelope, const std::vector<std::string>& disabled);

// The same for mapped OTLP data.
std::string mask_export(otlp::ResourceSpansList& resource_spans, const std::vector<std::string>& disabled);

}  // namespace korvel::pii
