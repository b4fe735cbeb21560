#include "otlp/truncate.h"

#include <algorithm>
#include <array>
#include <string>

#include "core/base64.h"
#include "core/json.h"
#include "core/utf8.h"
#include "otlp/render.h"

namespace korvel::otlp {
namespace {

constexpr std::string_view kSystemInstructionsKey = "gen_ai.system_instructions";
constexpr std::array<std::string_view, 3> kMessageKeys = {"gen_ai.input.messages", "gen_ai.output.messages",
                                                          kSystemInstructionsKey};

bool cut_text(std::string& s, uint64_t limit) {
  if (s.size() <= limit) return false;
  s.resize(core::utf8::boundary_at_most(s, static_cast<size_t>(limit)));
  return true;
}

bool truncate_list(std::vector<KeyValue>& attributes, uint64_t limit) {
  bool changed = false;
  for (KeyValue& kv : attributes) {
    if (!kv.value) continue;
    if (kv.value->kind == AnyValue::Kind::String && is_message_key(kv.key)) {
      if (truncate_messages(kv.key, kv.value->string_value, limit)) changed = true;
    } else if (truncate_value(*kv.value, limit)) {
      changed = true;
    }
  }
  return changed;
}

// The members of a message or part that name it rather than carry its content: they are kept
// whole so that a cut message still says who spoke and what kind each part is.
bool names_entry(std::string_view key) {
  static constexpr std::array<std::string_view, 8> kKeys = {"type", "role",     "finish_reason", "id",
                                                            "name", "modality", "mime_type",     "file_id"};
  return std::find(kKeys.begin(), kKeys.end(), key) != kKeys.end();
}

// A string that may be cut, with its escaped size and the entry (message or instruction part)
// it belongs to.
struct Cuttable {
  core::json::Owned* node;
  std::string text;
  size_t escaped;
  size_t entry;
};

// Collects every string inside `v` as cuttable; `naming` says whether the members of an object
// at this level that name it stay whole (messages, parts and the parts list itself).
void collect(core::json::Owned& v, size_t entry, bool naming, std::vector<Cuttable>& out) {
  switch (v.type()) {
    case core::json::Type::String:
      out.push_back({&v, v.text(), core::json::escaped_size(v.text()), entry});
      break;
    case core::json::Type::Array:
      for (core::json::Owned& e : v.items()) collect(e, entry, false, out);
      break;
    case core::json::Type::Object:
      for (auto& [key, member] : v.members()) {
        if (naming && names_entry(key)) continue;
        if (naming && key == "parts" && member.type() == core::json::Type::Array) {
          for (core::json::Owned& part : member.items()) collect(part, entry, true, out);
        } else {
          collect(member, entry, false, out);
        }
      }
      break;
    default:
      break;
  }
}

// The largest cap such that the texts, each cut to at most `cap` escaped bytes, take at most
// `budget` bytes together: the longest are cut first, down to the length of the next.
size_t water_level(const std::vector<Cuttable>& texts, size_t from_entry, size_t to_entry, size_t budget) {
  size_t lo = 0, hi = 0;
  for (const Cuttable& c : texts) {
    if (c.entry >= from_entry && c.entry < to_entry) hi = std::max(hi, c.escaped);
  }
  auto total = [&](size_t cap) {
    size_t sum = 0;
    for (const Cuttable& c : texts) {
      if (c.entry >= from_entry && c.entry < to_entry) sum += std::min(c.escaped, cap);
    }
    return sum;
  };
  while (lo < hi) {
    const size_t mid = lo + (hi - lo + 1) / 2;
    if (total(mid) <= budget) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return lo;
}

}  // namespace

bool is_message_key(std::string_view key) {
  return std::find(kMessageKeys.begin(), kMessageKeys.end(), key) != kMessageKeys.end();
}

bool truncate_messages(std::string_view key, std::string& text, uint64_t limit) {
  if (text.size() <= limit) return false;
  core::json::Document doc;
  if (!doc.parse(text) || !doc.root().is_array()) return cut_text(text, limit);
  if (limit < 2) {  // not even "[]" fits
    text.clear();
    return true;
  }
  core::json::Owned root = core::json::Owned::from(doc.root());
  std::vector<core::json::Owned>& entries = root.items();
  const size_t n = entries.size();
  std::vector<Cuttable> texts;
  std::vector<size_t> skeleton(n);  // an entry's size with every cuttable text empty
  for (size_t i = 0; i < n; ++i) {
    const size_t first = texts.size();
    collect(entries[i], i, true, texts);
    skeleton[i] = core::json::to_compact(entries[i]).size();
    for (size_t k = first; k < texts.size(); ++k) skeleton[i] -= texts[k].escaped;
  }
  // Instructions keep their first parts; conversations keep their most recent messages.
  const bool keep_first = key == kSystemInstructionsKey;
  size_t from = 0, to = n;
  auto kept_size = [&] {
    size_t size = 2 + (to > from ? to - from - 1 : 0);
    for (size_t i = from; i < to; ++i) size += skeleton[i];
    return size;
  };
  auto drop_one = [&] {
    if (keep_first) {
      --to;
    } else {
      ++from;
    }
  };
  while (kept_size() > limit && from < to) drop_one();
  size_t budget = limit - kept_size();
  std::string out;
  for (;;) {
    const size_t cap = water_level(texts, from, to, budget);
    for (Cuttable& c : texts) {
      if (c.entry < from || c.entry >= to) continue;
      const size_t keep = c.escaped > cap ? core::json::escaped_prefix(c.text, cap) : c.text.size();
      *c.node = core::json::Owned::string(c.text.substr(0, keep));
    }
    core::json::Owned kept = core::json::Owned::array();
    for (size_t i = from; i < to; ++i) kept.push(entries[i]);
    out = core::json::to_compact(kept);
    if (out.size() <= limit) break;
    // The estimate was short (it cannot be for JSON that the writer reproduces): spend less.
    const size_t over = out.size() - limit;
    if (budget >= over) {
      budget -= over;
    } else if (from < to) {
      drop_one();
      budget = limit >= kept_size() ? limit - kept_size() : 0;
    } else {
      out = "[]";
      break;
    }
  }
  text = std::move(out);
  return true;
}

bool truncate_value(AnyValue& value, uint64_t limit) {
  switch (value.kind) {
    case AnyValue::Kind::String:
      return cut_text(value.string_value, limit);
    case AnyValue::Kind::Bytes: {
      // The limit applies to the rendered form: the bytes themselves when they read as
      // text, their base64 otherwise; K bytes fit in either form.
      std::string& b = value.bytes_value;
      const uint64_t k = limit / 4 * 3;
      if (b.size() <= k) return false;
      if (renders_as_text(b)) return cut_text(b, limit);
      if (core::base64::encoded_size(b.size()) <= limit) return false;
      b.resize(static_cast<size_t>(k));
      return true;
    }
    case AnyValue::Kind::Array: {
      bool changed = false;
      for (AnyValue& e : value.array_value) {
        if (truncate_value(e, limit)) changed = true;
      }
      return changed;
    }
    case AnyValue::Kind::KvList:
      return truncate_list(value.kvlist_value, limit);
    default:
      return false;
  }
}

void truncate_span(Span& span, uint64_t max_attribute_bytes) {
  bool changed = truncate_list(span.attributes, max_attribute_bytes);
  for (Event& e : span.events) {
    if (truncate_list(e.attributes, max_attribute_bytes)) changed = true;
  }
  for (Link& l : span.links) {
    if (truncate_list(l.attributes, max_attribute_bytes)) changed = true;
  }
  if (changed) add_limitation_marker(span.attributes, kAttributeTruncatedMarker);
}

void truncate_attributes(ResourceSpansList& resource_spans, uint64_t max_attribute_bytes) {
  for (ResourceSpans& rs : resource_spans) {
    for (ScopeSpans& ss : rs.scope_spans) {
      for (Span& span : ss.spans) truncate_span(span, max_attribute_bytes);
    }
  }
}

void add_limitation_marker(std::vector<KeyValue>& attributes, std::string_view marker) {
  for (KeyValue& kv : attributes) {
    if (kv.key != kLimitationsKey) continue;
    if (kv.value && kv.value->kind == AnyValue::Kind::Array) {
      for (const AnyValue& e : kv.value->array_value) {
        if (e.kind == AnyValue::Kind::String && e.string_value == marker) return;
      }
      kv.value->array_value.push_back(AnyValue::of_string(std::string(marker)));
    } else {
      kv.value = AnyValue::of_array({AnyValue::of_string(std::string(marker))});
    }
    return;
  }
  attributes.push_back(
      {std::string(kLimitationsKey), AnyValue::of_array({AnyValue::of_string(std::string(marker))})});
}

}  // namespace korvel::otlp
