// Messages described once: each record type gets a `Describe<M>` specialisation naming the
// message and listing its fields (number, name, how the member travels, which member), and
// the sizer, encoder and decoder below walk that one list. The descriptions sit beside each
// schema's records (schema/descriptions.h, otlp/descriptions.h); redaction walks them too.
//
// Encoding takes two passes: Sizer computes each nested message's length once, recording
// them in pre-order; Encoder writes into a buffer of exactly the total size, taking the
// recorded lengths in the same order, and checks that every message ends where it was sized
// to end. Decoding follows wire.h's Reader, adding (message, field) to a failure's path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/wire.h"

namespace korvel::core::wire {

// Every step of a message's walk is forced inline into the walk of the message holding it, so
// that each field becomes a few instructions with its key, member offset and type fixed at
// compile time. Only values nested in values (AnyValue's lists) are walked out of line.
#define KORVEL_FIELD_INLINE [[gnu::always_inline]] inline
#define KORVEL_LAMBDA_INLINE __attribute__((always_inline))

// The message description of record type M: `name` and `fields`, a tuple of the field
// descriptors below in field-number order (the order they are written in).
template <class M>
struct Describe;

// How a member travels. Scalars have implicit presence (nothing is written for the default
// value); Message members are std::optional (explicit presence) or std::vector (repeated).
enum class As : uint8_t {
  String,          // std::string, must be UTF-8 when read
  Bytes,           // std::string
  Int32,           // int32_t, sign-extended
  Enum,            // int32_t
  Uint32,          // uint32_t
  Uint64,          // uint64_t
  Fixed32,         // uint32_t
  Fixed64,         // uint64_t
  Float,           // float; only all-zero bits count as default
  Bool,            // bool
  PackedInt32,     // std::vector<int32_t>, read packed or not
  RepeatedString,  // std::vector<std::string>
  Message,         // std::optional<N> or std::vector<N>
  StringInt32Map,  // std::map<std::string, int32_t>: entries of key 1, value 2
};

template <As kAs, class M, class T>
struct Field {
  static constexpr As kHow = kAs;
  uint32_t number;
  const char* name;
  T M::* member;
};

template <As kAs, class M, class T>
constexpr Field<kAs, M, T> field(uint32_t number, const char* name, T M::* member) {
  return {number, name, member};
}

// A member of a oneof whose case is `kind` (a `Kind` enumerator of M, held in M::kind).
// Written, even when empty, only while it is the set case; reading it makes it the set case.
// String, Bytes, Bool, Int64 (int64_t) and Double (double) members are supported here, and
// Wrapped for a list carried in a message of one repeated field (AnyValue's arrays and
// key-value lists).
enum class OneofAs : uint8_t { String, Bytes, Bool, Int64, Double, Wrapped };

template <auto kKind, OneofAs kAs, class M, class T>
struct OneofField {
  static constexpr auto kKindValue = kKind;
  static constexpr OneofAs kHow = kAs;
  uint32_t number;
  const char* name;
  T M::* member;
  const char* wrapper = nullptr;        // Wrapped: the wrapper message's name
  const char* wrapper_field = nullptr;  // Wrapped: its repeated field's name (number 1)
};

template <auto kKind, OneofAs kAs, class M, class T>
constexpr OneofField<kKind, kAs, M, T> oneof(uint32_t number, const char* name, T M::* member,
                                             const char* wrapper = nullptr,
                                             const char* wrapper_field = nullptr) {
  return {number, name, member, wrapper, wrapper_field};
}

// A message alternative P of a oneof held as a std::variant member.
template <class P, class M, class V>
struct AlternativeField {
  using Payload = P;
  uint32_t number;
  const char* name;
  V M::* member;
};

template <class P, class M, class V>
constexpr AlternativeField<P, M, V> alternative(uint32_t number, const char* name, V M::* member) {
  return {number, name, member};
}

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class F>
struct IsOneof : std::false_type {};
template <auto kKind, OneofAs kAs, class M, class T>
struct IsOneof<OneofField<kKind, kAs, M, T>> : std::true_type {};
template <class F>
struct IsAlternative : std::false_type {};
template <class P, class M, class V>
struct IsAlternative<AlternativeField<P, M, V>> : std::true_type {};

template <class M>
inline constexpr size_t kFieldCount = std::tuple_size_v<std::remove_cvref_t<decltype(Describe<M>::fields)>>;

// Field I of M's description, a constant: its number and member are known where it is used.
template <class M, size_t I>
inline constexpr const auto& kField = std::get<I>(Describe<M>::fields);
template <class M, size_t I>
using FieldType = std::remove_cvref_t<decltype(kField<M, I>)>;

// A message whose fields are all members of one oneof (AnyValue).
template <class M>
inline constexpr bool kOneofOnly = []<size_t... I>(std::index_sequence<I...>) {
  return (IsOneof<FieldType<M, I>>::value && ...);
}(std::make_index_sequence<kFieldCount<M>>{});

// Calls f(std::integral_constant<size_t, I>()) for each field I of M, in order.
template <class M, class F>
KORVEL_FIELD_INLINE void for_each_field(F&& f) {
  [&]<size_t... I>(std::index_sequence<I...>) KORVEL_LAMBDA_INLINE {
    (f(std::integral_constant<size_t, I>()), ...);
  }(std::make_index_sequence<kFieldCount<M>>());
}

// For a oneof-only M: calls f(std::integral_constant<size_t, I>()) for the member I that is
// the set case, if any.
template <class M, class F>
KORVEL_FIELD_INLINE void for_set_member(const M& m, F&& f) {
  [&]<size_t... I>(std::index_sequence<I...>) KORVEL_LAMBDA_INLINE {
    (void)(((m.kind == FieldType<M, I>::kKindValue) && (f(std::integral_constant<size_t, I>()), true)) ||
           ...);
  }(std::make_index_sequence<kFieldCount<M>>());
}

KORVEL_FIELD_INLINE size_t map_entry_size(const std::string& key, int32_t value) {
  return size_string(1, key) + size_int32(2, value);
}
}  // namespace detail

