// The one result shape of the core's fallible operations (codecs, compression, exports, the
// PII engine lookup): a value, or an Error whose kind tells failures apart where a caller must
// and whose display text the Python layer raises as the ValueError message.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace korvel::core {

struct Error {
  enum class Kind {
    Compress,       // zstd could not compress
    Decompress,     // zstd could not decompress
    GzipCompress,   // gzip could not compress
    Inflate,        // gzip or zlib data that does not inflate
    InflateTooBig,  // gzip or zlib data that inflates to more than its bound
    Decode,         // protobuf bytes that do not decode
    Invalid,        // an option the operation cannot run with (PII mode or categories)
  };
  Kind kind;
  std::string cause;

  static Error compress(std::string cause) { return {Kind::Compress, std::move(cause)}; }
  static Error decompress(std::string cause) { return {Kind::Decompress, std::move(cause)}; }
  static Error gzip_compress(std::string cause) { return {Kind::GzipCompress, std::move(cause)}; }
  static Error inflate(std::string cause) { return {Kind::Inflate, std::move(cause)}; }
  static Error inflate_too_big(std::string cause) { return {Kind::InflateTooBig, std::move(cause)}; }
  // `cause` is the decoder's own text (message and field path, then what was wrong).
  static Error decode(std::string cause) { return {Kind::Decode, std::move(cause)}; }
  // Shown as it is.
  static Error invalid(std::string cause) { return {Kind::Invalid, std::move(cause)}; }

  std::string display() const {
    switch (kind) {
      case Kind::Compress:
        return "zstd compress failed: " + cause;
      case Kind::Decompress:
        return "zstd decompress failed: " + cause;
      case Kind::GzipCompress:
        return "gzip compress failed: " + cause;
      case Kind::Inflate:
      case Kind::InflateTooBig:
        return "gzip decompress failed: " + cause;
      case Kind::Decode:
        return "protobuf decode failed: " + cause;
      case Kind::Invalid:
        return cause;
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
