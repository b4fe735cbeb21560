// Masks one text with the default engine, for bench_pii.py (ctypes). Returns the masked
// length (the text is copied to `out` when it fits in `capacity`), -1 when nothing matched,
// -2 when the engine failed.
#include <cstring>
#include <string_view>

#include "pii/engine.h"

extern "C" __attribute__((visibility("default"))) long long korvel_pii_mask(const char* text, size_t size,
                                                                            char* out, size_t capacity) {
  using korvel::pii::Redaction;
  const auto built = korvel::pii::pii_engine({});
  if (!built.ok()) return -2;
  const auto& engine = built.value();
  const Redaction r = korvel::pii::redact_text(*engine, std::string_view(text, size));
  if (r.status == Redaction::Status::Unchanged) return -1;
  if (r.status == Redaction::Status::Failed) return -2;
  if (r.text.size() <= capacity) std::memcpy(out, r.text.data(), r.text.size());
  return static_cast<long long>(r.text.size());
}
