// Envelope bytes: the protocol-buffers encoding of a korvel.v1 Envelope in one zstd frame.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/byte_buffer.h"
#include "core/result.h"
#include "core/wire.h"
#include "schema/records.h"

namespace korvel::schema {

// The encoding of an Envelope written into `out` (replacing its contents); `sizes` is scratch
// for nested lengths, reused across calls. Same bytes as encode_message (schema/descriptions.h).
void encode_envelope_proto(const Envelope& envelope, std::vector<size_t>* sizes, core::ByteBuffer* out);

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
