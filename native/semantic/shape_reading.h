// Reading a JSON body into a fixed shape. Each reader returns false when the value does not
// fit, and a caller then drops the whole body: one member of the wrong type anywhere, or a
// listed member written twice, makes a body unreadable. A null member counts as missing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace korvel::semantic {

using core::json::Value;
using Text = std::optional<std::string_view>;

namespace detail {
// Visits the members of `obj` that match one of N listed members, as on_member(index, value).
template <size_t N, class Matches, class F>
bool visit_listed(Value obj, Matches&& matches, F&& on_member) {
  static_assert(N <= 64);
  if (!obj.is_object()) return false;
  uint64_t seen = 0;
  for (core::json::Member m : obj.members()) {
    for (size_t i = 0; i < N; ++i) {
      if (!matches(i, m.key)) continue;
      if (seen & (uint64_t(1) << i)) return false;
      seen |= uint64_t(1) << i;
      if (!on_member(i, m.value())) return false;
      break;
    }
  }
  return true;
}
}  // namespace detail

// Visits the members of `obj` whose keys are listed, as on_member(index, value). A listed
// member written twice makes the object unreadable; unlisted members are ignored.
template <size_t N, class F>
inline bool read_members(Value obj, const std::array<std::string_view, N>& keys, F&& on_member) {
  return detail::visit_listed<N>(obj, [&](size_t i, std::string_view k) { return k == keys[i]; }, on_member);
}

// The same for APIs that accept each member under two spellings (camelCase and snake_case):
// on_member gets the index of the pair, and both spellings of one member in one object count
// as the member written twice.
template <size_t N, class F>
inline bool read_members_either(Value obj,
                                const std::array<std::pair<std::string_view, std::string_view>, N>& keys,
                                F&& on_member) {
  return detail::visit_listed<N>(
      obj, [&](size_t i, std::string_view k) { return k == keys[i].first || k == keys[i].second; },
      on_member);
}

inline bool read_text(Value v, Text& out) {
  if (v.is_null()) return true;
  out = v.as_string();
  return out.has_value();
}

// Only an integer literal within the signed 64-bit range: 12.0, 1e3 and 2^63 are refused.
inline bool read_integer(Value v, std::optional<int64_t>& out) {
  if (v.is_null()) return true;
  out = v.as_int64();
  return out.has_value();
}

inline bool read_real(Value v, std::optional<double>& out) {
  if (v.is_null()) return true;
  if (!v.is_number()) return false;
  out = v.as_double();
  return out.has_value();
}

inline bool read_bool(Value v, std::optional<bool>& out) {
  if (v.is_null()) return true;
  out = v.as_bool();
  return out.has_value();
}

inline bool read_any(Value v, std::optional<Value>& out) {
  if (!v.is_null()) out = v;
  return true;
}

inline bool read_array(Value v, std::optional<Value>& out) {
  if (v.is_null()) return true;
  if (!v.is_array()) return false;
  out = v;
  return true;
}

inline bool read_text_list(Value v, std::optional<std::vector<std::string>>& out) {
  if (v.is_null()) return true;
  if (!v.is_array()) return false;
  std::vector<std::string> list;
  list.reserve(v.size());
  for (Value e : v.elements()) {
    auto s = e.as_string();
    if (!s) return false;
    list.emplace_back(*s);
  }
  out = std::move(list);
  return true;
}

// A string, or an array whose elements are all strings.
inline bool read_string_or_list(Value v, std::optional<std::vector<std::string>>& out) {
  if (auto s = v.as_string()) {
    out = std::vector<std::string>{std::string(*s)};
    return true;
  }
  return read_text_list(v, out);
}

inline std::optional<std::string> owned(Text t) {
  return t ? std::optional<std::string>(std::string(*t)) : std::nullopt;
}

}  // namespace korvel::semantic
