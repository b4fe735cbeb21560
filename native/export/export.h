// The export operations behind the codec entry points: each takes a converted envelope and
// the call's options and runs every core step of that export (PII mode, redaction, mapping,
// truncation, rendering, encoding, splitting) without touching anything outside the call,
// so the caller may run it with the interpreter lock released.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/byte_buffer.h"
#include "core/limits.h"
#include "core/parallel.h"
#include "core/result.h"
#include "otlp/split.h"
#include "schema/records.h"

// Named "exports": "export" is a keyword.
namespace korvel::exports {

struct ExportOptions {
  std::string pii_mode = "off";           // "off" or "mask", compared exactly
  std::vector<std::string> pii_disabled;  // categories left unmasked; read only in "mask" mode
  core::Limits limits;
};

// Encoded envelope bytes held in this thread's encoder memory; the memory is trimmed back to
// its kept size when the handle goes, so take a copy before then. One live handle per thread.
class EnvelopeBytes {
 public:
  explicit EnvelopeBytes(std::string_view bytes) : bytes_(bytes) {}
  EnvelopeBytes(EnvelopeBytes&& other) noexcept : bytes_(other.bytes_), owner_(other.owner_) {
    other.owner_ = false;
  }
  EnvelopeBytes& operator=(EnvelopeBytes&&) = delete;
  ~EnvelopeBytes();
  std::string_view bytes() const { return bytes_; }

 private:
  std::string_view bytes_;
  bool owner_ = true;
};

// Lends this thread's spare item vector to `envelope` (whose items must be empty) for one
// call: allocated afresh, a vector of a thousand spans is mapped and faulted in again on every
// call. The items are always destroyed when the loan ends; only the memory of a modest vector
// is kept for the next call.
class ReusedItems {
 public:
  explicit ReusedItems(schema::Envelope* envelope);
  ~ReusedItems();
  ReusedItems(const ReusedItems&) = delete;
  ReusedItems& operator=(const ReusedItems&) = delete;

 private:
  schema::Envelope* envelope_;
};

// encode_envelope: masking of the korvel.v1 model, then the envelope byte format. The
// envelope is emptied; its item vector keeps its capacity for the caller to reuse.
core::Result<EnvelopeBytes> export_envelope(schema::Envelope* envelope, const ExportOptions& options);

// encode_otlp_traces: the OTLP preparation, then one uncompressed export request. The spans
// are prepared on the threads the budget allows.
core::Result<core::ByteBuffer> export_otlp_traces(schema::Envelope&& envelope, const ExportOptions& options,
                                                  const core::parallel::Budget& budget = {});

// encode_otlp_requests: the OTLP preparation, then request bodies under the request limit;
// the spans are prepared and the bodies written and compressed on the threads the budget
// allows.
core::Result<otlp::SplitResult> export_otlp_requests(schema::Envelope&& envelope,
                                                     const ExportOptions& options, bool compress,
                                                     const core::parallel::Budget& budget = {});

}  // namespace korvel::exports
