/*
 * Holds the out-of-line parts of the protobuf Reader: the slow paths of varint and key decoding,
 * typed field reads, length-delimited views and skipping of unknown fields. A failing read stores
 * its reason through fail(), and callers add path levels through at(). DecodeError::to_string
 * prints those levels in the order they were added, followed by the reason.
 */
#include "core/wire.h"

#include "core/utf8.h"

namespace korvel::core::wire {

const char* wire_type_name(WireType wt) {
  switch (wt) {
    case WireType::Varint:
      return "Varint";
    case WireType::SixtyFourBit:
      return "SixtyFourBit";
    case WireType::LengthDelimited:
      return "LengthDelimited";
    case WireType::StartGroup:
      return "StartGroup";
    case WireType::EndGroup:
      return "EndGroup";
    case WireType::ThirtyTwoBit:
      return "ThirtyTwoBit";
  }
  // This is reached only for a value outside the six enumerators, which key_long never produces.
  return "?";
}

std::string DecodeError::to_string() const {
  // For example, the path (Span, name), (Trace, spans) with reason X prints "failed to decode
  // Protobuf message: Span.name: Trace.spans: X".
  std::string out = "failed to decode Protobuf message: ";
  for (const auto& [message, field] : path) {
    out += message;
    out += '.';
    out += field;
    out += ": ";
  }
  out += description;
  return out;
}

bool Reader::fail(const char* description) {
  error_.description = description;
  return false;
}

bool Reader::fail(std::string description) {
  error_.description = std::move(description);
  return false;
}

bool Reader::varint_long(uint64_t* out) {
  // At most ten bytes; the tenth may carry only the top bit of a 64-bit value.
  uint64_t v = 0;
  // Reads through a local cursor, so a failed varint leaves p_ where it began.
  const uint8_t* p = p_;
  for (int i = 0; i < 10; ++i) {
    if (p == end_) return fail("invalid varint");
    uint8_t b = *p++;
    // Byte i supplies bits 7i to 7i+6. At i = 9 the shift is 63, so only bit 0 of a tenth byte
    // fits.
    v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if (b < 0x80) {
      // A tenth byte above 1 would set bits past 64; for example, 0x02 there would mean 2^64.
      if (i == 9 && b > 1) return fail("invalid varint");
      p_ = p;
      *out = v;
      return true;
    }
  }
  // All ten bytes carried the continuation bit, so the varint is longer than any 64-bit value.
  return fail("invalid varint");
}

bool Reader::key_long(uint32_t* field, WireType* wt) {
  uint64_t k;
  if (!varint_long(&k)) return false;
  // Keys are limited to 32 bits, so a key varint of 2^35 fails here instead of being truncated.
  if (k > 0xFFFFFFFFull) return fail("invalid key value: " + std::to_string(k));
  uint32_t type = static_cast<uint32_t>(k & 7);
  // Types 6 and 7 fit in three bits but name no wire type, so only 0 to 5 reach the cast below.
  if (type > 5) return fail("invalid wire type value: " + std::to_string(type));
  uint32_t tag = static_cast<uint32_t>(k >> 3);
  // Field number 0 is rejected, which covers every key from 0 to 7.
  if (tag == 0) return fail("invalid tag value: 0");
  *field = tag;
  *wt = static_cast<WireType>(type);
  return true;
}

bool Reader::wrong_type(WireType actual, WireType expected) {
  std::string d = "invalid wire type: ";
  d += wire_type_name(actual);
  d += " (expected ";
  d += wire_type_name(expected);
  d += ')';
  return fail(std::move(d));
}

bool Reader::int32(WireType wt, int32_t* out) {
  uint64_t v;
  if (!expect(wt, WireType::Varint) || !varint(&v)) return false;
  *out = static_cast<int32_t>(static_cast<uint32_t>(v));
  return true;
}

bool Reader::int64(WireType wt, int64_t* out) {
  uint64_t v;
  if (!expect(wt, WireType::Varint) || !varint(&v)) return false;
  *out = static_cast<int64_t>(v);
  return true;
}

bool Reader::uint32(WireType wt, uint32_t* out) {
  uint64_t v;
  if (!expect(wt, WireType::Varint) || !varint(&v)) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool Reader::uint64(WireType wt, uint64_t* out) { return expect(wt, WireType::Varint) && varint(out); }

bool Reader::sint32(WireType wt, int32_t* out) {
  uint64_t v;
  if (!expect(wt, WireType::Varint) || !varint(&v)) return false;
  *out = unzigzag32(static_cast<uint32_t>(v));
  return true;
}

bool Reader::sint64(WireType wt, int64_t* out) {
  uint64_t v;
  if (!expect(wt, WireType::Varint) || !varint(&v)) return false;
  *out = unzigzag64(v);
  return true;
}

bool Reader::boolean(WireType wt, bool* out) {
  uint64_t v;
  if (!expect(wt, WireType::Varint) || !varint(&v)) return false;
  *out = v != 0;
  return true;
}

bool Reader::fixed64(WireType wt, uint64_t* out) {
  if (!expect(wt, WireType::SixtyFourBit)) return false;
  if (remaining() < 8) return fail("buffer underflow");
  uint64_t v = 0;
  // Little-endian assembly, independent of the host's byte order.
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p_[i]) << (8 * i);
  p_ += 8;
  *out = v;
  return true;
}

bool Reader::fixed32(WireType wt, uint32_t* out) {
  if (!expect(wt, WireType::ThirtyTwoBit)) return false;
  if (remaining() < 4) return fail("buffer underflow");
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p_[i]) << (8 * i);
  p_ += 4;
  *out = v;
  return true;
}

