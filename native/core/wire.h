// Protocol-buffers wire format, shared by the korvel.v1 codec and the OTLP codec.
//
// Writing: every message computes its exact encoded length first (the size_* helpers), the
// caller allocates exactly that much, and a Writer fills it front to back. Scalar fields have
// implicit presence: the *_field writers and size_* helpers skip zero values, empty strings
// and false; message fields and oneof members are written by the caller whenever present.
//
// Reading: a Reader walks the whole input; a nested message's fields are read from the
// enclosing data and its end is checked after each field, as the common protobuf runtime
// does, so the error texts (including the message/field path, innermost first) are the
// ones that runtime reports. Nesting is limited to 100 message levels; skipping an unknown
// group counts toward the limit.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::core::wire {

// The size and write steps are forced inline: with the field number a constant where they are
// used, each folds to a few instructions.
#define KORVEL_WIRE_INLINE [[gnu::always_inline]] inline

enum class WireType : uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

const char* wire_type_name(WireType wt);

// Levels of nested messages that may be entered below the top-level message.
inline constexpr int kRecursionLimit = 100;

// ---------------------------------------------------------------------------------------
// Sizes

KORVEL_WIRE_INLINE size_t varint_size(uint64_t v) {
  // 1 byte per started group of 7 bits; 0 still takes one byte. (bits * 9 + 64) / 64 is
  // ceil(bits / 7) for every width up to 64, without a division.
  const int bits = 64 - std::countl_zero(v | 1);
  return static_cast<size_t>((bits * 9 + 64) >> 6);
}
KORVEL_WIRE_INLINE size_t key_size(uint32_t field) { return varint_size(static_cast<uint64_t>(field) << 3); }
// A length-delimited payload with its length prefix (without the key).
KORVEL_WIRE_INLINE size_t ld_size(size_t payload) { return varint_size(payload) + payload; }

KORVEL_WIRE_INLINE uint64_t zigzag32(int32_t v) {
  return static_cast<uint32_t>((static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31));
}
KORVEL_WIRE_INLINE uint64_t zigzag64(int64_t v) {
  return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}
KORVEL_WIRE_INLINE int32_t unzigzag32(uint32_t v) { return static_cast<int32_t>((v >> 1) ^ (~(v & 1) + 1)); }
KORVEL_WIRE_INLINE int64_t unzigzag64(uint64_t v) { return static_cast<int64_t>((v >> 1) ^ (~(v & 1) + 1)); }

// int32 is sign-extended: a negative value takes ten bytes.
KORVEL_WIRE_INLINE uint64_t int32_bits(int32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }

// Implicit-presence field sizes: 0 for the default value. Floating-point values count as
// default only when all bits are zero, so -0.0 survives a round trip.
KORVEL_WIRE_INLINE size_t size_int32(uint32_t f, int32_t v) {
  return v ? key_size(f) + varint_size(int32_bits(v)) : 0;
}
KORVEL_WIRE_INLINE size_t size_int64(uint32_t f, int64_t v) {
  return v ? key_size(f) + varint_size(static_cast<uint64_t>(v)) : 0;
}
KORVEL_WIRE_INLINE size_t size_uint32(uint32_t f, uint32_t v) { return v ? key_size(f) + varint_size(v) : 0; }
KORVEL_WIRE_INLINE size_t size_uint64(uint32_t f, uint64_t v) { return v ? key_size(f) + varint_size(v) : 0; }
KORVEL_WIRE_INLINE size_t size_sint32(uint32_t f, int32_t v) {
  return v ? key_size(f) + varint_size(zigzag32(v)) : 0;
}
KORVEL_WIRE_INLINE size_t size_sint64(uint32_t f, int64_t v) {
  return v ? key_size(f) + varint_size(zigzag64(v)) : 0;
}
KORVEL_WIRE_INLINE size_t size_bool(uint32_t f, bool v) { return v ? key_size(f) + 1 : 0; }
KORVEL_WIRE_INLINE size_t size_enum(uint32_t f, int32_t v) { return size_int32(f, v); }
KORVEL_WIRE_INLINE size_t size_fixed64(uint32_t f, uint64_t v) { return v ? key_size(f) + 8 : 0; }
KORVEL_WIRE_INLINE size_t size_fixed32(uint32_t f, uint32_t v) { return v ? key_size(f) + 4 : 0; }
KORVEL_WIRE_INLINE size_t size_double(uint32_t f, double v) {
  return std::bit_cast<uint64_t>(v) ? key_size(f) + 8 : 0;
}
KORVEL_WIRE_INLINE size_t size_float(uint32_t f, float v) {
  return std::bit_cast<uint32_t>(v) ? key_size(f) + 4 : 0;
}
KORVEL_WIRE_INLINE size_t size_bytes(uint32_t f, std::string_view s) {
  return s.empty() ? 0 : key_size(f) + ld_size(s.size());
}
KORVEL_WIRE_INLINE size_t size_string(uint32_t f, std::string_view s) { return size_bytes(f, s); }

