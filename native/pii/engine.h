// The PII engine: compiled rules for one set of switched-off categories, shared read-only by
// every thread, and the masking of one text with it.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "pii/patterns.h"

namespace korvel::pii {

class PiiEngine;

// The engine for a set of switched-off categories (never null), or the configuration error
// that prevented it.
using EngineResult = Result<std::shared_ptr<const PiiEngine>>;

// The shared engine for `disabled` (any order, duplicates allowed), built on first request
// and cached for the life of the process.
EngineResult pii_engine(const std::vector<std::string>& disabled);

// What masking one text gave.
struct Redaction {
  enum class Status : uint8_t {
    unchanged,  // no rule produced a replacement; nothing was copied
    masked,     // `text` holds the masked text
    failed,     // the matcher gave up (a match or stack limit, or text not UTF-8)
  };
  Status status = Status::unchanged;
  std::string text;
};

// Masks `text`, which must be UTF-8.
Redaction redact_text(const PiiEngine& engine, std::string_view text);

namespace detail {

// Builds an engine from `rules` without the cache (the cache calls this with the built-in
// table); exposed so that the compile-failure path can be exercised.
EngineResult build_engine(std::span<const PiiRule> rules, const std::vector<std::string>& disabled);

// Masks `text` with a plain leftmost-first search per rule (no finders or prefilters). The
// reference that the finders must agree with; quadratic on some inputs.
Redaction redact_text_plain(const PiiEngine& engine, std::string_view text);

// Number of engines in the cache.
size_t cached_engine_count();

}  // namespace detail

}  // namespace korvel::pii
