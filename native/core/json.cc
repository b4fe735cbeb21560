/*
 * Parses JSON with simdjson into a flat node array in document order, where each container is
 * followed by all its descendants and carries its child count and span. The tree is read through
 * Value, trees are built through Owned, and compact JSON is written with its keys sorted.
 * Document::parse copies the text into a padded buffer; when simdjson refuses it, parse retries
 * once with unrepresentable numbers swapped for 0 and once with escaped lone surrogates rewritten,
 * keeping swapped literals as RawNumber nodes. Node strings, keys and literals view the Document's
 * own buffers, which each parse rebuilds. The writers emit the last of any duplicate keys and lay
 * out doubles as Python repr does.
 */
#include "core/json.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/ascii.h"
#include "core/utf8.h"

namespace korvel::core::json {

using detail::Node;

namespace {

// The JSON number grammar; simdjson refuses some valid literals it cannot represent.
bool valid_number_literal(std::string_view s) {
  // Walks the grammar with one index: an optional '-', then '0' alone or a digit run, then an
  // optional fraction and an optional exponent that each need a digit, and nothing left over. 01
  // fails the final check, while 1. and 1e fail for want of a digit.
  size_t i = 0, n = s.size();
  if (i < n && s[i] == '-') ++i;
  if (i >= n) return false;
  if (s[i] == '0') {
    ++i;
  } else if (ascii::is_digit(s[i])) {
    while (i < n && ascii::is_digit(s[i])) ++i;
  } else {
    return false;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (i >= n || !ascii::is_digit(s[i])) return false;
    while (i < n && ascii::is_digit(s[i])) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= n || !ascii::is_digit(s[i])) return false;
    while (i < n && ascii::is_digit(s[i])) ++i;
  }
  return i == n;
}

// Only meaningful for a literal that already passed valid_number_literal, which allows no other
// letters.
bool integer_literal(std::string_view s) { return s.find_first_of(".eE") == std::string_view::npos; }

// Turns a simdjson DOM tree into our flat node array. `raw` lists, in document order, the
// ordinals of number tokens that were swapped for 0 so that simdjson would accept the text,
// with their literals.
class Builder {
 public:
  struct RawNumber {
    size_t ordinal;
    std::string_view literal;
  };
  Builder(std::vector<Node>& nodes, const std::vector<RawNumber>& raw) : nodes_(nodes), raw_(raw) {}

  // Appends `e` and, for containers, all its descendants to nodes_. Returns false when nesting
  // reaches kMaxDepth or simdjson cannot give the container, which run reports as a depth error.
  bool value(simdjson::dom::element e, int depth, std::string_view key) {
    using simdjson::dom::element_type;
    switch (e.type()) {
      case element_type::ARRAY: {
        if (depth >= kMaxDepth) return false;
        // The container's node is placed before its children and completed by close once their
        // number and extent are known.
        size_t at = open(Type::Array, key);
        uint32_t count = 0;
        simdjson::dom::array array;
        if (e.get_array().get(array)) return false;
        for (simdjson::dom::element child : array) {
          if (!value(child, depth + 1, {})) return false;
          ++count;
        }
        close(at, count);
        return true;
      }
      case element_type::OBJECT: {
        if (depth >= kMaxDepth) return false;
        size_t at = open(Type::Object, key);
        uint32_t count = 0;
        simdjson::dom::object object;
        if (e.get_object().get(object)) return false;
        for (simdjson::dom::key_value_pair field : object) {
          if (!value(field.value, depth + 1, field.key)) return false;
          ++count;
        }
        close(at, count);
        return true;
      }
      case element_type::STRING: {
        std::string_view s = e.get_string().value_unsafe();
        Node& n = leaf(Type::String, key);
        n.s.p = s.data();
        n.s.n = s.size();
        return true;
      }
      case element_type::INT64:
        // Each number, swapped or not, must pass through number_is_raw so the running ordinal
        // stays in step with the one swap_raw_numbers counted. A swapped token, parsed as 0,
        // becomes a RawNumber node instead.
        if (number_is_raw(key)) return true;
        leaf(Type::Int, key).i = e.get_int64().value_unsafe();
        return true;
      case element_type::UINT64:
        if (number_is_raw(key)) return true;
        leaf(Type::Uint, key).u = e.get_uint64().value_unsafe();
        return true;
      case element_type::DOUBLE:
        if (number_is_raw(key)) return true;
        leaf(Type::Double, key).d = e.get_double().value_unsafe();
        return true;
      case element_type::BOOL:
        leaf(Type::Bool, key).boolean = e.get_bool().value_unsafe();
        return true;
      case element_type::NULL_VALUE:
        leaf(Type::Null, key);
        return true;
    }
    return false;
  }

