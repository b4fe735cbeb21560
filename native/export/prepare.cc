#include "export/prepare.h"

#include <utility>
#include <variant>
#include <vector>

#include "core/parallel.h"
#include "export/redact.h"
#include "otlp/render.h"
#include "otlp/truncate.h"

namespace korvel::exports {
namespace {

// Roughly the bytes that preparing a span reads: its payloads and the texts of its own
// attributes, plus a share for the fields every span has. Only used to choose the threads.
size_t approx_bytes(const schema::Span& s) {
  size_t n = 256 + s.name.size() + s.input_data.size() + s.output_data.size();
  for (const schema::KeyValue& kv : s.extra) {
    n += kv.key.size();
    if (kv.value) n += kv.value->string_value.size() + kv.value->bytes_value.size();
  }
  return n;
}

}  // namespace

otlp::ResourceSpansList prepare_otlp_traces(schema::Envelope&& envelope, const pii::PiiEngine* engine,
                                            uint64_t max_attribute_bytes, const otlp::MappingNames& names,
                                            const core::parallel::Budget& budget) {
  std::vector<schema::Span*> items;
  size_t bytes = 0;
  for (schema::EnvelopeItem& item : envelope.items) {
    if (auto* span = std::get_if<schema::Span>(&item.payload)) {
      items.push_back(span);
      bytes += approx_bytes(*span);
    }
  }
  if (items.empty()) return {};

  otlp::ResourceSpansList out;
  out.push_back(otlp::map_envelope_frame(envelope, names));
  otlp::ResourceSpans& rs = out[0];
  if (engine) redact_export_frame(*engine, rs);
  if (rs.resource) otlp::render_attributes(rs.resource->attributes);
  for (otlp::ScopeSpans& ss : rs.scope_spans) {
    if (ss.scope) otlp::render_attributes(ss.scope->attributes);
  }

  std::vector<otlp::Span>& spans = rs.scope_spans[0].spans;
  spans.resize(items.size());
  core::parallel::for_each_index(items.size(), budget.threads_for(bytes), [&](size_t i, unsigned) {
    const bool grpc = is_grpc_span(*items[i]);
    otlp::Span span = otlp::map_span(std::move(*items[i]));
    // What the mapping did not take is freed here, on this thread.
    *items[i] = schema::Span();
    if (engine) redact_export_span(*engine, span, grpc);
    otlp::truncate_span(span, max_attribute_bytes);
    otlp::render_span(span);
    spans[i] = std::move(span);
  });
  return out;
}

}  // namespace korvel::exports
