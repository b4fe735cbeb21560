// gRPC length-prefixed message framing: walks a request or response body and reports each
// complete message's declared length and compressed flag, and whether the body ends inside a
// message. Contents are neither copied nor decoded.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace korvel::protocol::grpc {

struct GrpcMessage {
  bool compressed = false;  // any non-zero flag byte
  uint32_t length = 0;
};

struct GrpcFrames {
  std::vector<GrpcMessage> messages;
  bool truncated = false;  // bytes are left after the last complete message
};

GrpcFrames parse_grpc_frames(std::string_view body);

// The canonical name of a gRPC status code; "UNKNOWN_CODE" outside 0..16.
std::string_view grpc_status_name(int32_t code);

}  // namespace korvel::protocol::grpc
