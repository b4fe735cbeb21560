// The gzip encoder's exact member layout and its agreement with the bounded decoder; the
// decoders' output bound across buffer growth and concatenated members.
#include "core/deflate.h"

#include <libdeflate.h>

#include <string>
#include <string_view>

#include "tests/native/check.h"

using namespace korvel::core;

namespace {

std::string sample(size_t n) {
  std::string s;
  s.reserve(n);
  uint32_t x = 12345;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s.push_back(static_cast<char>('a' + (x >> 16) % 7));  // compressible but not trivial
  }
  return s;
}

// What a decoder gave, shown as the value or as the kind of failure, so checks compare one text.
std::string outcome(const Result<std::string>& r) {
  if (r.ok()) return r.value();
  switch (r.error().kind) {
    case Error::Kind::Inflate:
      return "<invalid>";
    case Error::Kind::InflateTooBig:
      return "<too big>";
    default:
      return "<other failure: " + r.error().display() + ">";
  }
}

std::string gzip(std::string_view data) {
  Result<std::string> gz = deflate::gzip_compress(data);
  CHECK_EQ(gz.ok(), true, "compress");
  return gz.ok() ? gz.value() : std::string();
}

uint32_t le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

}  // namespace

int main() {
  for (size_t n : {size_t(0), size_t(1), size_t(1000), size_t(300000)}) {
    const std::string data = sample(n);
    const std::string gz = gzip(data);
    CHECK_EQ(gz.substr(0, 10), std::string("\x1F\x8B\x08\0\0\0\0\0\0\xFF", 10), "header");
    CHECK_EQ(le32(gz, gz.size() - 8), libdeflate_crc32(0, data.data(), data.size()), "crc");
    CHECK_EQ(le32(gz, gz.size() - 4), uint32_t(n), "isize");
    CHECK_EQ(outcome(deflate::gzip_decompress(gz, n)) == data, true, "round trip at the cap");
    if (n > 0)
      CHECK_EQ(outcome(deflate::gzip_decompress(gz, n - 1)), std::string("<too big>"),
               "one byte over the cap");
    // A lying size field only misleads the first buffer guess, never the result.
    std::string lying = gz;
    lying[lying.size() - 4] = 1;
    lying[lying.size() - 3] = lying[lying.size() - 2] = lying[lying.size() - 1] = 0;
    if (n > 1)
      CHECK_EQ(outcome(deflate::gzip_decompress(lying, n)), std::string("<invalid>"),
               "size mismatch is bad data");

    // Two members decode as one body, bounded as a whole.
    std::string two = gz + gz;
    CHECK_EQ(outcome(deflate::gzip_decompress(two, 2 * n)) == data + data, true, "two members");
    if (n > 0)
      CHECK_EQ(outcome(deflate::gzip_decompress(two, 2 * n - 1)), std::string("<too big>"),
               "two members over");
  }

  // One scratch reused for bodies that grow and shrink gives each the member of its own.
  ByteBuffer scratch;
  for (size_t n : {size_t(300000), size_t(10), size_t(0), size_t(1000), size_t(600000), size_t(5)}) {
    const std::string data = sample(n);
    const std::string alone = gzip(data);
    const Result<std::string_view> reused = deflate::gzip_compress(data, scratch);
    CHECK_EQ(reused.ok() && reused.value() == alone, true, "reused scratch, " + std::to_string(n) + " bytes");
  }

  // Highly compressible output forces the buffer to grow from its first guess.
  const std::string zeros(5u << 20, '\0');
  const std::string gz = gzip(zeros);
  std::string no_hint = gz;  // a zero size field gives no useful hint
  for (int i = 1; i <= 4; ++i) no_hint[no_hint.size() - i] = 0;
  CHECK_EQ(outcome(deflate::gzip_decompress(gz, zeros.size())) == zeros, true, "grown past a true claim");
  CHECK_EQ(outcome(deflate::gzip_decompress(no_hint, uint64_t(1) << 40)), std::string("<invalid>"),
           "a wrong size field fails the member");

  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  std::string z(libdeflate_zlib_compress_bound(c, zeros.size()), '\0');
  z.resize(libdeflate_zlib_compress(c, zeros.data(), zeros.size(), z.data(), z.size()));
  libdeflate_free_compressor(c);
  CHECK_EQ(outcome(deflate::zlib_decompress(z, zeros.size())) == zeros, true, "zlib grown to the cap");
  CHECK_EQ(outcome(deflate::zlib_decompress(z, zeros.size() - 1)), std::string("<too big>"), "zlib one over");
  CHECK_EQ(outcome(deflate::zlib_decompress(z, UINT64_MAX)) == zeros, true, "zlib with an unbounded cap");
  CHECK_EQ(outcome(deflate::zlib_decompress(z.substr(0, z.size() - 1), UINT64_MAX)), std::string("<invalid>"),
           "zlib truncated");
  CHECK_EQ(outcome(deflate::gzip_decompress("\x1F\x8B garbage", 100)), std::string("<invalid>"),
           "gzip garbage");
  return korvel_test::finish();
}
