// Envelope bytes: the protocol-buffers encoding of a korvel.v1 Envelope in one zstd frame.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/wire.h"
#include "schema/records.h"

namespace korvel::schema {

// The protocol-buffers encoding of one message, written into a buffer of its exact size.
// Defined for every record of records.h.
template <class M>
std::string encode_message(const M& message);

// A growable byte buffer that does not zero what it adds, kept by encoders between calls so
// large outputs reuse memory that is already mapped.
class ByteBuffer {
 public:
  const char* data() const { return data_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  void clear() { size_ = 0; }
  // Room for `n` more bytes after the current contents; returns where they go.
  char* grow(size_t n) {
    if (capacity_ - size_ < n) {
      size_t want = std::max(size_ + n, capacity_ + capacity_ / 2);
      std::unique_ptr<char[]> bigger = std::make_unique_for_overwrite<char[]>(want);
      if (size_) std::memcpy(bigger.get(), data_.get(), size_);
      data_ = std::move(bigger);
      capacity_ = want;
    }
    return data_.get() + size_;
  }
  // Counts `n` bytes written after the current contents (at most what grow reserved).
  void commit(size_t n) { size_ += n; }
  // Frees the memory when it holds more than `keep` bytes, so one huge call does not pin it.
  void trim(size_t keep) {
    if (capacity_ > keep) *this = ByteBuffer();
  }

 private:
  std::unique_ptr<char[]> data_;
  size_t capacity_ = 0;
  size_t size_ = 0;
};

// The encoding of an Envelope written into `out` (replacing its contents); `sizes` is scratch
// for nested lengths, reused across calls. Same bytes as encode_message.
void encode_envelope_proto(const Envelope& envelope, std::vector<size_t>* sizes, ByteBuffer* out);

// Reads one Envelope from uncompressed protocol-buffers bytes.
core::Result<Envelope> decode_envelope_proto(std::string_view data);

// Encodes and compresses at `zstd_level` (zstd's rules: 0 is its default level, levels past
// the ends are clamped). Fails only when the compressor reports an error.
core::Result<std::string> encode_envelope_bytes(Envelope envelope, int32_t zstd_level);

// As encode_envelope_bytes, but the bytes stay in this thread's encoder memory: the view is
// valid until the next call on the same thread or trim_envelope_encoder_memory. The envelope
// is emptied once encoded; its item vector keeps its capacity, for the caller to reuse.
core::Result<std::string_view> encode_envelope_bytes_view(Envelope* envelope, int32_t zstd_level);
// Releases this thread's encoder output when it is larger than what is kept between calls.
void trim_envelope_encoder_memory();

// Decompresses one or more concatenated zstd frames and decodes the Envelope they hold.
core::Result<Envelope> decode_envelope_bytes(std::string_view data);

}  // namespace korvel::schema