// For walks of the descriptions outside the codec (redaction masks the fields they list).
using detail::FieldType;
using detail::for_each_field;
using detail::for_set_member;
using detail::IsAlternative;
using detail::IsOneof;
using detail::IsOptional;
using detail::kField;
using detail::kOneofOnly;

// ---------------------------------------------------------------------------------------
// Sizes

// kRecord: the nested lengths are written to `sizes` in pre-order, from its start (the vector
// is grown as needed and never shrunk, so a vector kept between calls is reused without
// regrowth); otherwise only the total is computed.
template <bool kRecord>
class BasicSizer {
 public:
  explicit BasicSizer(std::vector<size_t>* sizes = nullptr) : sizes_(sizes) {}

  // Length of M's body (without key and length prefix).
  template <class M>
  KORVEL_FIELD_INLINE size_t body(const M& m) {
    size_t n = 0;
    if constexpr (detail::kOneofOnly<M>) {
      detail::for_set_member(m, [&](auto i) KORVEL_LAMBDA_INLINE { n = size<M, decltype(i)::value>(m); });
    } else {
      detail::for_each_field<M>([&](auto i) KORVEL_LAMBDA_INLINE { n += size<M, decltype(i)::value>(m); });
    }
    return n;
  }

  // Bytes of message field `number` holding `m`, key and prefix included.
  template <class M>
  KORVEL_FIELD_INLINE size_t nested(uint32_t number, const M& m) {
    const size_t slot = reserve();
    const size_t n = body(m);
    record(slot, n);
    return size_message(number, n);
  }

  // Lengths recorded so far.
  size_t recorded() const { return used_; }

