// The one result shape of the core's fallible operations (codecs, exports, the PII engine
// lookup): a value, or an Error whose display text the Python layer raises as the ValueError
// message.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "core/wire.h"

namespace korvel::core {

struct Error {
  enum class Kind { Compress, Decompress, Inflate, Decode, Invalid };
  Kind kind;
  std::string cause;

  static Error compress(std::string cause) { return {Kind::Compress, std::move(cause)}; }
  static Error decompress(std::string cause) { return {Kind::Decompress, std::move(cause)}; }
  // A gzip body that does not inflate within its bound.
  static Error inflate(std::string cause) { return {Kind::Inflate, std::move(cause)}; }
  static Error decode(const wire::DecodeError& e) { return {Kind::Decode, e.to_string()}; }
  // An option the operation cannot run with (PII mode or categories); shown as it is.
  static Error invalid(std::string cause) { return {Kind::Invalid, std::move(cause)}; }

  std::string display() const {
    switch (kind) {
      case Kind::Compress: return "zstd compress failed: " + cause;
      case Kind::Decompress: return "zstd decompress failed: " + cause;
      case Kind::Inflate: return "gzip decompress failed: " + cause;
      case Kind::Decode: return "protobuf decode failed: " + cause;
      case Kind::Invalid: return cause;
    }
    return cause;
  }
};

// A value or the error that prevented it.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error error) : v_(std::move(error)) {}
  bool ok() const { return v_.index() == 0; }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace korvel::core
