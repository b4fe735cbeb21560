// The one JSON reader and writer of the core.
//
// Reading: `Document::parse` accepts exactly one JSON text (RFC 8259) with optional surrounding
// whitespace, in valid UTF-8, and refuses anything else, including nesting of 128 or more
// arrays/objects (`kMaxDepth`). simdjson does the scanning; the result is a flat, read-only tree
// of `Value` views that stay valid until the document is parsed again or destroyed.
//   - Integers are exact: `Type::Int` (fits int64) or `Type::Uint` (above INT64_MAX, fits
//     uint64). Numbers simdjson cannot represent (integers beyond 64 bits, floats outside the
//     double range) are kept as `Type::RawNumber` holding their validated literal, so they are
//     written back unchanged instead of failing the whole document.
//   - Object members keep wire order, duplicates included. `find` returns the LAST member with
//     the key (what Python's json.loads keeps); `has_duplicate_keys` tells a shape reader that
//     the object is ambiguous.
//
// Writing: `write_compact` appends compact JSON (no whitespace) with the members of every object
// in ascending byte order of their keys; for duplicate keys only the last member is written, so
// the output equals Python's
//   json.dumps(json.loads(text), sort_keys=True, separators=(",", ":"), ensure_ascii=False)
// for every document both accept, with three exceptions: a RawNumber float overflow such as 1e400
// is written as its literal (Python writes Infinity, which is not JSON); an escaped lone
// surrogate ("\ud800"), which no UTF-8 text can hold, reads as U+FFFD; and a NaN or infinity
// put into an `Owned` value is written as null. Python's extensions NaN and Infinity are refused. Floats use
// the shortest round-trip digits laid out like Python's repr ("1e+16", "1e-05", "0.0001", "100.0"). Strings
// are escaped like json.dumps with ensure_ascii=False: \" \\ \b \f \n \r \t, other controls as \u00XX,
// everything else (non-ASCII included) verbatim. Strings handed to the writer must be valid UTF-8.
//
// `Owned` is a mutable value tree for JSON the core builds itself (message lists, rebuilt
// bodies); it is written with the same rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::core::json {

inline constexpr int kMaxDepth = 128;

enum class Type : uint8_t { Null, Bool, Int, Uint, Double, RawNumber, String, Array, Object };

namespace detail {
struct Text {
  const char* p;
  size_t n;
};

struct Node {
  Type type = Type::Null;
  bool boolean = false;
  uint32_t key_len = 0;  // set on the members of an object
  const char* key = nullptr;
  uint32_t count = 0;  // containers: direct children
  uint32_t span = 1;   // nodes in this subtree, the node itself included
  union {
    int64_t i;
    uint64_t u;
    double d;
    Text s;  // String and RawNumber
  };
  Node() : i(0) {}
};
}  // namespace detail

class Value;

struct Member {
  std::string_view key;
  const detail::Node* node;
  Value value() const;
};

// A view of one value inside a Document. Cheap to copy; invalid after the document is reparsed.
class Value {
 public:
  explicit Value(const detail::Node* n) : n_(n) {}

  Type type() const { return n_->type; }
  bool is_null() const { return n_->type == Type::Null; }
  bool is_bool() const { return n_->type == Type::Bool; }
  bool is_string() const { return n_->type == Type::String; }
  bool is_array() const { return n_->type == Type::Array; }
  bool is_object() const { return n_->type == Type::Object; }
  bool is_number() const {
    return n_->type == Type::Int || n_->type == Type::Uint || n_->type == Type::Double ||
           n_->type == Type::RawNumber;
  }
  // An integer literal (no fraction, no exponent), of any size.
  bool is_integer() const;

  // Typed reads; absent when the value is of another type or out of range.
  std::optional<bool> as_bool() const;
  std::optional<std::string_view> as_string() const;
  std::optional<int64_t> as_int64() const;    // integer literals within int64
  std::optional<uint64_t> as_uint64() const;  // integer literals within uint64
  std::optional<double> as_double() const;    // any number (RawNumber: nearest double or inf)
  // The JSON text of a number as the writer prints it (e.g. for ids: 7 gives "7").
  std::string number_text() const;

  // Containers. `size` counts direct children (duplicate members included); 0 for scalars.
  size_t size() const { return n_->count; }

  // Last member with `key` (what json.loads keeps), or absent; absent on non-objects too.
  std::optional<Value> find(std::string_view key) const;
  bool has_duplicate_keys() const;

