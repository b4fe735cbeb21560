// gRPC message framing: the reported messages account for the body exactly, and `truncated`
// says whether bytes are left over.
#include <cstdint>

#include "fuzz_input.h"
#include "protocol/grpc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto frames = korvel::protocol::grpc::parse_grpc_frames(body);
  uint64_t used = 0;
  for (const auto& m : frames.messages) {
    // used is 64-bit, so adding a declared 32-bit length cannot wrap; each frame is a flag byte
    // and a 4-byte big-endian length ahead of its data.
    FUZZ_CHECK(used + 5 + m.length <= size, "message inside the body");
    FUZZ_CHECK(m.compressed == (data[used] != 0), "compressed flag");
    const uint32_t declared = (uint32_t{data[used + 1]} << 24) | (uint32_t{data[used + 2]} << 16) |
                              (uint32_t{data[used + 3]} << 8) | uint32_t{data[used + 4]};
    FUZZ_CHECK(m.length == declared, "declared length");
    used += 5 + m.length;
  }
  // Bytes 00 00 00 00 02 AB CD form one message of length 2, so used reaches 7, equal to size, and
  // truncated must be false.
  FUZZ_CHECK(frames.truncated == (used != size), "truncated iff bytes are left");
  // The first four bytes, copied in host byte order to avoid an unaligned read, serve as an
  // arbitrary status code that must still map to a non-empty name.
  if (size >= 4) {
    int32_t code;
    __builtin_memcpy(&code, data, 4);
    FUZZ_CHECK(!korvel::protocol::grpc::grpc_status_name(code).empty(), "status name");
  }
  return 0;
}
