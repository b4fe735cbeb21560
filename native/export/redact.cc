#include "export/redact.h"

#include <type_traits>
#include <variant>

#include "core/utf8.h"
#include "otlp/descriptions.h"
#include "otlp/render.h"
#include "schema/descriptions.h"
#include "schema/vocabulary.h"

namespace korvel::exports {

using pii::PiiEngine;
using pii::Redaction;
namespace {

constexpr std::string_view kRedactedKey = "korvel.redacted";

namespace wire = core::wire;

// Thrown when the engine gives up on a text; caught by the guard around each item.
struct MaskFailed {};

// Items: the records masked as a whole, replaced by their placeholder when any of their
// fields cannot be masked, and marked when any changed.
void mark_redacted(schema::Span& s) {
  if (!s.capture_integrity) s.capture_integrity.emplace();
  s.capture_integrity->redacted = true;
}

void mark_redacted(otlp::Span& s) {
  // Keys stay unique: a "korvel.redacted" the host already set is overwritten.
  for (otlp::KeyValue& kv : s.attributes) {
    if (kv.key == kRedactedKey) {
      kv.value = otlp::AnyValue::of_bool(true);
      return;
    }
  }
  s.attributes.push_back({std::string(kRedactedKey), otlp::AnyValue::of_bool(true)});
}

void mark_redacted(schema::StateSnapshot&) {}

// A span of either schema keeps its ids, kind and times, and is marked.
template <class S>
  requires std::is_same_v<S, schema::Span> || std::is_same_v<S, otlp::Span>
S placeholder(const S& s) {
  S p;
  p.trace_id = s.trace_id;
  p.span_id = s.span_id;
  p.parent_span_id = s.parent_span_id;
  p.kind = s.kind;
  p.start_time_unix_nano = s.start_time_unix_nano;
  p.end_time_unix_nano = s.end_time_unix_nano;
  p.name = kFilterError;
  mark_redacted(p);
  return p;
}

schema::StateSnapshot placeholder(const schema::StateSnapshot& s) {
  schema::StateSnapshot p;
  p.trace_id = s.trace_id;
  p.span_id = s.span_id;
  p.timestamp_ns = s.timestamp_ns;
  p.snapshot_type = s.snapshot_type;
  p.turn_index = s.turn_index;
  p.conversation_state = kFilterError;
  return p;
}

template <class M>
concept Item = requires(const M& m) { placeholder(m); };

// How a field that cannot be masked is handled. Inside an item the failure gives up on the
// whole item (its guard puts the placeholder in). Outside any item (headers, resources,
// scopes) there is no placeholder to fall back on, so the field alone is replaced: a text by
// kFilterError, an attribute value by kFilterError as text.
enum class OnFailure { Item, Field };

class Masker {
 public:
  explicit Masker(const PiiEngine& engine) : engine_(engine) {}

  // Masks a text field; true when it changed.
  bool text(std::string& field) {
    if (field.empty()) return false;
    Redaction r = pii::redact_text(engine_, field);
    switch (r.status) {
      case Redaction::Status::Unchanged:
        return false;
      case Redaction::Status::Masked:
        field = std::move(r.text);
        return true;
      case Redaction::Status::Failed:
        break;
    }
    throw MaskFailed{};
  }

  // Masks a byte field. Bytes that read as text are masked as text. Binary bytes (those the
  // OTLP rendering sends as base64: a protobuf or gRPC message, say) often frame text by byte
  // counts, so the text inside them is masked without changing a length and the framing
  // still parses. In a gRPC span every byte field is such a message, even one that happens
  // to read as text (a string field of length 10 is framed by two line feeds).
  bool bytes(std::string& field) {
    if (field.empty()) return false;
    if (!grpc_ && otlp::renders_as_text(field)) return text(field);
    return binary(field);
  }

  // Masks each run of UTF-8 text (without control bytes other than tab, line feed and
  // carriage return) inside binary bytes in place, match by match at the same length.
  bool binary(std::string& field) {
    bool changed = false;
    const std::string_view bytes = field;
    const size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
      const size_t start = i;
      while (i < n) {
        const size_t len = core::utf8::sequence_length(bytes, i);
        if (len == 0 || (len == 1 && otlp::is_binary_control(static_cast<unsigned char>(bytes[i])))) break;
        i += len;
      }
      if (i - start >= pii::kShortestMatch) {
        switch (pii::mask_same_length(engine_, field.data() + start, i - start)) {
          case Redaction::Status::Unchanged:
            break;
          case Redaction::Status::Masked:
            changed = true;
            break;
          case Redaction::Status::Failed:
            throw MaskFailed{};
        }
      }
      if (i == start) ++i;  // a byte that is no text
    }
    return changed;
  }

  // Masks every field of `m` that its description lists, but kUnmasked; true when any
  // changed. Items met on the way are masked under their guard, unless `skip_items`.
  template <OnFailure kOn, class M>
  bool message(M& m) {
    if constexpr (Item<M>) {
      static_assert(kOn == OnFailure::Field, "items do not nest");
      if (!skip_items_) item(m);
      return false;
    } else if constexpr (kOn == OnFailure::Field && wire::kOneofOnly<M>) {
      // An attribute value is replaced as a whole.
      try {
        return fields<OnFailure::Item>(m);
      } catch (const MaskFailed&) {
        m = M::of_string(std::string(kFilterError));
        return true;
      }
    } else {
      return fields<kOn>(m);
    }
  }

