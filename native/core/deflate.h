// gzip and zlib through libdeflate: bounded inflation of captured bodies, and the gzip
// encoder of export bodies. One decompressor and one compressor are kept per thread, since
// allocating them costs more than inflating a typical body.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/byte_buffer.h"
#include "core/result.h"

namespace korvel::core::deflate {

// Inflates a zlib stream (RFC 1950). Bytes after the end of the stream are ignored. Fails
// with Inflate when the data is not a valid stream and with InflateTooBig when it would inflate
// to more than `max_out` bytes; the output buffer never grows beyond `max_out` + 1 bytes.
Result<std::string> zlib_decompress(std::string_view data, uint64_t max_out);

// Inflates gzip (RFC 1952), one member or several concatenated ones; bytes after the last
// member that do not start another member are ignored. Same failures and bound as
// zlib_decompress, the bound over the output of all members together.
Result<std::string> gzip_decompress(std::string_view data, uint64_t max_out);

// One gzip member at deflate level 6 with a fixed header: no name, comment, extra field or
// header CRC, modification time 0, extra flags 0, operating system 255 (unknown). The member
// replaces the contents of `scratch` (reused from one body to the next by one thread at a
// time, never zero-filled) and the result views it until the scratch is used again. Fails
// (GzipCompress) only when the compressor cannot be allocated.
Result<std::string_view> gzip_compress(std::string_view data, core::ByteBuffer& scratch);

// The same member as a string of its own.
Result<std::string> gzip_compress(std::string_view data);

// The CRC-32 of zlib and gzip (ISO-HDLC), continuing from `crc` (0 to start).
uint32_t crc32(std::string_view data, uint32_t crc = 0);

}  // namespace korvel::core::deflate
