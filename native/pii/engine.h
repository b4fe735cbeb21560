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
using EngineResult = core::Result<std::shared_ptr<const PiiEngine>>;

// The shared engine for `disabled` (any order, duplicates allowed), built on first request
// and cached for the life of the process.
EngineResult pii_engine(const std::vector<std::string>& disabled);

// What masking one text gave.
struct Redaction {
  enum class Status : uint8_t {
    Unchanged,  // no rule produced a replacement; nothing was copied
    Masked,     // `text` holds the masked text
    Failed,     // the matcher gave up (a match or stack limit, or text not UTF-8)
  };
  Status status = Status::Unchanged;
  std::string text;
};

// Masks `text`, which must be UTF-8.
Redaction redact_text(const PiiEngine& engine, std::string_view text);

// Masks the UTF-8 text at `text` in place without changing its length, for text embedded in
// binary data whose framing counts bytes: each match is overwritten byte for byte by a filler
// of ASCII bytes (its category's label, such as "[EMAIL]", then '*', or only '*' when the
// label is longer than the match). Returns masked, unchanged, or failed (then the text may be
// partly masked).
Redaction::Status mask_same_length(const PiiEngine& engine, char* text, size_t size);

// No rule matches fewer bytes (the IPv6 pattern needs five, as in "1:2:3"; an e-mail address
// six, as in "a@b.io"), so shorter stretches of text need no scan.
inline constexpr size_t kShortestMatch = 5;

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