  // Masks one item; on any failure replaces it with its placeholder.
  template <class M>
  void item(M& m) {
    const bool outer = grpc_;
    if constexpr (std::is_same_v<M, schema::Span>) grpc_ = is_grpc_span(m);
    try {
      if (fields<OnFailure::Item>(m)) mark_redacted(m);
    } catch (...) {
      m = placeholder(m);
    }
    grpc_ = outer;
  }

  // Whether the OTLP spans masked next were mapped from a gRPC span (see bytes()).
  void set_grpc(bool grpc) { grpc_ = grpc; }
  void skip_items() { skip_items_ = true; }

 private:
  template <OnFailure kOn, class M>
  bool fields(M& m) {
    bool changed = false;
    if constexpr (wire::kOneofOnly<M>) {
      wire::for_set_member(m, [&](auto i) { changed = field<kOn, M, decltype(i)::value>(m); });
    } else {
      wire::for_each_field<M>([&](auto i) { changed |= field<kOn, M, decltype(i)::value>(m); });
    }
    return changed;
  }

  template <OnFailure kOn, class M, size_t I>
  bool field(M& m) {
    constexpr const auto& f = wire::kField<M, I>;
    using F = wire::FieldType<M, I>;
    if constexpr (is_unmasked(f.member)) {
      return false;
    } else {
      auto& v = m.*(f.member);
      if constexpr (wire::IsOneof<F>::value) {
        // Only the set member is walked (fields() picks it).
        constexpr wire::OneofAs kAs = F::kHow;
        if constexpr (kAs == wire::OneofAs::String)
          return leaf<kOn>(v, &Masker::text);
        else if constexpr (kAs == wire::OneofAs::Bytes)
          return leaf<kOn>(v, &Masker::bytes);
        else if constexpr (kAs == wire::OneofAs::Wrapped)
          return each<kOn>(v);
        else
          return false;
      } else if constexpr (wire::IsAlternative<F>::value) {
        auto* p = std::get_if<typename F::Payload>(&v);
        return p ? message<kOn>(*p) : false;
      } else {
        constexpr wire::As kAs = F::kHow;
        if constexpr (kAs == wire::As::String) {
          return leaf<kOn>(v, &Masker::text);
        } else if constexpr (kAs == wire::As::Bytes) {
          return leaf<kOn>(v, &Masker::bytes);
        } else if constexpr (kAs == wire::As::RepeatedString) {
          bool changed = false;
          for (std::string& s : v) changed |= leaf<kOn>(s, &Masker::text);
          return changed;
        } else if constexpr (kAs == wire::As::StringInt32Map) {
          static_assert(kAs != wire::As::StringInt32Map,
                        "a map's text keys are masked nowhere: list it in kUnmasked");
        } else if constexpr (kAs == wire::As::Message) {
          if constexpr (wire::IsOptional<std::remove_cvref_t<decltype(v)>>::value) {
            return v ? message<kOn>(*v) : false;
          } else {
            return each<kOn>(v);
          }
        } else {
          return false;  // numbers, enums and flags
        }
      }
    }
  }

  template <OnFailure kOn, class T>
  bool each(std::vector<T>& items) {
    bool changed = false;
    for (T& item : items) changed |= message<kOn>(item);
    return changed;
  }

  template <OnFailure kOn>
  bool leaf(std::string& field, bool (Masker::*mask)(std::string&)) {
    if constexpr (kOn == OnFailure::Item) {
      return (this->*mask)(field);
    } else {
      try {
        return (this->*mask)(field);
      } catch (const MaskFailed&) {
        field = kFilterError;
        return true;
      }
    }
  }

  const PiiEngine& engine_;
  bool grpc_ = false;
  bool skip_items_ = false;
};

}  // namespace

bool is_grpc_span(const schema::Span& span) {
  static const int32_t kGrpc = *schema::vocab::map_protocol("grpc");
  return span.transport && (span.transport->protocol == kGrpc || span.transport->grpc);
}

void redact_envelope(const PiiEngine& engine, schema::Envelope& envelope) {
  Masker m(engine);
  m.message<OnFailure::Field>(envelope);
}

void redact_export_frame(const PiiEngine& engine, otlp::ResourceSpans& rs) {
  Masker m(engine);
  m.skip_items();
  m.message<OnFailure::Field>(rs);
}

void redact_export_span(const PiiEngine& engine, otlp::Span& span, bool grpc) {
  Masker m(engine);
  m.set_grpc(grpc);
  m.item(span);
}

void redact_export(const PiiEngine& engine, otlp::ResourceSpansList& resource_spans) {
  for (otlp::ResourceSpans& rs : resource_spans) {
    redact_export_frame(engine, rs);
    for (otlp::ScopeSpans& ss : rs.scope_spans) {
      for (otlp::Span& span : ss.spans) redact_export_span(engine, span);
    }
  }
}

}  // namespace korvel::exports