 private:
  // Numbers are met in document order, the order in which the swapped ones were recorded.
  bool number_is_raw(std::string_view key) {
    size_t ordinal = numbers_++;
    // raw_ is in ascending ordinal order, so only its next entry can match.
    if (next_raw_ >= raw_.size() || raw_[next_raw_].ordinal != ordinal) return false;
    Node& n = leaf(Type::RawNumber, key);
    n.s.p = raw_[next_raw_].literal.data();
    n.s.n = raw_[next_raw_].literal.size();
    ++next_raw_;
    return true;
  }

  Node& leaf(Type t, std::string_view key) {
    Node& n = nodes_.emplace_back();
    n.type = t;
    n.key = key.data();
    n.key_len = static_cast<uint32_t>(key.size());
    return n;
  }
  size_t open(Type t, std::string_view key) {
    leaf(t, key);
    return nodes_.size() - 1;
  }
  void close(size_t at, uint32_t count) {
    nodes_[at].count = count;
    // span counts the container and every node after it to the end of its subtree. For [1,[2]] the
    // outer array gets count 2 and span 4, the inner one count 1 and span 2.
    nodes_[at].span = static_cast<uint32_t>(nodes_.size() - at);
  }

  std::vector<Node>& nodes_;
  const std::vector<RawNumber>& raw_;
  size_t numbers_ = 0;
  size_t next_raw_ = 0;
};

// Whether simdjson can hold a valid number literal: integers within int64/uint64, other
// numbers within the double range.
bool representable(std::string_view literal) {
  if (integer_literal(literal)) {
    bool negative = literal.front() == '-';
    std::string_view digits = literal.substr(negative ? 1 : 0);
    // Equal-length digit strings compare as numbers, so a text comparison against 2^63 for
    // negatives and 2^64 - 1 otherwise decides range; -9223372036854775809 fails and is swapped.
    if (negative) return digits.size() < 19 || (digits.size() == 19 && digits <= "9223372036854775808");
    return digits.size() < 20 || (digits.size() == 20 && digits <= "18446744073709551615");
  }
  std::string copy(literal);
  // strtod needs a terminated string; an overflowing literal such as 1e999 yields infinity and so
  // counts as not representable.
  return std::isfinite(std::strtod(copy.c_str(), nullptr));
}

// Replaces, in the padded copy `in`, every number token simdjson cannot hold by "0", and records
// its ordinal among the number tokens and its literal (kept in `literals`). Only valid literals
// are replaced, so the rewritten text is valid exactly when the original is.
void swap_raw_numbers(std::vector<char>& in, size_t len, std::string& literals,
                      std::vector<Builder::RawNumber>& raw) {
  std::string out;
  out.reserve(len);
  struct Pending {
    size_t ordinal, at, n;
  };
  std::vector<Pending> found;
  size_t ordinal = 0;
  bool in_string = false;
  // Strings are copied verbatim, with each backslash escape copied as a pair. This way an escaped
  // quote does not end the string, and digits inside strings are never taken as numbers.
  for (size_t i = 0; i < len;) {
    char c = in[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < len) {
        out += in[i + 1];
        i += 2;
        continue;
      }
      if (c == '"') in_string = false;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
      out += c;
      ++i;
      continue;
    }
    if (c == '-' || ascii::is_digit(c)) {
      // Takes the longest run of characters that may occur in a number. A run that is not a valid
      // literal, such as 1-2, stays as it is so simdjson still rejects the text.
      size_t j = i;
      while (j < len && (ascii::is_digit(in[j]) || in[j] == '-' || in[j] == '+' || in[j] == '.' ||
                         in[j] == 'e' || in[j] == 'E')) {
        ++j;
      }
      std::string_view token(in.data() + i, j - i);
      if (valid_number_literal(token) && !representable(token)) {
        found.push_back({ordinal, literals.size(), token.size()});
        literals.append(token);
        out += '0';
      } else {
        out.append(token);
      }
      // Every token counts toward the ordinal, replaced or not, matching the count Builder keeps
      // while walking the parsed tree.
      ++ordinal;
      i = j;
      continue;
    }
    out += c;
    ++i;
  }
  // Offsets are recorded instead of views because appending to `literals` may move its buffer; the
  // views are taken only once it is complete.
  for (const Pending& p : found) {
    raw.push_back({p.ordinal, std::string_view(literals.data() + p.at, p.n)});
  }
  in.assign(out.begin(), out.end());
  // The rewritten text may be shorter, so the zero padding simdjson requires is laid again after
  // its new end.
  in.resize(out.size() + simdjson::SIMDJSON_PADDING, '\0');
}

