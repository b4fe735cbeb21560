/*
 * Walks a gRPC body frame by frame, each frame being one flag byte and a big-endian 32-bit length,
 * and maps status codes to names by table index.
 */
#include "protocol/grpc.h"

namespace korvel::protocol::grpc {

GrpcFrames parse_grpc_frames(std::string_view body) {
  GrpcFrames out;
  const auto* b = reinterpret_cast<const uint8_t*>(body.data());
  const size_t n = body.size();
  size_t pos = 0;
  while (n - pos >= 5) {
    const uint32_t length = (uint32_t{b[pos + 1]} << 24) | (uint32_t{b[pos + 2]} << 16) |
                            (uint32_t{b[pos + 3]} << 8) | b[pos + 4];
    // Comparing the bytes left against length, rather than adding to pos, avoids overflow; a frame
    // cut short ends the walk.
    if (n - pos - 5 < length) break;
    out.messages.push_back({b[pos] != 0, length});
    pos += 5 + size_t{length};
  }
  // Fewer than five trailing bytes also count as truncated; an empty body does not.
  out.truncated = pos != n;
  return out;
}

std::string_view grpc_status_name(int32_t code) {
  static constexpr std::string_view kNames[] = {
      "OK",        "CANCELLED",       "UNKNOWN",           "INVALID_ARGUMENT",   "DEADLINE_EXCEEDED",
      "NOT_FOUND", "ALREADY_EXISTS",  "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
      "ABORTED",   "OUT_OF_RANGE",    "UNIMPLEMENTED",     "INTERNAL",           "UNAVAILABLE",
      "DATA_LOSS", "UNAUTHENTICATED",
  };
  if (code < 0 || code >= static_cast<int32_t>(std::size(kNames))) return "UNKNOWN_CODE";
  return kNames[code];
}

}  // namespace korvel::protocol::grpc
