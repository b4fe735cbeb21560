// Core contracts of the vocabulary that Python reaches only indirectly (through the envelope
// and OTLP encoders): the map and value operations.
#include "schema/vocabulary.h"

#include <cstdio>
#include <optional>
#include <string>

#include "tests/native/check.h"

using namespace korvel::schema::vocab;

// Checks lookup from short names to numbers, formatting of numbers back to text, and the full-name
// tables.
int main() {
  struct MapCase {
    const EnumDef* e;
    const char* input;
    std::optional<int32_t> want;
  };
  // Short names match in any letter case, so all three spellings give 21. An empty, unknown or
  // fully prefixed name gives nullopt. "unspecified" maps to 0 for kLimitation, but not for
  // kStatusCode, whose 0 is "unset".
  const MapCase map_cases[] = {
      {&kLimitation, "body_cap_exceeded", 21},
      {&kLimitation, "BODY_CAP_EXCEEDED", 21},
      {&kLimitation, "Body_Cap_Exceeded", 21},
      {&kLimitation, "vocabulary_unmapped", 9001},
      {&kLimitation, "unspecified", 0},
      {&kLimitation, "", std::nullopt},
      {&kLimitation, "no_such_marker", std::nullopt},
      {&kLimitation, "LIMITATION_BODY_CAP_EXCEEDED", std::nullopt},
      {&kLinkReason, "triggered_by", 1},
      {&kLinkReason, "LINK_REASON_TRIGGERED_BY", std::nullopt},
      {&kStatusCode, "unset", 0},
      {&kStatusCode, "unspecified", std::nullopt},
      {&kSpanKind, "client", 2},
      {&kSpanKind, "server", 3},
      {&kOperationName, "Chat", 1},
      {&kOperationName, "execute_tool", 4},
      {&kToolExecutionType, "in_process", 2},
      {&kModality, "embedding", 5},
      {&kDirection, "inbound", 2},
      {&kProtocol, "mcp_stdio", 4},
      {&kCaptureSource, "otel_bridge", 8},
      {&kParentSource, "trace_root", 6},
      {&kSnapshotType, "turn_start", 3},
  };
  for (const MapCase& c : map_cases) {
    CHECK_EQ(map_value(*c.e, c.input), c.want, c.input);
  }

  struct ValueCase {
    std::string got;
    const char* want;
  };
  // A declared number gives its short name, and limitation 0 gives "". An undeclared number gives
  // "<enum>_unrecognized_<n>", negative numbers and INT32_MIN included; INT32_MIN is written as
  // -2147483647 - 1 because 2147483648 does not fit in an int.
  const ValueCase value_cases[] = {
      {limitation_value(0), ""},
      {limitation_value(39), "otlp_attribute_truncated"},
      {limitation_value(43), "limitation_unrecognized_43"},
      {limitation_value(9001), "vocabulary_unmapped"},
      {protocol_value(9), "protocol_unrecognized_9"},
      {protocol_value(4), "mcp_stdio"},
      {link_reason_value(-1), "link_reason_unrecognized_-1"},
      {parent_source_value(100), "parent_source_unrecognized_100"},
      {capture_source_value(-2147483647 - 1), "capture_source_unrecognized_-2147483648"},
  };
  for (const ValueCase& c : value_cases) CHECK_EQ(c.got, std::string(c.want), c.want);

  // value_name and number_of_name use the full prefixed names, and value_name returns nullptr for
  // an undeclared number.
  CHECK_EQ(std::string(value_name(kStatusCode, 0)), std::string("STATUS_CODE_UNSET"), "status 0 name");
  CHECK_EQ(number_of_name(kLimitation, "LIMITATION_WS_NO_CLOSE"), std::optional<int32_t>(36), "name lookup");
  CHECK_EQ(value_name(kLimitation, 43) == nullptr, true, "undeclared name");
  return korvel_test::finish();
}