bool Reader::sfixed64(WireType wt, int64_t* out) {
  uint64_t v;
  if (!fixed64(wt, &v)) return false;
  *out = static_cast<int64_t>(v);
  return true;
}

bool Reader::dbl(WireType wt, double* out) {
  uint64_t v;
  if (!fixed64(wt, &v)) return false;
  *out = std::bit_cast<double>(v);
  return true;
}

bool Reader::flt(WireType wt, float* out) {
  uint32_t v;
  if (!fixed32(wt, &v)) return false;
  *out = std::bit_cast<float>(v);
  return true;
}

bool Reader::length(uint64_t* len) {
  if (!varint(len)) return false;
  // A length of 10 with 4 bytes left fails here, so no caller's pointer can pass end_.
  if (*len > remaining()) return fail("buffer underflow");
  return true;
}

bool Reader::bytes_view(WireType wt, std::string_view* out) {
  uint64_t len;
  if (!expect(wt, WireType::LengthDelimited) || !length(&len)) return false;
  *out = std::string_view(reinterpret_cast<const char*>(p_), static_cast<size_t>(len));
  p_ += len;
  return true;
}

bool Reader::bytes(WireType wt, std::string* out) {
  std::string_view v;
  if (!bytes_view(wt, &v)) return false;
  out->assign(v.data(), v.size());
  return true;
}

bool Reader::string(WireType wt, std::string* out) {
  std::string_view v;
  if (!bytes_view(wt, &v)) return false;
  // Validated before assigning, so `out` is untouched on failure.
  if (!utf8::valid(v)) return fail("invalid string value: data is not UTF-8 encoded");
  out->assign(v.data(), v.size());
  return true;
}

bool Reader::repeated_int32(WireType wt, std::vector<int32_t>* out) {
  // Unpacked elements come one per key, and an unsuitable wire type is reported against Varint.
  if (wt != WireType::LengthDelimited) {
    int32_t v;
    if (!int32(wt, &v)) return false;
    out->push_back(v);
    return true;
  }
  uint64_t len;
  if (!length(&len)) return false;
  const uint8_t* limit = p_ + len;
  // Each varint is read against end_, not limit, so the last one may run past limit; the check
  // after the loop catches that.
  while (p_ < limit) {
    uint64_t v;
    if (!varint(&v)) return false;
    out->push_back(static_cast<int32_t>(static_cast<uint32_t>(v)));
  }
  if (p_ != limit) return fail("delimited length exceeded");
  return true;
}

bool Reader::skip(uint32_t field, WireType wt, int depth) {
  // Only groups recurse, and each level spends one unit of depth, so nested groups cannot recurse
  // without bound.
  if (depth <= 0) return fail("recursion limit reached");
  uint64_t len = 0;
  switch (wt) {
    case WireType::Varint: {
      uint64_t ignored;
      if (!varint(&ignored)) return false;
      break;
    }
    case WireType::ThirtyTwoBit:
      len = 4;
      break;
    case WireType::SixtyFourBit:
      len = 8;
      break;
    case WireType::LengthDelimited:
      // The prefix is not checked here; the shared check after the switch covers all three sized
      // cases.
      if (!varint(&len)) return false;
      break;
    case WireType::StartGroup:
      for (;;) {
        uint32_t inner;
        WireType iwt;
        if (!key(&inner, &iwt)) return false;
        if (iwt == WireType::EndGroup) {
          // An end-group key must match its start: a group opened by field 5 must close with field
          // 5.
          if (inner != field) return fail("unexpected end group tag");
          break;
        }
        if (!skip(inner, iwt, depth - 1)) return false;
      }
      break;
    case WireType::EndGroup:
      // An EndGroup here has no open group to close.
      return fail("unexpected end group tag");
  }
  // The Varint and group cases leave len at 0, so only fixed and length-delimited fields move p_
  // here.
  if (len > remaining()) return fail("buffer underflow");
  p_ += len;
  return true;
}

}  // namespace korvel::core::wire