  class ChildIter {
   public:
    explicit ChildIter(const detail::Node* n) : n_(n) {}
    bool operator!=(const ChildIter& o) const { return n_ != o.n_; }
    ChildIter& operator++() {
      n_ += n_->span;
      return *this;
    }
    const detail::Node* node() const { return n_; }

   private:
    const detail::Node* n_;
  };
  struct Elements {
    const detail::Node* first;
    const detail::Node* last;
    struct It : ChildIter {
      using ChildIter::ChildIter;
      Value operator*() const { return Value(node()); }
    };
    It begin() const { return It(first); }
    It end() const { return It(last); }
  };
  struct Members {
    const detail::Node* first;
    const detail::Node* last;
    struct It : ChildIter {
      using ChildIter::ChildIter;
      Member operator*() const { return Member{std::string_view(node()->key, node()->key_len), node()}; }
    };
    It begin() const { return It(first); }
    It end() const { return It(last); }
  };
  // Array elements in order (empty for non-arrays).
  Elements elements() const;
  // Object members in wire order, duplicates included (empty for non-objects).
  Members members() const;

  const detail::Node* node() const { return n_; }

 private:
  const detail::Node* n_;
};

inline Value Member::value() const { return Value(node); }

// Typed reads of a member of `obj`: absent when there is no such member or it has another type.
inline std::optional<std::string_view> string_member(Value obj, std::string_view key) {
  std::optional<Value> v = obj.find(key);
  return v ? v->as_string() : std::nullopt;
}
inline std::optional<int64_t> int64_member(Value obj, std::string_view key) {
  std::optional<Value> v = obj.find(key);
  return v ? v->as_int64() : std::nullopt;
}

// Owns the parser state, a padded copy of the input and the tree. Reuse one document across
// many parses to keep its buffers.
class Document {
 public:
  Document();
  ~Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // True when `text` is exactly one valid JSON value; on false the document holds nothing.
  bool parse(std::string_view text);
  bool ok() const { return ok_; }
  // The root value; only after a successful parse.
  Value root() const { return Value(nodes_.data()); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::vector<detail::Node> nodes_;
  bool ok_ = false;
};

// A mutable JSON value built by the core.
class Owned {
 public:
  Owned() = default;  // null
  static Owned null() { return Owned(); }
  static Owned boolean(bool b);
  static Owned integer(int64_t i);
  static Owned unsigned_integer(uint64_t u);
  static Owned number(double d);
  static Owned string(std::string s);
  static Owned array();
  static Owned object();
  // A deep copy of a parsed value.
  static Owned from(Value v);

  Type type() const { return type_; }
  // Arrays: appends and returns the new element.
  Owned& push(Owned v);
  // Objects: replaces the member with `key` or appends it; returns the stored value.
  Owned& set(std::string key, Owned v);
  const Owned* get(std::string_view key) const;

  bool as_bool() const { return b_; }
  int64_t as_int() const { return i_; }
  uint64_t as_uint() const { return u_; }
  double as_double() const { return d_; }
  const std::string& text() const { return s_; }  // String and RawNumber
  const std::vector<Owned>& items() const { return items_; }
  std::vector<Owned>& items() { return items_; }
  const std::vector<std::pair<std::string, Owned>>& members() const { return members_; }
  std::vector<std::pair<std::string, Owned>>& members() { return members_; }

 private:
  Type type_ = Type::Null;
  bool b_ = false;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  std::string s_;
  std::vector<Owned> items_;
  std::vector<std::pair<std::string, Owned>> members_;
};

// Compact writers; they append to `out`.
void write_compact(Value v, std::string& out);
void write_compact(const Owned& v, std::string& out);
std::string to_compact(Value v);
std::string to_compact(const Owned& v);

// Pieces of the writer, for callers assembling JSON text by hand.
void write_string(std::string_view s, std::string& out);  // quoted and escaped
// Bytes that write_string spends on `s` between its quotes.
size_t escaped_size(std::string_view s);
// Length of the longest prefix of `s` (valid UTF-8) that ends on a character boundary and
// takes at most `max_escaped` bytes between quotes once written.
size_t escaped_prefix(std::string_view s, size_t max_escaped);
void write_double(double d, std::string& out);  // Python repr layout; null if not finite
void write_int(int64_t i, std::string& out);
void write_uint(uint64_t u, std::string& out);

}  // namespace korvel::core::json