 private:
  template <class M, size_t I>
  KORVEL_FIELD_INLINE size_t size(const M& m) {
    constexpr const auto& f = detail::kField<M, I>;
    using F = detail::FieldType<M, I>;
    constexpr uint32_t number = f.number;
    const auto& v = m.*(f.member);
    if constexpr (detail::IsOneof<F>::value) {
      // Only the set member is sized (body() picks it).
      constexpr OneofAs kAs = F::kHow;
      if constexpr (kAs == OneofAs::String || kAs == OneofAs::Bytes)
        return size_bytes_always(number, v);
      else if constexpr (kAs == OneofAs::Bool)
        return key_size(number) + 1;
      else if constexpr (kAs == OneofAs::Int64)
        return key_size(number) + varint_size(static_cast<uint64_t>(v));
      else if constexpr (kAs == OneofAs::Double)
        return key_size(number) + 8;
      else {
        const size_t slot = reserve();
        const size_t n = wrapped(v);
        record(slot, n);
        return size_message(number, n);
      }
    } else if constexpr (detail::IsAlternative<F>::value) {
      const auto* p = std::get_if<typename F::Payload>(&v);
      return p ? nested(number, *p) : 0;
    } else {
      constexpr As kAs = F::kHow;
      if constexpr (kAs == As::String || kAs == As::Bytes)
        return size_bytes(number, v);
      else if constexpr (kAs == As::Int32 || kAs == As::Enum)
        return size_int32(number, v);
      else if constexpr (kAs == As::Uint32)
        return size_uint32(number, v);
      else if constexpr (kAs == As::Uint64)
        return size_uint64(number, v);
      else if constexpr (kAs == As::Fixed32)
        return size_fixed32(number, v);
      else if constexpr (kAs == As::Fixed64)
        return size_fixed64(number, v);
      else if constexpr (kAs == As::Float)
        return size_float(number, v);
      else if constexpr (kAs == As::Bool)
        return size_bool(number, v);
      else if constexpr (kAs == As::PackedInt32)
        return size_packed_int32(number, v);
      else if constexpr (kAs == As::RepeatedString)
        return size_repeated_string(number, v);
      else if constexpr (kAs == As::StringInt32Map) {
        size_t n = 0;
        for (const auto& [key, value] : v) n += size_message(number, detail::map_entry_size(key, value));
        return n;
      } else if constexpr (detail::IsOptional<std::remove_cvref_t<decltype(v)>>::value) {
        return v ? nested(number, *v) : 0;
      } else {
        static_assert(detail::IsVector<std::remove_cvref_t<decltype(v)>>::value,
                      "a message field is an optional or a vector");
        size_t n = 0;
        for (const auto& item : v) n += nested(number, item);
        return n;
      }
    }
  }

  // The elements of a value list, each a field 1 of its wrapper. Out of line: values nest in
  // values, and everything else is inlined.
  template <class T>
  [[gnu::noinline]] size_t wrapped(const std::vector<T>& items) {
    size_t n = 0;
    for (const T& item : items) n += nested(1, item);
    return n;
  }

  KORVEL_FIELD_INLINE size_t reserve() {
    if constexpr (kRecord) {
      if (used_ == sizes_->size()) grow();
      return used_++;
    } else {
      return 0;
    }
  }
  KORVEL_FIELD_INLINE void record(size_t slot, size_t n) {
    if constexpr (kRecord) (*sizes_)[slot] = n;
  }
  [[gnu::noinline]] void grow() { sizes_->resize(sizes_->size() < 64 ? 64 : sizes_->size() * 2); }

  std::vector<size_t>* sizes_;
  size_t used_ = 0;
};

using Sizer = BasicSizer<true>;
using Measure = BasicSizer<false>;

// ---------------------------------------------------------------------------------------
// Writing

// Fails unless [start, end) holds `expected` bytes. A sizing that disagrees with the writing
// is a broken invariant, never a property of the input, so it is thrown as a fault.
KORVEL_FIELD_INLINE void check_written(const uint8_t* start, const uint8_t* end, size_t expected) {
  if (static_cast<size_t>(end - start) != expected) [[unlikely]] {
    throw std::logic_error("protobuf encoding wrote a different length than it sized");
  }
}

class Encoder {
 public:
  // Writes at `out`, taking nested lengths from `sizes` as a Sizer recorded them.
  Encoder(char* out, const std::vector<size_t>& sizes) : w_(out), next_(sizes.data()) {}
  Encoder(uint8_t* out, const std::vector<size_t>& sizes) : w_(out), next_(sizes.data()) {}

  template <class M>
  KORVEL_FIELD_INLINE void body(const M& m) {
    if constexpr (detail::kOneofOnly<M>) {
      detail::for_set_member(m, [&](auto i) KORVEL_LAMBDA_INLINE { write<M, decltype(i)::value>(m); });
    } else {
      detail::for_each_field<M>([&](auto i) KORVEL_LAMBDA_INLINE { write<M, decltype(i)::value>(m); });
    }
  }

  template <class M>
  KORVEL_FIELD_INLINE void nested(uint32_t number, const M& m) {
    const size_t n = *next_++;
    w_.message_header(number, n);
    const uint8_t* start = w_.pos();
    body(m);
    check(start, n);
  }

  uint8_t* pos() const { return w_.pos(); }

  // Fails unless exactly `expected` bytes were written since `start`.
  KORVEL_FIELD_INLINE void check(const uint8_t* start, size_t expected) const {
    check_written(start, w_.pos(), expected);
  }