// Explicit presence (message fields, oneof members): always written, even when empty.
KORVEL_WIRE_INLINE size_t size_message(uint32_t f, size_t inner) { return key_size(f) + ld_size(inner); }
KORVEL_WIRE_INLINE size_t size_bytes_always(uint32_t f, std::string_view s) {
  return key_size(f) + ld_size(s.size());
}

// Repeated fields.
KORVEL_WIRE_INLINE size_t size_repeated_string(uint32_t f, const std::vector<std::string>& v) {
  size_t n = 0;
  for (const std::string& s : v) n += key_size(f) + ld_size(s.size());
  return n;
}
// Packed enums / int32: nothing for an empty list.
KORVEL_WIRE_INLINE size_t packed_int32_payload(const std::vector<int32_t>& v) {
  size_t n = 0;
  for (int32_t x : v) n += varint_size(int32_bits(x));
  return n;
}
KORVEL_WIRE_INLINE size_t size_packed_int32(uint32_t f, const std::vector<int32_t>& v) {
  return v.empty() ? 0 : key_size(f) + ld_size(packed_int32_payload(v));
}

// ---------------------------------------------------------------------------------------
// Writing into a buffer of the exact size computed beforehand.

class Writer {
 public:
  explicit Writer(uint8_t* p) : p_(p) {}
  explicit Writer(char* p) : p_(reinterpret_cast<uint8_t*>(p)) {}

  [[gnu::always_inline]] uint8_t* pos() const { return p_; }

  [[gnu::always_inline]] void varint(uint64_t v) {
    while (v >= 0x80) {
      *p_++ = static_cast<uint8_t>(v | 0x80);
      v >>= 7;
    }
    *p_++ = static_cast<uint8_t>(v);
  }
  [[gnu::always_inline]] void key(uint32_t field, WireType wt) {
    varint((static_cast<uint64_t>(field) << 3) | static_cast<uint8_t>(wt));
  }
  [[gnu::always_inline]] void fixed32(uint32_t v) {
    for (int i = 0; i < 4; ++i) *p_++ = static_cast<uint8_t>(v >> (8 * i));
  }
  [[gnu::always_inline]] void fixed64(uint64_t v) {
    for (int i = 0; i < 8; ++i) *p_++ = static_cast<uint8_t>(v >> (8 * i));
  }
  [[gnu::always_inline]] void raw(const void* data, size_t n) {
    // Most strings of a message are short: copied here, without a call. Two overlapping
    // copies of a fixed width cover every length in their range.
    const auto* s = static_cast<const uint8_t*>(data);
    if (n > 16) {
      std::memcpy(p_, s, n);
    } else if (n >= 8) {
      uint64_t head, tail;
      std::memcpy(&head, s, 8);
      std::memcpy(&tail, s + n - 8, 8);
      std::memcpy(p_, &head, 8);
      std::memcpy(p_ + n - 8, &tail, 8);
    } else if (n >= 4) {
      uint32_t head, tail;
      std::memcpy(&head, s, 4);
      std::memcpy(&tail, s + n - 4, 4);
      std::memcpy(p_, &head, 4);
      std::memcpy(p_ + n - 4, &tail, 4);
    } else if (n) {
      p_[0] = s[0];
      p_[n / 2] = s[n / 2];
      p_[n - 1] = s[n - 1];
    }
    p_ += n;
  }
  [[gnu::always_inline]] void length_delimited(std::string_view s) {
    varint(s.size());
    raw(s.data(), s.size());
  }

