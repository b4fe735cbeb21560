// The error value of every codec and export operation (envelope bytes, OTLP encoding and
// decoding, the export options). Its display text is what the Python layer raises as the
// ValueError message.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "schema/wire.h"

namespace korvel {

struct CodecError {
  enum class Kind { Compress, Decompress, Decode, Invalid };
  Kind kind;
  std::string cause;

  static CodecError compress(std::string cause) { return {Kind::Compress, std::move(cause)}; }
  static CodecError decompress(std::string cause) { return {Kind::Decompress, std::move(cause)}; }
  static CodecError decode(const wire::DecodeError& e) { return {Kind::Decode, e.to_string()}; }
  // An option the operation cannot run with (PII mode or categories); shown as it is.
  static CodecError invalid(std::string cause) { return {Kind::Invalid, std::move(cause)}; }

  std::string display() const {
    switch (kind) {
      case Kind::Compress: return "zstd compress failed: " + cause;
      case Kind::Decompress: return "zstd decompress failed: " + cause;
      case Kind::Decode: return "protobuf decode failed: " + cause;
      case Kind::Invalid: return cause;
    }
    return cause;
  }
};

// A value or the codec error that prevented it.
template <class T>
class CodecResult {
 public:
  CodecResult(T value) : v_(std::move(value)) {}
  CodecResult(CodecError error) : v_(std::move(error)) {}
  bool ok() const { return v_.index() == 0; }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const CodecError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, CodecError> v_;
};

}  // namespace korvel