 private:
  template <class M, size_t I>
  KORVEL_FIELD_INLINE void write(const M& m) {
    constexpr const auto& f = detail::kField<M, I>;
    using F = detail::FieldType<M, I>;
    constexpr uint32_t number = f.number;
    const auto& v = m.*(f.member);
    if constexpr (detail::IsOneof<F>::value) {
      // Only the set member is written (body() picks it).
      constexpr OneofAs kAs = F::kHow;
      if constexpr (kAs == OneofAs::String || kAs == OneofAs::Bytes)
        w_.bytes_always(number, v);
      else if constexpr (kAs == OneofAs::Bool)
        w_.varint_always(number, v ? 1 : 0);
      else if constexpr (kAs == OneofAs::Int64)
        w_.varint_always(number, static_cast<uint64_t>(v));
      else if constexpr (kAs == OneofAs::Double)
        w_.fixed64_always(number, std::bit_cast<uint64_t>(v));
      else {
        const size_t n = *next_++;
        w_.message_header(number, n);
        const uint8_t* start = w_.pos();
        wrapped(v);
        check(start, n);
      }
    } else if constexpr (detail::IsAlternative<F>::value) {
      if (const auto* p = std::get_if<typename F::Payload>(&v)) nested(number, *p);
    } else {
      constexpr As kAs = F::kHow;
      if constexpr (kAs == As::String || kAs == As::Bytes)
        w_.bytes_field(number, v);
      else if constexpr (kAs == As::Int32 || kAs == As::Enum)
        w_.int32_field(number, v);
      else if constexpr (kAs == As::Uint32)
        w_.uint32_field(number, v);
      else if constexpr (kAs == As::Uint64)
        w_.uint64_field(number, v);
      else if constexpr (kAs == As::Fixed32)
        w_.fixed32_field(number, v);
      else if constexpr (kAs == As::Fixed64)
        w_.fixed64_field(number, v);
      else if constexpr (kAs == As::Float)
        w_.float_field(number, v);
      else if constexpr (kAs == As::Bool)
        w_.bool_field(number, v);
      else if constexpr (kAs == As::PackedInt32)
        w_.packed_int32(number, v);
      else if constexpr (kAs == As::RepeatedString)
        w_.repeated_string(number, v);
      else if constexpr (kAs == As::StringInt32Map) {
        for (const auto& [key, value] : v) {
          w_.message_header(number, detail::map_entry_size(key, value));
          w_.string_field(1, key);
          w_.int32_field(2, value);
        }
      } else if constexpr (detail::IsOptional<std::remove_cvref_t<decltype(v)>>::value) {
        if (v) nested(number, *v);
      } else {
        for (const auto& item : v) nested(number, item);
      }
    }
  }

  // The elements of a value list; out of line, as in the sizer.
  template <class T>
  [[gnu::noinline]] void wrapped(const std::vector<T>& items) {
    for (const T& item : items) nested(1, item);
  }

  Writer w_;
  const size_t* next_;
};

// The encoding of `m` as a top-level message, in a string of exactly its size.
template <class M>
std::string encode_message(const M& m) {
  std::vector<size_t> sizes;
  const size_t n = Sizer(&sizes).body(m);
  std::string out;
  out.resize(n);
  Encoder enc(out.data(), sizes);
  enc.body(m);
  enc.check(reinterpret_cast<const uint8_t*>(out.data()), n);
  return out;
}

// ---------------------------------------------------------------------------------------
// Reading. Each field merges into its record as the common protobuf runtime does; unknown
// fields are skipped; a failing field adds (message, field) to the error path.

class Decoder {
 public:
  explicit Decoder(std::string_view data) : r(data) {}
  Reader r;

  // Reads the top-level message into `m` (merging).
  template <class M>
  bool top(M& m) {
    return r.top([&](uint32_t number, WireType wt, int depth) { return field(m, number, wt, depth); });
  }

  // Reads a nested message's body into `m` (merging).
  template <class M>
  bool nested(WireType wt, int depth, M& m) {
    return r.message(wt, depth,
                     [&](uint32_t number, WireType fwt, int d) { return field(m, number, fwt, d); });
  }

  // An element of a repeated message field; the wire type is checked before the element is
  // added, like the reference runtime.
  template <class M>
  bool element(WireType wt, int depth, std::vector<M>& v) {
    if (!r.expect(wt, WireType::LengthDelimited)) return false;
    v.emplace_back();
    return nested(wt, depth, v.back());
  }

  // One field of M.
  template <class M>
  bool field(M& m, uint32_t number, WireType wt, int depth) {
    bool known = false;
    bool ok = true;
    // Compared with constant numbers, which the compiler turns into a jump table.
    [&]<size_t... I>(std::index_sequence<I...>) KORVEL_LAMBDA_INLINE {
      (void)(((number == detail::kField<M, I>.number) &&
              (known = true, ok = read(m, detail::kField<M, I>, wt, depth), true)) ||
             ...);
    }(std::make_index_sequence<detail::kFieldCount<M>>());
    return known ? ok : r.skip(number, wt, depth);
  }