  // Implicit-presence fields: nothing is written for the default value.
  [[gnu::always_inline]] void int32_field(uint32_t f, int32_t v) {
    if (v) {
      key(f, WireType::Varint);
      varint(int32_bits(v));
    }
  }
  [[gnu::always_inline]] void int64_field(uint32_t f, int64_t v) {
    if (v) {
      key(f, WireType::Varint);
      varint(static_cast<uint64_t>(v));
    }
  }
  [[gnu::always_inline]] void uint32_field(uint32_t f, uint32_t v) {
    if (v) {
      key(f, WireType::Varint);
      varint(v);
    }
  }
  [[gnu::always_inline]] void uint64_field(uint32_t f, uint64_t v) {
    if (v) {
      key(f, WireType::Varint);
      varint(v);
    }
  }
  [[gnu::always_inline]] void sint32_field(uint32_t f, int32_t v) {
    if (v) {
      key(f, WireType::Varint);
      varint(zigzag32(v));
    }
  }
  [[gnu::always_inline]] void sint64_field(uint32_t f, int64_t v) {
    if (v) {
      key(f, WireType::Varint);
      varint(zigzag64(v));
    }
  }
  [[gnu::always_inline]] void enum_field(uint32_t f, int32_t v) { int32_field(f, v); }
  [[gnu::always_inline]] void bool_field(uint32_t f, bool v) {
    if (v) {
      key(f, WireType::Varint);
      *p_++ = 1;
    }
  }
  [[gnu::always_inline]] void fixed64_field(uint32_t f, uint64_t v) {
    if (v) {
      key(f, WireType::SixtyFourBit);
      fixed64(v);
    }
  }
  [[gnu::always_inline]] void fixed32_field(uint32_t f, uint32_t v) {
    if (v) {
      key(f, WireType::ThirtyTwoBit);
      fixed32(v);
    }
  }
  [[gnu::always_inline]] void double_field(uint32_t f, double v) {
    fixed64_field_raw(f, std::bit_cast<uint64_t>(v));
  }
  [[gnu::always_inline]] void float_field(uint32_t f, float v) {
    uint32_t bits = std::bit_cast<uint32_t>(v);
    if (bits) {
      key(f, WireType::ThirtyTwoBit);
      fixed32(bits);
    }
  }
  [[gnu::always_inline]] void bytes_field(uint32_t f, std::string_view s) {
    if (!s.empty()) {
      key(f, WireType::LengthDelimited);
      length_delimited(s);
    }
  }
  [[gnu::always_inline]] void string_field(uint32_t f, std::string_view s) { bytes_field(f, s); }

  // Explicit presence: the caller decides; these always write.
  [[gnu::always_inline]] void bytes_always(uint32_t f, std::string_view s) {
    key(f, WireType::LengthDelimited);
    length_delimited(s);
  }
  [[gnu::always_inline]] void varint_always(uint32_t f, uint64_t v) {
    key(f, WireType::Varint);
    varint(v);
  }
  [[gnu::always_inline]] void fixed64_always(uint32_t f, uint64_t v) {
    key(f, WireType::SixtyFourBit);
    fixed64(v);
  }
  // The key and length prefix of a nested message; its fields follow.
  [[gnu::always_inline]] void message_header(uint32_t f, size_t inner) {
    key(f, WireType::LengthDelimited);
    varint(inner);
  }

  [[gnu::always_inline]] void repeated_string(uint32_t f, const std::vector<std::string>& v) {
    for (const std::string& s : v) bytes_always(f, s);
  }
  [[gnu::always_inline]] void packed_int32(uint32_t f, const std::vector<int32_t>& v) {
    if (v.empty()) return;
    message_header(f, packed_int32_payload(v));
    for (int32_t x : v) varint(int32_bits(x));
  }

 private:
  [[gnu::always_inline]] void fixed64_field_raw(uint32_t f, uint64_t bits) {
    if (bits) {
      key(f, WireType::SixtyFourBit);
      fixed64(bits);
    }
  }
  uint8_t* p_;
};

// ---------------------------------------------------------------------------------------
// Reading

// A decode failure: the path of (message, field) pairs, innermost first, and the reason.
struct DecodeError {
  std::vector<std::pair<const char*, const char*>> path;
  std::string description;
  // "failed to decode Protobuf message: Msg.field: ...: description"
  std::string to_string() const;
};

