/*
 * Turns a schema envelope into export output: its own encoding, one OTLP traces request, or OTLP
 * requests split by a byte limit. Each path first builds the PII engine from the options, so a bad
 * mode fails before any other work, and a null engine means no redaction. The OTLP paths map and
 * prepare the envelope through prepare(); export_envelope instead redacts it in place and encodes
 * it. ReusedItems lends the thread's spare item vector to an envelope for one scope and takes it
 * back afterwards when its capacity is small enough.
 */
#include "export/export.h"

#include <memory>
#include <utility>
#include <vector>

#include "export/pii_mode.h"
#include "export/prepare.h"
#include "export/redact.h"
#include "otlp/codec.h"
#include "otlp/mapping.h"
#include "pii/engine.h"
#include "schema/envelope_codec.h"

namespace korvel::exports {
namespace {

// The SDK language and instrumentation scope that this binding reports in OTLP data.
const otlp::MappingNames kMappingNames = {"python", "korvel.python"};

// The engine the options ask for: null for "off"; the mode or configuration error otherwise.
pii::EngineResult engine_for(const ExportOptions& options) {
  core::Result<PiiMode> mode = parse_pii_mode(options.pii_mode);
  if (!mode.ok()) return mode.error();
  // An empty engine pointer is a success, not an error; callers test it before redacting or pass
  // it on as null.
  if (mode.value() == PiiMode::Off) return std::shared_ptr<const pii::PiiEngine>();
  return pii::pii_engine(options.pii_disabled);
}

core::Result<otlp::ResourceSpansList> prepare(schema::Envelope&& envelope, const ExportOptions& options,
                                              const core::parallel::Budget& budget) {
  // Mapping cannot fail, so checking the mode before it reports the same error as after it.
  auto engine = engine_for(options);
  if (!engine.ok()) return engine.error();
  return prepare_otlp_traces(std::move(envelope), engine.value().get(),
                             options.limits.max_otlp_attribute_bytes, kMappingNames, budget);
}

// Item vectors up to this size are kept for the next call.
constexpr size_t kKeepItemBytes = 4 * 1024 * 1024;

// One spare per thread, so reuse needs no locking; it starts empty.
std::vector<schema::EnvelopeItem>& spare_items() {
  thread_local std::vector<schema::EnvelopeItem> items;
  return items;
}

}  // namespace

ReusedItems::ReusedItems(schema::Envelope* envelope) : envelope_(envelope) {
  // The envelope takes the spare's capacity, and whatever items it held move into the spare.
  envelope_->items.swap(spare_items());
}

ReusedItems::~ReusedItems() {
  envelope_->items.clear();
  // The limit is counted in elements: 4 MiB divided by the item size. A larger vector is left with
  // the envelope instead of being kept as the spare.
  if (envelope_->items.capacity() <= kKeepItemBytes / sizeof(schema::EnvelopeItem)) {
    envelope_->items.swap(spare_items());
  }
}

EnvelopeBytes::~EnvelopeBytes() {
  // Only an instance with owner_ set trims the envelope encoder's memory when it is destroyed.
  if (owner_) schema::trim_envelope_encoder_memory();
}

core::Result<EnvelopeBytes> export_envelope(schema::Envelope* envelope, const ExportOptions& options) {
  auto engine = engine_for(options);
  if (!engine.ok()) return engine.error();
  // Redaction changes the caller's envelope in place, before it is encoded.
  if (engine.value()) redact_envelope(*engine.value(), *envelope);
  auto encoded = schema::encode_envelope_bytes_view(envelope, options.limits.zstd_level);
  if (!encoded.ok()) return encoded.error();
  return EnvelopeBytes(encoded.value());
}

core::Result<core::ByteBuffer> export_otlp_traces(schema::Envelope&& envelope, const ExportOptions& options,
                                                  const core::parallel::Budget& budget) {
  auto prepared = prepare(std::move(envelope), options, budget);
  if (!prepared.ok()) return prepared.error();
  core::ByteBuffer request;
  otlp::encode_request(prepared.value(), &request);
  return request;
}

core::Result<otlp::SplitResult> export_otlp_requests(schema::Envelope&& envelope,
                                                     const ExportOptions& options, bool compress,
                                                     const core::parallel::Budget& budget) {
  auto prepared = prepare(std::move(envelope), options, budget);
  if (!prepared.ok()) return prepared.error();
  // The prepared list is moved into the splitter, which uses max_otlp_request_bytes as the request
  // limit and compresses when compress is set.
  return otlp::split_requests(std::move(prepared.value()), options.limits.max_otlp_request_bytes, compress,
                              budget);
}

}  // namespace korvel::exports
