#include "core/deflate.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

namespace korvel::core::deflate {
namespace {

struct FreeDecompressor {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};
struct FreeCompressor {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

libdeflate_decompressor* thread_decompressor() {
  thread_local std::unique_ptr<libdeflate_decompressor, FreeDecompressor> d(libdeflate_alloc_decompressor());
  return d.get();
}

constexpr int kGzipLevel = 6;

libdeflate_compressor* thread_compressor() {
  thread_local std::unique_ptr<libdeflate_compressor, FreeCompressor> c(
      libdeflate_alloc_compressor(kGzipLevel));
  return c.get();
}

// The largest output buffer a call may use: one byte over the cap, so that "more than the
// cap" is seen without inflating further.
size_t buffer_limit(uint64_t max_out) {
  constexpr uint64_t kMax = std::numeric_limits<size_t>::max() / 2;
  return static_cast<size_t>(std::min<uint64_t>(max_out, kMax - 1) + 1);
}

// The first output buffer: a multiple of the input, or the size the data claims when that
// claim is in proportion to the input. A larger claim is only a claim (a 20-byte body may
// state 4 GiB); the buffer grows to it as output actually arrives.
size_t first_guess(std::string_view data, size_t limit, uint64_t claimed) {
  uint64_t guess = std::max<uint64_t>(uint64_t(data.size()) * 4, 4096);
  if (claimed < guess * 16) guess = std::max(guess, claimed + 1);
  return static_cast<size_t>(std::min<uint64_t>(guess, limit));
}

Error too_big(uint64_t max_out) {
  return Error::inflate_too_big("inflates to more than " + std::to_string(max_out) + " bytes");
}

using Member = libdeflate_result (*)(libdeflate_decompressor*, const void*, size_t, void*, size_t, size_t*,
                                     size_t*);

// Inflates one stream from `in` into out[pos..], growing `out` geometrically up to `limit`
// bytes. Returns the number of input bytes consumed.
Result<size_t> inflate_member(Member member, std::string_view in, std::string& out, size_t& pos, size_t limit,
                              uint64_t max_out, const char* invalid) {
  libdeflate_decompressor* d = thread_decompressor();
  if (!d) return Error::inflate("decompressor could not be allocated");
  for (;;) {
    size_t in_used = 0, out_used = 0;
    libdeflate_result r =
        member(d, in.data(), in.size(), out.data() + pos, out.size() - pos, &in_used, &out_used);
    if (r == LIBDEFLATE_SUCCESS) {
      pos += out_used;
      return in_used;
    }
    if (r != LIBDEFLATE_INSUFFICIENT_SPACE) return Error::inflate(invalid);
    if (out.size() >= limit) return too_big(max_out);
    size_t grown = out.size() >= limit / 2 ? limit : std::max<size_t>(out.size() * 2, 4096);
    out.resize(std::min(grown, limit));
  }
}

}  // namespace

Result<std::string> zlib_decompress(std::string_view data, uint64_t max_out) {
  size_t limit = buffer_limit(max_out);
  std::string out(first_guess(data, limit, 0), '\0');
  size_t pos = 0;
  Result<size_t> used = inflate_member(&libdeflate_zlib_decompress_ex, data, out, pos, limit, max_out,
                                       "not a valid zlib stream");
  if (!used.ok()) return used.error();
  if (pos > max_out) return too_big(max_out);
  out.resize(pos);
  return out;
}

Result<std::string> gzip_decompress(std::string_view data, uint64_t max_out) {
  size_t limit = buffer_limit(max_out);
  // The trailer's size field: the first member's size modulo 2^32.
  uint64_t claimed = 0;
  if (data.size() >= 18) {
    const auto* t = reinterpret_cast<const unsigned char*>(data.data() + data.size() - 4);
    claimed = uint64_t(t[0]) | uint64_t(t[1]) << 8 | uint64_t(t[2]) << 16 | uint64_t(t[3]) << 24;
  }
  std::string out(first_guess(data, limit, claimed), '\0');
  size_t pos = 0;
  std::string_view rest = data;
  do {
    Result<size_t> used = inflate_member(&libdeflate_gzip_decompress_ex, rest, out, pos, limit, max_out,
                                         "not a valid gzip body");
    if (!used.ok()) return used.error();
    rest.remove_prefix(used.value());
  } while (rest.size() >= 2 && static_cast<unsigned char>(rest[0]) == 0x1F &&
           static_cast<unsigned char>(rest[1]) == 0x8B);
  if (pos > max_out) return too_big(max_out);
  out.resize(pos);
  return out;
}

Result<std::string_view> gzip_compress(std::string_view data, core::ByteBuffer& scratch) {
  libdeflate_compressor* c = thread_compressor();
  if (!c) return Error::gzip_compress("compressor could not be allocated");
  static constexpr unsigned char kHeader[10] = {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0xFF};
  const size_t bound = libdeflate_deflate_compress_bound(c, data.size());
  scratch.clear();
  char* out = scratch.grow(sizeof kHeader + bound + 8);
  std::memcpy(out, kHeader, sizeof kHeader);
  const size_t n = libdeflate_deflate_compress(c, data.data(), data.size(), out + sizeof kHeader, bound);
  // Cannot happen with room of the bound's size.
  if (n == 0) return Error::gzip_compress("output did not fit its bound");
  const uint32_t crc = libdeflate_crc32(0, data.data(), data.size());
  const uint32_t isize = static_cast<uint32_t>(data.size());
  unsigned char* t = reinterpret_cast<unsigned char*>(out + sizeof kHeader + n);
  for (int i = 0; i < 4; ++i) t[i] = static_cast<unsigned char>(crc >> (8 * i));
  for (int i = 0; i < 4; ++i) t[4 + i] = static_cast<unsigned char>(isize >> (8 * i));
  scratch.commit(sizeof kHeader + n + 8);
  return scratch.view();
}

Result<std::string> gzip_compress(std::string_view data) {
  ByteBuffer scratch;
  Result<std::string_view> gz = gzip_compress(data, scratch);
  if (!gz.ok()) return gz.error();
  return std::string(gz.value());
}

uint32_t crc32(std::string_view data, uint32_t crc) {
  return libdeflate_crc32(crc, data.data(), data.size());
}

}  // namespace korvel::core::deflate