std::string_view key_of(const Node* n) { return std::string_view(n->key, n->key_len); }

// The code unit of a \uXXXX escape at `s` (6 bytes available), or -1.
long escape_unit(const char* s, const char* end) {
  if (end - s < 6 || s[0] != '\\' || s[1] != 'u') return -1;
  long v = 0;
  for (int i = 2; i < 6; ++i) {
    int h = ascii::hex_value(s[i]);
    if (h < 0) return -1;
    v = v << 4 | h;
  }
  return v;
}

// Rewrites each escaped lone surrogate as \ufffd, in place (same length); true if any.
bool replace_lone_surrogates(char* s, size_t len) {
  bool changed = false;
  char* end = s + len;
  for (char* p = s; p < end;) {
    if (*p != '\\') {
      ++p;
      continue;
    }
    long unit = escape_unit(p, end);
    if (unit < 0) {
      p += 2;  // any other escape, as a pair
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      long next = escape_unit(p + 6, end);
      // A high surrogate followed by a low one is a valid pair, and both escapes are passed over.
      if (next >= 0xDC00 && next <= 0xDFFF) {
        p += 12;
        continue;
      }
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      // Only the four hex digits change, so the text keeps its length and im.len stays right.
      std::memcpy(p + 2, "fffd", 4);
      changed = true;
    }
    p += 6;
  }
  return changed;
}

}  // namespace

// ---- Document ----

struct Document::Impl {
  simdjson::dom::parser parser;
  std::vector<char> input;  // padded copy handed to simdjson
  std::string literals;     // the literals of numbers simdjson cannot hold
  std::vector<Builder::RawNumber> raw;
  size_t len = 0;

  simdjson::error_code run(std::vector<Node>& nodes) {
    simdjson::dom::element root;
    // The false tells simdjson the buffer is already padded and need not be reallocated.
    simdjson::error_code error = parser.parse(input.data(), len, false).get(root);
    if (error) return error;
    Builder builder(nodes, raw);
    // The root is at depth 1. Any builder failure is reported as a depth error, which parse treats
    // as failure like any other.
    if (!builder.value(root, 1, {})) return simdjson::DEPTH_ERROR;
    return simdjson::SUCCESS;
  }
};

Document::Document() : impl_(std::make_unique<Impl>()) {}
Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