// Every read returns false after recording the error in `error()`; the caller returns
// false in turn, adding its (message, field) through `at()` on the way out:
//
//   case 1: return r.string(wt, &m.name) || r.at("Span", "name");
//
// A field function has the shape bool(uint32_t field, WireType wt, int depth) and is given
// the depth budget left for messages nested in the current one.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  Reader(const char* data, size_t size) : Reader(reinterpret_cast<const uint8_t*>(data), size) {}
  explicit Reader(std::string_view s) : Reader(s.data(), s.size()) {}

  const DecodeError& error() const { return error_; }
  size_t remaining() const { return static_cast<size_t>(end_ - p_); }

  // Records the failure; always false.
  bool fail(const char* description);
  bool fail(std::string description);
  // Adds one path level to the recorded failure; always false.
  bool at(const char* message, const char* field) {
    error_.path.emplace_back(message, field);
    return false;
  }

  // Low-level pieces.
  // Most varints and keys of a message are one byte, and most wire types are the expected
  // ones: those are read here, everything else (and every failure) out of line.
  bool varint(uint64_t* out) {
    if (p_ != end_ && *p_ < 0x80) [[likely]] {
      *out = *p_++;
      return true;
    }
    return varint_long(out);
  }
  bool key(uint32_t* field, WireType* wt) {
    if (p_ != end_) [[likely]] {
      const uint8_t b = *p_;
      // One byte holding a field number above 0 and a wire type up to 5.
      if (b < 0x80 && b >= 8 && (b & 7) <= 5) [[likely]] {
        ++p_;
        *field = b >> 3;
        *wt = static_cast<WireType>(b & 7);
        return true;
      }
    }
    return key_long(field, wt);
  }
  bool expect(WireType actual, WireType expected) {
    return actual == expected ? true : wrong_type(actual, expected);
  }

  // Typed fields: check the wire type, then read. Narrow integers take the low bits of the
  // varint, as the reference runtime does.
  bool int32(WireType wt, int32_t* out);
  bool int64(WireType wt, int64_t* out);
  bool uint32(WireType wt, uint32_t* out);
  bool uint64(WireType wt, uint64_t* out);
  bool sint32(WireType wt, int32_t* out);
  bool sint64(WireType wt, int64_t* out);
  bool boolean(WireType wt, bool* out);
  bool enumeration(WireType wt, int32_t* out) { return int32(wt, out); }
  bool fixed64(WireType wt, uint64_t* out);
  bool fixed32(WireType wt, uint32_t* out);
  bool sfixed64(WireType wt, int64_t* out);
  bool dbl(WireType wt, double* out);
  bool flt(WireType wt, float* out);
  bool bytes(WireType wt, std::string* out);
  // Bytes that must be UTF-8; invalid text fails with the runtime's message.
  bool string(WireType wt, std::string* out);
  bool string_append(WireType wt, std::vector<std::string>* out) {
    out->emplace_back();
    return string(wt, &out->back());
  }
  // A repeated enum / int32 element list, packed or not (the expected wire type in an
  // error names the unpacked form, Varint).
  bool repeated_int32(WireType wt, std::vector<int32_t>* out);
  // A length-delimited view without copying.
  bool bytes_view(WireType wt, std::string_view* out);

  // Skips an unknown field of any wire type, groups included.
  bool skip(uint32_t field, WireType wt, int depth);

  // A nested message: checks the wire type and the depth budget, then runs
  // field_fn(field, wt, depth - 1) for each field until the declared end.
  template <class F>
  bool message(WireType wt, int depth, F&& field_fn) {
    if (!expect(wt, WireType::LengthDelimited)) return false;
    if (depth <= 0) return fail("recursion limit reached");
    uint64_t len;
    if (!varint(&len)) return false;
    if (len > remaining()) return fail("buffer underflow");
    const uint8_t* limit = p_ + len;
    while (p_ < limit) {
      uint32_t field;
      WireType fwt;
      if (!key(&field, &fwt)) return false;
      if (!field_fn(field, fwt, depth - 1)) return false;
    }
    if (p_ != limit) return fail("delimited length exceeded");
    return true;
  }

  // The top-level message: fields until the end of the input.
  template <class F>
  bool top(F&& field_fn) {
    while (p_ < end_) {
      uint32_t field;
      WireType wt;
      if (!key(&field, &wt)) return false;
      if (!field_fn(field, wt, kRecursionLimit)) return false;
    }
    return true;
  }

 private:
  bool length(uint64_t* len);  // a length prefix that fits in the rest of the input
  bool varint_long(uint64_t* out);
  bool key_long(uint32_t* field, WireType* wt);
  bool wrong_type(WireType actual, WireType expected);
  const uint8_t* p_;
  const uint8_t* end_;
  DecodeError error_;
};

}  // namespace korvel::core::wire

#undef KORVEL_WIRE_INLINE
