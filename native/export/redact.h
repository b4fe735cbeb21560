// Masking of outgoing data with a PII engine: an envelope before it is encoded, or OTLP trace
// data after mapping and before truncation. The fields masked are those the messages'
// descriptions list (schema/descriptions.h, otlp/descriptions.h): every string, bytes and
// text-list field, and every text inside attribute values, except the few in kUnmasked. A
// span that changed is marked redacted; a span or snapshot whose masking fails is replaced by
// a minimal placeholder instead of being sent unmasked.
#pragma once

#include <string_view>
#include <tuple>
#include <type_traits>

#include "otlp/records.h"
#include "pii/engine.h"
#include "schema/records.h"

namespace korvel::exports {

// The text that stands in for whatever could not be masked.
inline constexpr std::string_view kFilterError = "[PII_FILTER_ERROR]";

// The text and payload fields never masked: they name or identify rather than hold what
// someone wrote, and the receiver needs them as they were sent.
inline constexpr auto kUnmasked = std::tuple{
    // attribute keys
    &schema::KeyValue::key,
    &otlp::KeyValue::key,
    // the credential the receiver checks
    &schema::EnvelopeHeader::api_key,
    // the SDK's own names for its discard counters
    &schema::ClientReport::discarded_events,
    // trace and span ids
    &schema::Span::trace_id,
    &schema::Span::span_id,
    &schema::Span::parent_span_id,
    &schema::SpanLink::trace_id,
    &schema::SpanLink::span_id,
    &schema::CorrelationInfo::active_span_id_at_capture,
    &schema::StateSnapshot::trace_id,
    &schema::StateSnapshot::span_id,
    &otlp::Span::trace_id,
    &otlp::Span::span_id,
    &otlp::Span::parent_span_id,
    &otlp::Link::trace_id,
    &otlp::Link::span_id,
};

// Whether the field held in `member` is one of kUnmasked.
template <class M, class T>
constexpr bool is_unmasked(T M::* member) {
  return std::apply(
      [member](auto... exempt) {
        return ([member](auto e) {
          if constexpr (std::is_same_v<decltype(e), T M::*>)
            return e == member;
          else
            return false;
        }(exempt) ||
                ...);
      },
      kUnmasked);
}

// Whether a span travelled over gRPC (its protocol, or gRPC metadata present). Its payloads
// and other bytes are protobuf messages framed by byte counts, masked at their own length
// even where they happen to read as text.
bool is_grpc_span(const schema::Span& span);

void redact_envelope(const pii::PiiEngine& engine, schema::Envelope& envelope);

// Masks OTLP spans as mapped from spans that were not gRPC; see redact_export_span.
void redact_export(const pii::PiiEngine& engine, otlp::ResourceSpansList& resource_spans);

// redact_export in parts, for masking spans elsewhere (on several threads, say): the resource
// and scopes of `resource_spans` without their spans, and one span. The mapping drops the
// transport, so `grpc` says whether the span it came from was one (is_grpc_span).
void redact_export_frame(const pii::PiiEngine& engine, otlp::ResourceSpans& resource_spans);
void redact_export_span(const pii::PiiEngine& engine, otlp::Span& span, bool grpc = false);

}  // namespace korvel::exports