bool Document::parse(std::string_view text) {
  ok_ = false;
  nodes_.clear();
  // The tree's 32-bit counters bound a document at 4 GiB, far above any limit.
  if (text.size() >= UINT32_MAX) return false;
  Impl& im = *impl_;
  im.raw.clear();
  im.literals.clear();
  // len is the text's length without padding, the length every run hands simdjson.
  im.len = text.size();
  im.input.resize(text.size() + simdjson::SIMDJSON_PADDING);
  if (!text.empty()) std::memcpy(im.input.data(), text.data(), text.size());
  // The padding is zeroed even when the buffer is reused, so bytes of a longer earlier text never
  // follow this one.
  std::memset(im.input.data() + text.size(), 0, simdjson::SIMDJSON_PADDING);
  if (im.parser.capacity() < text.size() || im.parser.capacity() == 0) {
    // Grown geometrically so that a stream of ever longer lines does not reallocate each time.
    // Depth is bounded again while building; simdjson stops early on deeper input.
    size_t capacity = std::max({text.size(), 2 * im.parser.capacity(), size_t{1024}});
    // allocate returns a nonzero error code on failure.
    if (im.parser.allocate(capacity, kMaxDepth + 1)) return false;
  }

  simdjson::error_code error = im.run(nodes_);
  // Rare repairs, each at most once, in whatever order simdjson trips over them.
  bool numbers_swapped = false, surrogates_replaced = false;
  // Each repair runs at most once and only when the current error calls for it; a repair that
  // changes nothing ends the loop with the error kept.
  for (;;) {
    if (!numbers_swapped && (error == simdjson::NUMBER_ERROR || error == simdjson::NUMBER_OUT_OF_RANGE)) {
      // Numbers beyond 64 bits or the double range: parse again with them swapped out.
      numbers_swapped = true;
      swap_raw_numbers(im.input, im.len, im.literals, im.raw);
      // From here the text handed to simdjson is the rewritten one, whose length is the padded
      // buffer's size less the padding.
      im.len = im.input.size() - simdjson::SIMDJSON_PADDING;
      if (im.raw.empty()) break;
    } else if (!surrogates_replaced && error == simdjson::STRING_ERROR) {
      // An escaped lone surrogate cannot become UTF-8; it reads as U+FFFD, as invalid
      // sequences do everywhere else, rather than losing the whole document.
      surrogates_replaced = true;
      if (!replace_lone_surrogates(im.input.data(), im.len)) break;
    } else {
      break;
    }
    // A failed run may have appended some nodes, so each retry starts from an empty array.
    nodes_.clear();
    error = im.run(nodes_);
  }
  if (error) {
    // On failure no partial tree is left behind and ok_ stays false.
    nodes_.clear();
    return false;
  }
  ok_ = true;
  return true;
}

// ---- Value ----

bool Value::is_integer() const {
  switch (n_->type) {
    case Type::Int:
    case Type::Uint:
      return true;
    case Type::RawNumber:
      // A swapped literal counts as an integer when it has no fraction or exponent, as with an
      // integer beyond 64 bits.
      return integer_literal(std::string_view(n_->s.p, n_->s.n));
    default:
      return false;
  }
}

std::optional<bool> Value::as_bool() const {
  if (n_->type != Type::Bool) return std::nullopt;
  return n_->boolean;
}

std::optional<std::string_view> Value::as_string() const {
  if (n_->type != Type::String) return std::nullopt;
  return std::string_view(n_->s.p, n_->s.n);
}

std::optional<int64_t> Value::as_int64() const {
  if (n_->type == Type::Int) return n_->i;
  // A Uint above INT64_MAX has no int64 value and gives nullopt rather than wrapping.
  if (n_->type == Type::Uint && n_->u <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>(n_->u);
  }
  return std::nullopt;
}