 private:
  template <As kAs, class M, class T>
  KORVEL_FIELD_INLINE bool read(M& m, const Field<kAs, M, T>& f, WireType wt, int depth) {
    T& v = m.*f.member;
    bool ok;
    if constexpr (kAs == As::String)
      ok = r.string(wt, &v);
    else if constexpr (kAs == As::Bytes)
      ok = r.bytes(wt, &v);
    else if constexpr (kAs == As::Int32 || kAs == As::Enum)
      ok = r.int32(wt, &v);
    else if constexpr (kAs == As::Uint32)
      ok = r.uint32(wt, &v);
    else if constexpr (kAs == As::Uint64)
      ok = r.uint64(wt, &v);
    else if constexpr (kAs == As::Fixed32)
      ok = r.fixed32(wt, &v);
    else if constexpr (kAs == As::Fixed64)
      ok = r.fixed64(wt, &v);
    else if constexpr (kAs == As::Float)
      ok = r.flt(wt, &v);
    else if constexpr (kAs == As::Bool)
      ok = r.boolean(wt, &v);
    else if constexpr (kAs == As::PackedInt32)
      ok = r.repeated_int32(wt, &v);
    else if constexpr (kAs == As::RepeatedString)
      ok = r.string_append(wt, &v);
    else if constexpr (kAs == As::StringInt32Map) {
      // A map entry: key 1, value 2; a repeated key keeps its last value.
      std::string key;
      int32_t value = 0;
      ok = r.message(wt, depth, [&](uint32_t f2, WireType wt2, int d2) {
        if (f2 == 1) return r.string(wt2, &key);
        if (f2 == 2) return r.int32(wt2, &value);
        return r.skip(f2, wt2, d2);
      });
      if (ok) v[std::move(key)] = value;
    } else if constexpr (detail::IsOptional<T>::value) {
      if (!v) v.emplace();
      ok = nested(wt, depth, *v);
    } else {
      ok = element(wt, depth, v);
    }
    return ok || r.at(Describe<M>::name, f.name);
  }

  template <auto kKind, OneofAs kAs, class M, class T>
  KORVEL_FIELD_INLINE bool read(M& m, const OneofField<kKind, kAs, M, T>& f, WireType wt, int depth) {
    if constexpr (kAs == OneofAs::Wrapped) {
      if (m.kind != kKind) {
        // A fresh member only once the wire type is known to be right.
        if (!r.expect(wt, WireType::LengthDelimited)) return r.at(Describe<M>::name, f.name);
        become(m, kKind);
      }
      T& v = m.*f.member;
      return r.message(wt, depth, [&](uint32_t f2, WireType wt2, int d2) {
        if (f2 == 1) return element(wt2, d2, v) || r.at(f.wrapper, f.wrapper_field);
        return r.skip(f2, wt2, d2);
      }) || r.at(Describe<M>::name, f.name);
    } else {
      T value{};
      bool ok;
      if constexpr (kAs == OneofAs::String)
        ok = r.string(wt, &value);
      else if constexpr (kAs == OneofAs::Bytes)
        ok = r.bytes(wt, &value);
      else if constexpr (kAs == OneofAs::Bool)
        ok = r.boolean(wt, &value);
      else if constexpr (kAs == OneofAs::Int64)
        ok = r.int64(wt, &value);
      else
        ok = r.dbl(wt, &value);
      if (!ok) return r.at(Describe<M>::name, f.name);
      become(m, kKind);
      m.*f.member = std::move(value);
      return true;
    }
  }

  template <class P, class M, class V>
  KORVEL_FIELD_INLINE bool read(M& m, const AlternativeField<P, M, V>& f, WireType wt, int depth) {
    V& v = m.*f.member;
    P* p = std::get_if<P>(&v);
    if (!p) {
      if (!r.expect(wt, WireType::LengthDelimited)) return r.at(Describe<M>::name, f.name);
      p = &v.template emplace<P>();
    }
    return nested(wt, depth, *p) || r.at(Describe<M>::name, f.name);
  }

  // Switching a oneof's case drops what the previous member held.
  template <class M, class K>
  static void become(M& m, K kind) {
    if (m.kind == kind) return;
    m = M();
    m.kind = kind;
  }
};

}  // namespace korvel::core::wire

#undef KORVEL_FIELD_INLINE
#undef KORVEL_LAMBDA_INLINE
