// The PII engine: on any UTF-8 text, with any categories switched off, masking with the
// anchored finders gives exactly what a plain leftmost-first search with each rule gives, and
// the masked text is UTF-8.
#include <string>
#include <vector>

#include "core/utf8.h"
#include "fuzz_input.h"
#include "pii/engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korvel_fuzz::Input in(data, size);
  const uint8_t off = in.byte();
  std::vector<std::string> disabled;
  for (size_t i = 0; i < korvel::pii::kCategoryNames.size(); ++i)
    if (off & (1u << i)) disabled.emplace_back(korvel::pii::kCategoryNames[i]);
  const auto built = korvel::pii::pii_engine(disabled);
  FUZZ_CHECK(built.ok(), "engine builds");
  const std::string text = korvel::core::utf8::lossy(in.rest());

  const auto fast = korvel::pii::redact_text(*built.value(), text);
  const auto plain = korvel::pii::detail::redact_text_plain(*built.value(), text);
  FUZZ_CHECK(fast.status == plain.status, "finders agree with the plain search on status");
  if (fast.status == korvel::pii::Redaction::Status::Masked) {
    FUZZ_CHECK(fast.text == plain.text, "finders agree with the plain search on the text");
    FUZZ_CHECK(korvel::core::utf8::valid(fast.text), "masked text is UTF-8");
  }
  return 0;
}