std::optional<uint64_t> Value::as_uint64() const {
  if (n_->type == Type::Uint) return n_->u;
  if (n_->type == Type::Int && n_->i >= 0) return static_cast<uint64_t>(n_->i);
  return std::nullopt;
}

std::optional<double> Value::as_double() const {
  switch (n_->type) {
    case Type::Int:
      return static_cast<double>(n_->i);
    case Type::Uint:
      return static_cast<double>(n_->u);
    case Type::Double:
      return n_->d;
    case Type::RawNumber: {
      std::string literal(n_->s.p, n_->s.n);
      // The literal is copied to get a terminated string for strtod; a literal beyond the double
      // range gives infinity.
      return std::strtod(literal.c_str(), nullptr);
    }
    default:
      return std::nullopt;
  }
}

std::string Value::number_text() const {
  std::string out;
  // Non-numbers give an empty string; numbers are written exactly as write_compact writes them,
  // with RawNumber literals verbatim.
  if (is_number()) write_compact(*this, out);
  return out;
}

std::optional<Value> Value::find(std::string_view key) const {
  if (n_->type != Type::Object) return std::nullopt;
  std::optional<Value> found;
  // All members are scanned and the last match kept, so with duplicate keys the last one counts,
  // as in the writer.
  for (Member m : members()) {
    if (m.key == key) found = m.value();
  }
  return found;
}

