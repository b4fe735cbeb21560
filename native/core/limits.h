// Every resource bound of the system, with its default. Parsers copy the record at
// construction and encoders per call; fields marked host-only are carried for the host
// package and never read here.
#pragma once

#include <cstdint>

namespace korvel::core {

// X(type, name, default) in declared order: the order of the Python constructor's
// parameters, of its attributes and of limits_defaults().
#define KORVEL_LIMITS_FIELDS(X)                        \
  X(uint64_t, max_headers, 96)                         \
  X(uint64_t, max_body_bytes, 33554432)                \
  X(uint64_t, max_opaque_body_bytes, 262144)           \
  X(uint64_t, max_stream_buffer_bytes, 16777216)       \
  X(uint64_t, max_decoded_bytes, 8388608)              \
  X(uint64_t, max_streams, 1024)                       \
  X(uint64_t, max_ws_frame_bytes, 1048576)             \
  X(uint64_t, ws_sample_bytes, 65536)                  \
  X(uint64_t, max_connections, 4096)                   \
  X(uint64_t, max_sessions, 512)                       \
  X(uint64_t, max_session_entries, 256)                \
  X(uint64_t, max_units, 512)                          \
  X(uint64_t, max_entries_per_unit, 256)               \
  X(uint64_t, mcp_sniff_bytes, 8192)                   \
  X(uint64_t, max_buffer_spans, 2048)                  \
  X(uint64_t, max_buffer_bytes, 67108864)              \
  X(uint64_t, replay_buffer_size, 100)                 \
  X(uint64_t, max_otel_bridge_body_bytes, 4194304)     \
  X(uint64_t, max_otel_bridge_spans_per_session, 2048) \
  X(int32_t, zstd_level, 3)                            \
  X(uint64_t, max_otlp_attribute_bytes, 1048576)       \
  X(uint64_t, max_otlp_request_bytes, 4194304)         \
  X(uint64_t, max_link_targets, 256)

struct Limits {
#define KORVEL_LIMITS_MEMBER(type, name, def) type name = def;
  KORVEL_LIMITS_FIELDS(KORVEL_LIMITS_MEMBER)
#undef KORVEL_LIMITS_MEMBER
};

}  // namespace korvel::core
