// Envelope bytes: the protocol-buffers encoding compressed as one zstd frame.
#include "schema/envelope_codec.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <memory>

namespace korvel::schema {
namespace {

constexpr size_t kCompressStaging = 32 * 1024;
// Encoder memory kept per thread between calls, per buffer; larger buffers are freed.
constexpr size_t kKeepBytes = 8 * 1024 * 1024;
constexpr size_t kKeepSizes = 128 * 1024;  // nested lengths; a thousand LLM spans need tens of thousands
constexpr size_t kDecompressInputChunk = 131075;  // zstd's recommended input chunk
// Largest decompressed envelope accepted: the protocol-buffers limit on a message's size.
// Without a bound a few kilobytes of crafted frames could demand gigabytes.
constexpr size_t kMaxDecompressed = 0x7FFFFFFF;

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// Per-thread memory reused across calls: fresh multi-megabyte buffers would be mapped and
// faulted in on every call. Buffers past kKeepBytes are released once a call is done.
struct EncoderScratch {
  std::vector<size_t> sizes;
  core::ByteBuffer proto;
  core::ByteBuffer out;
};

EncoderScratch& encoder_scratch() {
  thread_local EncoderScratch scratch;
  return scratch;
}

}  // namespace

void trim_envelope_encoder_memory() { encoder_scratch().out.trim(kKeepBytes); }

core::Result<std::string_view> encode_envelope_bytes_view(Envelope* envelope, int32_t zstd_level) {
  EncoderScratch& scratch = encoder_scratch();
  scratch.out.trim(kKeepBytes);  // what the previous call returned is no longer in use

  encode_envelope_proto(*envelope, &scratch.sizes, &scratch.proto);
  // The encoding holds everything now; release the model early.
  envelope->header.reset();
  envelope->items.clear();
  if (scratch.sizes.capacity() > kKeepSizes) std::vector<size_t>().swap(scratch.sizes);
  const std::string_view proto(scratch.proto.data(), scratch.proto.size());
  struct TrimOnReturn {
    core::ByteBuffer& buffer;
    ~TrimOnReturn() { buffer.trim(kKeepBytes); }
  } trim_proto{scratch.proto};

  // One context per thread, reset before each frame: a fresh context would allocate and
  // fault in several megabytes of tables and window on every call.
  thread_local std::unique_ptr<ZSTD_CCtx, CCtxFree> cached(ZSTD_createCCtx());
  if (!cached) cached.reset(ZSTD_createCCtx());
  if (!cached) return core::Error::compress(ZSTD_getErrorString(ZSTD_error_memory_allocation));
  ZSTD_CCtx* cctx = cached.get();
  // Back to zstd's defaults, then only the level; zstd clamps levels past its ends and
  // treats 0 as its default.
  size_t rc = ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
  if (!ZSTD_isError(rc)) rc = ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, zstd_level);
  if (ZSTD_isError(rc)) return core::Error::compress(ZSTD_getErrorName(rc));

  // The output is taken kCompressStaging bytes at a time, written straight into the result:
  // the compressor sees the same room on every call as with a separate staging buffer.
  core::ByteBuffer& out = scratch.out;
  out.clear();  // grown as needed, so what is kept is about the size of real outputs
  ZSTD_inBuffer in{proto.data(), proto.size(), 0};
  for (;;) {
    ZSTD_outBuffer ob{out.grow(kCompressStaging), kCompressStaging, 0};
    size_t left = ZSTD_compressStream2(cctx, &ob, &in, ZSTD_e_end);
    if (ZSTD_isError(left)) {
      ZSTD_CCtx_reset(cctx, ZSTD_reset_session_only);
      return core::Error::compress(ZSTD_getErrorName(left));
    }
    out.commit(ob.pos);
    if (left == 0) break;
  }
  return std::string_view(out.data(), out.size());
}

core::Result<std::string> encode_envelope_bytes(Envelope envelope, int32_t zstd_level) {
  core::Result<std::string_view> bytes = encode_envelope_bytes_view(&envelope, zstd_level);
  if (!bytes.ok()) return bytes.error();
  return std::string(bytes.value());
}

core::Result<Envelope> decode_envelope_bytes(std::string_view data) {
  std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
  if (!dctx) return core::Error::decompress(ZSTD_getErrorString(ZSTD_error_memory_allocation));
  if (data.empty()) return core::Error::decompress("incomplete frame");

  // A first guess at the size from the frame header, when it states one (trusted only up
  // to a modest multiple of the input).
  std::string out;
  unsigned long long declared = ZSTD_getFrameContentSize(data.data(), data.size());
  size_t guess = data.size() * 4 + 1024;
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR && declared <= guess * 16) {
    guess = static_cast<size_t>(declared) + 1;
  }
  out.resize(std::min(guess, kMaxDecompressed));

  size_t produced = 0;
  size_t consumed = 0;
  for (;;) {
    if (produced == out.size()) {
      if (out.size() >= kMaxDecompressed)
        return core::Error::decompress(ZSTD_getErrorString(ZSTD_error_dstSize_tooSmall));
      out.resize(std::min(out.size() * 2, kMaxDecompressed));
    }
    size_t chunk = std::min(data.size() - consumed, kDecompressInputChunk);
    ZSTD_inBuffer in{data.data() + consumed, chunk, 0};
    ZSTD_outBuffer ob{out.data() + produced, out.size() - produced, 0};
    size_t rc = ZSTD_decompressStream(dctx.get(), &ob, &in);
    if (ZSTD_isError(rc)) return core::Error::decompress(ZSTD_getErrorName(rc));
    produced += ob.pos;
    consumed += in.pos;
    if (consumed == data.size()) {
      if (rc == 0) break;                                                        // last frame complete
      if (ob.pos < ob.size) return core::Error::decompress("incomplete frame");  // needs more input
      // The output was full: give the decompressor room to flush what it holds.
    }
  }
  out.resize(produced);

  return decode_envelope_proto(out);
}

}  // namespace korvel::schema