bool Value::has_duplicate_keys() const {
  if (n_->type != Type::Object || n_->count < 2) return false;
  std::vector<std::string_view> keys;
  keys.reserve(n_->count);
  for (Member m : members()) keys.push_back(m.key);
  std::sort(keys.begin(), keys.end());
  // After sorting, any duplicate key sits next to its twin.
  return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

Value::Elements Value::elements() const {
  // Non-arrays give an empty range; an array's children lie between n_ + 1 and n_ + span.
  if (n_->type != Type::Array) return Elements{n_, n_};
  return Elements{n_ + 1, n_ + n_->span};
}

Value::Members Value::members() const {
  if (n_->type != Type::Object) return Members{n_, n_};
  return Members{n_ + 1, n_ + n_->span};
}

// ---- Owned ----

Owned Owned::boolean(bool b) {
  Owned o;
  o.type_ = Type::Bool;
  o.b_ = b;
  return o;
}
Owned Owned::integer(int64_t i) {
  Owned o;
  o.type_ = Type::Int;
  o.i_ = i;
  return o;
}
Owned Owned::unsigned_integer(uint64_t u) {
  Owned o;
  o.type_ = Type::Uint;
  o.u_ = u;
  return o;
}
Owned Owned::number(double d) {
  Owned o;
  o.type_ = Type::Double;
  o.d_ = d;
  return o;
}
Owned Owned::string(std::string s) {
  Owned o;
  o.type_ = Type::String;
  o.s_ = std::move(s);
  return o;
}
Owned Owned::array() {
  Owned o;
  o.type_ = Type::Array;
  return o;
}
Owned Owned::object() {
  Owned o;
  o.type_ = Type::Object;
  return o;
}

Owned Owned::from(Value v) {
  Owned o;
  o.type_ = v.type();
  const Node* n = v.node();
  switch (o.type_) {
    case Type::Null:
      break;
    case Type::Bool:
      o.b_ = n->boolean;
      break;
    case Type::Int:
      o.i_ = n->i;
      break;
    case Type::Uint:
      o.u_ = n->u;
      break;
    case Type::Double:
      o.d_ = n->d;
      break;
    case Type::RawNumber:
    case Type::String:
      o.s_.assign(n->s.p, n->s.n);
      break;
    case Type::Array:
      o.items_.reserve(n->count);
      for (Value e : v.elements()) o.items_.push_back(from(e));
      break;
    case Type::Object:
      // Duplicate keys collapse to the last one, as `find` reads them.
      for (Member m : v.members()) o.set(std::string(m.key), from(m.value()));
      break;
  }
  return o;
}

Owned& Owned::push(Owned v) {
  items_.push_back(std::move(v));
  return items_.back();
}

Owned& Owned::set(std::string key, Owned v) {
  // A linear scan: setting an existing key replaces its value in place and keeps the member's
  // first position, while a new key is appended.
  for (auto& m : members_) {
    if (m.first == key) {
      m.second = std::move(v);
      return m.second;
    }
  }
  members_.emplace_back(std::move(key), std::move(v));
  return members_.back().second;
}

const Owned* Owned::get(std::string_view key) const {
  for (const auto& m : members_) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

// ---- Writer ----

namespace {

// 0: copy; 1: \u00XX; other: the short escape letter.
constexpr std::array<char, 256> make_escape_table() {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}
constexpr std::array<char, 256> kEscape = make_escape_table();

// Stable insertion sort for the usual handful of members; stable_sort for the rest.
template <class T, class KeyOf>
void sort_members(T* first, T* last, KeyOf key_of_fn) {
  auto less = [&](const T& a, const T& b) { return key_of_fn(a) < key_of_fn(b); };
  // Both paths are stable, so members with equal keys keep their document order and the writer can
  // take the last of them as the one that counts.
  if (last - first > 32) {
    std::stable_sort(first, last, less);
    return;
  }
  for (T* i = first + 1; i < last; ++i) {
    T tmp = *i;
    T* j = i;
    while (j > first && less(tmp, *(j - 1))) {
      *j = *(j - 1);
      --j;
    }
    *j = tmp;
  }
}

class ViewWriter {
 public:
  explicit ViewWriter(std::string& out) : out_(out) {}

  void write(const Node* n) {
    switch (n->type) {
      case Type::Null:
        out_ += "null";
        return;
      case Type::Bool:
        out_ += n->boolean ? "true" : "false";
        return;
      case Type::Int:
        write_int(n->i, out_);
        return;
      case Type::Uint:
        write_uint(n->u, out_);
        return;
      case Type::Double:
        write_double(n->d, out_);
        return;
      case Type::RawNumber:
        out_.append(n->s.p, n->s.n);
        return;
      case Type::String:
        write_string(std::string_view(n->s.p, n->s.n), out_);
        return;
      case Type::Array: {
        out_ += '[';
        const Node* c = n + 1;
        // Adding the child's span steps over its whole subtree to the next sibling.
        for (uint32_t i = 0; i < n->count; ++i, c += c->span) {
          if (i) out_ += ',';
          write(c);
        }
        out_ += ']';
        return;
      }
      case Type::Object:
        write_object(n);
        return;
    }
  }

 private:
  void member(const Node* c, bool first) {
    if (!first) out_ += ',';
    write_string(key_of(c), out_);
    out_ += ':';
    write(c);
  }

  void write_object(const Node* n) {
    out_ += '{';
    // Most objects arrive sorted with unique keys: write them straight through.
    bool sorted = true;
    const Node* c = n + 1;
    const Node* prev = nullptr;
    for (uint32_t i = 0; i < n->count; ++i, c += c->span) {
      // Keys must be strictly increasing, so an equal pair, a duplicate, also sends the object
      // down the sorting path.
      if (prev && !(key_of(prev) < key_of(c))) {
        sorted = false;
        break;
      }
      prev = c;
    }
    if (sorted) {
      c = n + 1;
      for (uint32_t i = 0; i < n->count; ++i, c += c->span) member(c, i == 0);
    } else {
      // Nested objects written while this range is open push their own ranges above `end` and pop
      // them again; resize(begin) then pops only this one, leaving outer ranges intact.
      size_t begin = order_.size();
      c = n + 1;
      for (uint32_t i = 0; i < n->count; ++i, c += c->span) order_.push_back(c);
      size_t end = order_.size();
      sort_members(order_.data() + begin, order_.data() + end, key_of);
      bool first = true;
      for (size_t i = begin; i < end; ++i) {
        // Of equal keys the last one counts, as in json.loads.
        if (i + 1 < end && key_of(order_[i + 1]) == key_of(order_[i])) continue;
        member(order_[i], first);
        first = false;
      }
      order_.resize(begin);
    }
    out_ += '}';
  }

  std::string& out_;
  std::vector<const Node*> order_;  // a stack of member orderings, one range per open object
};

void write_owned(const Owned& v, std::string& out) {
  switch (v.type()) {
    case Type::Null:
      out += "null";
      return;
    case Type::Bool:
      out += v.as_bool() ? "true" : "false";
      return;
    case Type::Int:
      write_int(v.as_int(), out);
      return;
    case Type::Uint:
      write_uint(v.as_uint(), out);
      return;
    case Type::Double:
      write_double(v.as_double(), out);
      return;
    case Type::RawNumber:
      out += v.text();
      return;
    case Type::String:
      write_string(v.text(), out);
      return;
    case Type::Array: {
      out += '[';
      bool first = true;
      for (const Owned& e : v.items()) {
        if (!first) out += ',';
        first = false;
        write_owned(e, out);
      }
      out += ']';
      return;
    }
    case Type::Object: {
      using Entry = const std::pair<std::string, Owned>*;
      std::vector<Entry> order;
      order.reserve(v.members().size());
      // Owned objects hold unique keys because set replaces duplicates, so no duplicate skipping
      // is needed here.
      for (const auto& m : v.members()) order.push_back(&m);
      auto key = [](Entry e) { return std::string_view(e->first); };
      sort_members(order.data(), order.data() + order.size(), key);
      out += '{';
      for (size_t i = 0; i < order.size(); ++i) {
        if (i) out += ',';
        write_string(order[i]->first, out);
        out += ':';
        write_owned(order[i]->second, out);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

void write_compact(Value v, std::string& out) { ViewWriter(out).write(v.node()); }
void write_compact(const Owned& v, std::string& out) { write_owned(v, out); }

std::string to_compact(Value v) {
  std::string out;
  out.reserve(128);
  write_compact(v, out);
  return out;
}

std::string to_compact(const Owned& v) {
  std::string out;
  out.reserve(128);
  write_compact(v, out);
  return out;
}

namespace {

// Bit 7 of each byte of the result is set where the byte at `p` (eight bytes, little-endian)
// is a control character, '"' or '\\'. Bits above the lowest set one may be spurious (a
// borrow carries upward), but the lowest set bit always marks the first such byte.
uint64_t escape_mask(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  auto zero_bytes = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  // Subtracting 0x20 from each byte borrows into bit 7 only where the byte is below 0x20, and ~w
  // drops bytes that already had bit 7 set. XOR with a repeated quote or backslash turns matching
  // bytes to zero, which the zero-byte test then flags.
  uint64_t control = (w - kOnes * 0x20) & ~w & kHigh;
  return control | zero_bytes(w ^ (kOnes * '"')) | zero_bytes(w ^ (kOnes * '\\'));
}

// The index of the first byte of `s` at or after `i` that needs escaping, or s.size().
size_t next_escape(std::string_view s, size_t i) {
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= s.size(); i += 8) {
      // On little-endian hosts the first byte of the block holds the low bits, so the count of
      // trailing zero bits divided by 8 gives its index.
      if (uint64_t m = escape_mask(s.data() + i)) return i + static_cast<size_t>(std::countr_zero(m)) / 8;
    }
  }
  while (i < s.size() && !kEscape[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

}  // namespace

void write_string(std::string_view s, std::string& out) {
  static const char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t run = 0;
  // `run` marks the start of the stretch since the last escaped byte, which is copied in one
  // append before each escape.
  for (size_t i = next_escape(s, 0); i < s.size(); i = next_escape(s, run)) {
    out.append(s.data() + run, i - run);
    run = i + 1;
    char e = kEscape[static_cast<unsigned char>(s[i])];
    if (e == 1) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(u, 6);
    } else {
      out += '\\';
      out += e;
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

namespace {

// An escaped byte takes two bytes (\n) or six (\u00XX).
size_t escaped_width(unsigned char c) { return kEscape[c] == 1 ? 6 : 2; }

}  // namespace

size_t escaped_size(std::string_view s) {
  size_t n = s.size();
  for (size_t i = next_escape(s, 0); i < s.size(); i = next_escape(s, i + 1)) {
    // The byte itself is already counted in n, so only the extra width is added: a, newline, b
    // counts 3 + 1 = 4.
    n += escaped_width(static_cast<unsigned char>(s[i])) - 1;
  }
  return n;
}

// Gives the length of the longest prefix of `s` whose escaped form fits in max_escaped bytes; it
// never splits an escape, and it cuts plain runs through utf8::boundary_at_most. For a, b, newline
// with max 3, the two plain bytes use 2 and the newline would need 2 more, so 2 is returned.
size_t escaped_prefix(std::string_view s, size_t max_escaped) {
  size_t used = 0, i = 0;
  while (i < s.size()) {
    const size_t e = next_escape(s, i);
    if (used + (e - i) > max_escaped) return utf8::boundary_at_most(s, i + (max_escaped - used));
    used += e - i;
    i = e;
    if (i == s.size()) break;
    const size_t w = escaped_width(static_cast<unsigned char>(s[i]));
    if (used + w > max_escaped) return i;
    used += w;
    ++i;
  }
  return s.size();
}

void write_int(int64_t i, std::string& out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

void write_uint(uint64_t u, std::string& out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out.append(buf, r.ptr);
}

void write_double(double d, std::string& out) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // Shortest round-trip digits, then Python repr's layout: positional while the decimal
  // exponent is in [-4, 16), scientific with a signed two-digit exponent otherwise.
  char buf[40];
  // to_chars in scientific form without a precision gives the shortest digits that read back to d,
  // such as 1.23e+02 for 123.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  size_t e_at = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_at);
  int exponent = 0;
  // from_chars accepts no '+', so it is skipped.
  std::from_chars(sci.data() + e_at + 1 + (sci[e_at + 1] == '+'), sci.data() + sci.size(), exponent);
  char digits[24];
  size_t nd = 0;
  for (char c : mantissa) {
    if (c != '.') digits[nd++] = c;
  }
  if (negative) out += '-';
  int decpt = exponent + 1;  // digits are 0.d1d2... x 10^decpt
  // Some traces: 123 has decpt 3 and three digits, giving 123.0, and 1.5 gives 1.5. 0.001 has
  // decpt -2, giving 0.001, while 1e-05 (decpt -4) and 1e16 (decpt 17) both go scientific.
  if (decpt > -4 && decpt <= 16) {
    if (decpt <= 0) {
      out += "0.";
      out.append(static_cast<size_t>(-decpt), '0');
      out.append(digits, nd);
    } else if (static_cast<size_t>(decpt) >= nd) {
      out.append(digits, nd);
      out.append(static_cast<size_t>(decpt) - nd, '0');
      out += ".0";
    } else {
      out.append(digits, static_cast<size_t>(decpt));
      out += '.';
      out.append(digits + decpt, nd - static_cast<size_t>(decpt));
    }
    return;
  }
  out += digits[0];
  if (nd > 1) {
    out += '.';
    out.append(digits + 1, nd - 1);
  }
  out += 'e';
  // The scientific exponent is decpt - 1, padded to two digits: 1e16 becomes 1e+16 and 0.00001
  // becomes 1e-05.
  int x = decpt - 1;
  out += x < 0 ? '-' : '+';
  if (x < 0) x = -x;
  if (x < 10) out += '0';
  write_int(x, out);
}

}  // namespace korvel::core::json
