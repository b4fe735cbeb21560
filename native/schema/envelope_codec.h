// Envelope bytes: the protocol-buffers encoding of a korvel.v1 Envelope in one zstd frame.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "schema/codec_error.h"
#include "schema/records.h"
#include "schema/wire.h"

namespace korvel::schema {

// The protocol-buffers encoding of one message, written into a buffer of its exact size.
// Defined for every record of records.h.
template <class M>
std::string encode_message(const M& message);

// Reads one Envelope from uncompressed protocol-buffers bytes. On failure `error` holds the
// decode error and `out` is unspecified.
bool decode_envelope_proto(std::string_view data, Envelope* out, wire::DecodeError* error);

// Encodes and compresses at `zstd_level` (zstd's rules: 0 is its default level, levels past
// the ends are clamped). Fails only when the compressor reports an error.
CodecResult<std::string> encode_envelope_bytes(Envelope envelope, int32_t zstd_level);

// Decompresses one or more concatenated zstd frames and decodes the Envelope they hold.
CodecResult<Envelope> decode_envelope_bytes(std::string_view data);

}  // namespace korvel::schema
