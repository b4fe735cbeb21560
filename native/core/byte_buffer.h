// A growable byte buffer that does not zero what it adds: encoders write an output of a size
// they computed straight into it, and keep it between calls so that large outputs reuse
// memory that is already mapped.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

namespace korvel::core {

// `n` bytes whose contents are not set (nor zeroed): what std::make_unique_for_overwrite gives,
// which not every C++ library in use has yet.
inline std::unique_ptr<char[]> unfilled_bytes(size_t n) { return std::unique_ptr<char[]>(new char[n]); }

class ByteBuffer {
 public:
  const char* data() const { return data_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  std::string_view view() const { return {data_.get(), size_}; }
  void clear() { size_ = 0; }
  // Room for `n` more bytes after the current contents; returns where they go.
  char* grow(size_t n) {
    if (capacity_ - size_ < n) {
      size_t want = std::max(size_ + n, capacity_ + capacity_ / 2);
      if (size_ == 0) data_.reset();  // nothing to keep: the old memory goes before the new
      std::unique_ptr<char[]> bigger = unfilled_bytes(want);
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

}  // namespace korvel::core
