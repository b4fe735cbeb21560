/*
 * Holds one constant table per korvel.v1 enum, pairing value numbers with full value names, and
 * derives every lookup from those tables by a linear scan. value_name and number_of_name translate
 * between a number and its full name; map_value and korvel_value translate between a number and
 * its korvel value, the lower-case name with the enum's prefix and following underscore removed.
 * vocabulary_tables builds the ordered list exported to the host, some tables from fixed key lists
 * and some by scanning numbers. The tables are constexpr arrays with static storage, so the
 * pointers each EnumDef holds into them remain valid for the whole run.
 */
#include "schema/vocabulary.h"

#include <cstring>

#include "core/ascii.h"

namespace korvel::schema::vocab {
namespace {

// Deducing N from the array reference keeps each EnumDef's count equal to its table's length, so
// adding a value needs no separate count update.
template <size_t N>
constexpr EnumDef make(const char* name, const char* prefix, const EnumValue (&values)[N]) {
  return EnumDef{name, prefix, values, N};
}

// The lookups scan each table in array order and take the first match, so a number or name listed
// twice would resolve to its first entry.
constexpr EnumValue kOperationNameValues[] = {
    {0, "OPERATION_NAME_UNSPECIFIED"},      {1, "OPERATION_NAME_CHAT"},
    {2, "OPERATION_NAME_TEXT_COMPLETION"},  {3, "OPERATION_NAME_EMBEDDINGS"},
    {4, "OPERATION_NAME_EXECUTE_TOOL"},     {5, "OPERATION_NAME_CREATE_AGENT"},
    {6, "OPERATION_NAME_INVOKE_AGENT"},     {7, "OPERATION_NAME_INVOKE_WORKFLOW"},
    {8, "OPERATION_NAME_GENERATE_CONTENT"}, {9, "OPERATION_NAME_RETRIEVAL"},
    {10, "OPERATION_NAME_EXECUTE_STEP"},    {11, "OPERATION_NAME_HANDOFF"},
    {12, "OPERATION_NAME_EVALUATE"},
};

constexpr EnumValue kToolExecutionTypeValues[] = {
    {0, "TOOL_EXECUTION_TYPE_UNSPECIFIED"}, {1, "TOOL_EXECUTION_TYPE_NETWORK"},
    {2, "TOOL_EXECUTION_TYPE_IN_PROCESS"},  {3, "TOOL_EXECUTION_TYPE_IPC"},
    {4, "TOOL_EXECUTION_TYPE_UNKNOWN"},
};

constexpr EnumValue kLinkReasonValues[] = {
    {0, "LINK_REASON_UNSPECIFIED"},  {1, "LINK_REASON_TRIGGERED_BY"}, {2, "LINK_REASON_HANDOFF_FROM"},
    {3, "LINK_REASON_RESUMED_FROM"}, {4, "LINK_REASON_RETRIED_FROM"}, {5, "LINK_REASON_CACHE_SOURCE"},
};

constexpr EnumValue kSnapshotTypeValues[] = {
    {0, "SNAPSHOT_TYPE_UNSPECIFIED"},
    {1, "SNAPSHOT_TYPE_SPAN_START"},
    {2, "SNAPSHOT_TYPE_SPAN_END"},
    {3, "SNAPSHOT_TYPE_TURN_START"},
};

constexpr EnumValue kParentSourceValues[] = {
    {0, "PARENT_SOURCE_UNSPECIFIED"}, {1, "PARENT_SOURCE_CONTEXTVAR"}, {2, "PARENT_SOURCE_HEADER"},
    {3, "PARENT_SOURCE_UNIT_ACTIVE"}, {4, "PARENT_SOURCE_UNIT_ALIAS"}, {5, "PARENT_SOURCE_UNIT_SOLE"},
    {6, "PARENT_SOURCE_TRACE_ROOT"},  {7, "PARENT_SOURCE_UNRESOLVED"},
};

constexpr EnumValue kCaptureSourceValues[] = {
    {0, "CAPTURE_SOURCE_UNSPECIFIED"}, {1, "CAPTURE_SOURCE_ADAPTER"}, {2, "CAPTURE_SOURCE_SSL"},
    {3, "CAPTURE_SOURCE_STDIO"},       {4, "CAPTURE_SOURCE_GRPC"},    {5, "CAPTURE_SOURCE_WEBSOCKET"},
    {6, "CAPTURE_SOURCE_MANUAL"},      {7, "CAPTURE_SOURCE_SOCKET"},  {8, "CAPTURE_SOURCE_OTEL_BRIDGE"},
};

constexpr EnumValue kProtocolValues[] = {
    {0, "PROTOCOL_UNSPECIFIED"}, {1, "PROTOCOL_HTTP"},      {2, "PROTOCOL_GRPC"},
    {3, "PROTOCOL_WEBSOCKET"},   {4, "PROTOCOL_MCP_STDIO"}, {5, "PROTOCOL_SSE"},
};

constexpr EnumValue kDirectionValues[] = {
    {0, "DIRECTION_UNSPECIFIED"},
    {1, "DIRECTION_OUTBOUND"},
    {2, "DIRECTION_INBOUND"},
};

constexpr EnumValue kModalityValues[] = {
    {0, "MODALITY_UNSPECIFIED"}, {1, "MODALITY_TEXT"},  {2, "MODALITY_IMAGE"},
    {3, "MODALITY_AUDIO"},       {4, "MODALITY_VIDEO"}, {5, "MODALITY_EMBEDDING"},
};

constexpr EnumValue kSpanKindValues[] = {
    {0, "SPAN_KIND_UNSPECIFIED"}, {1, "SPAN_KIND_INTERNAL"}, {2, "SPAN_KIND_CLIENT"},
    {3, "SPAN_KIND_SERVER"},      {4, "SPAN_KIND_PRODUCER"}, {5, "SPAN_KIND_CONSUMER"},
};

constexpr EnumValue kStatusCodeValues[] = {
    {0, "STATUS_CODE_UNSET"},
    {1, "STATUS_CODE_OK"},
    {2, "STATUS_CODE_ERROR"},
};

// Numbers run from 0 to 42 and then jump to kVocabularyUnmapped, 9001. The scan in
// vocabulary_tables stops at 200 and so misses that last entry, which therefore gets an exported
// table of its own.
constexpr EnumValue kLimitationValues[] = {
    {0, "LIMITATION_UNSPECIFIED"},
    {1, "LIMITATION_PARENT_UNRESOLVED"},
    {2, "LIMITATION_UNIT_INFERRED_SOLE"},
    {3, "LIMITATION_CORRELATION_CONFLICT"},
    {4, "LIMITATION_CONTEXT_PROPAGATION_DEGRADED"},
    {5, "LIMITATION_CONTEXT_PROPAGATION_UNAVAILABLE"},
    {6, "LIMITATION_UNIT_EVICTED"},
    {7, "LIMITATION_UNIT_INTERRUPTED"},
    {8, "LIMITATION_CHILD_SPAN_UNCLOSED"},
    {9, "LIMITATION_ADAPTER_UNINSTALLED"},
    {10, "LIMITATION_PATCH_SUPERSEDED"},
    {11, "LIMITATION_NO_WIRE_EVIDENCE"},
    {12, "LIMITATION_POSSIBLE_DUPLICATE_CHAT"},
    {13, "LIMITATION_STREAM_BUFFER_EXCEEDED"},
    {14, "LIMITATION_TOOL_CALL_ID_UNAVAILABLE_IN_PROCESS"},
    {15, "LIMITATION_SNAPSHOT_TYPE_UNKNOWN"},
    {16, "LIMITATION_TOOL_NAME_COLLISION"},
    {17, "LIMITATION_CONNECT_TIMING_UNAVAILABLE"},
    {18, "LIMITATION_TTFT_UNAVAILABLE_H2"},
    {19, "LIMITATION_TTFT_IPC_APPROXIMATION"},
    {20, "LIMITATION_TRANSPORT_TIMING_UNAVAILABLE_SUBPROCESS"},
    {21, "LIMITATION_BODY_CAP_EXCEEDED"},
    {22, "LIMITATION_GRPC_MESSAGE_TRUNCATED"},
    {23, "LIMITATION_WS_PAYLOAD_TRUNCATED"},
    {24, "LIMITATION_CONNECTION_EVICTED"},
    {25, "LIMITATION_FRAME_PARSE_FAILED"},
    {26, "LIMITATION_SEMANTIC_PARSE_FAILED"},
    {27, "LIMITATION_PAYLOAD_COMPRESSED"},
    {28, "LIMITATION_TOOL_ARGS_UNPARSED"},
    {29, "LIMITATION_OUTPUT_MESSAGES_UNMAPPED_PART"},
    {30, "LIMITATION_INPUT_MESSAGES_UNMAPPED_PART"},
    {31, "LIMITATION_REASSEMBLED_FROM_STREAM"},
    {32, "LIMITATION_STREAM_USAGE_UNAVAILABLE"},
    {33, "LIMITATION_SSE_UNKNOWN_PROVIDER"},
    {34, "LIMITATION_GRPC_WEB_UNSUPPORTED"},
    {35, "LIMITATION_GRPC_STATUS_UNAVAILABLE"},
    {36, "LIMITATION_WS_NO_CLOSE"},
    {37, "LIMITATION_SESSION_ABORTED"},
    {38, "LIMITATION_INSTRUMENTATION_DEGRADED"},
    {39, "LIMITATION_OTLP_ATTRIBUTE_TRUNCATED"},
    {40, "LIMITATION_UNIT_TABLE_FULL"},
    {41, "LIMITATION_OTEL_BRIDGE_NO_DATA"},
    {42, "LIMITATION_OTEL_BRIDGE_SCHEMA_UNKNOWN"},
    {kVocabularyUnmapped, "LIMITATION_VOCABULARY_UNMAPPED"},
};

// ASCII-only upper-casing; bytes outside 'a' to 'z', including UTF-8 sequences, pass through
// unchanged, so map_value ignores case only for ASCII letters.
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

// Each EnumDef pairs the enum's name with the prefix that every value name in its table starts
// with, followed by an underscore; korvel_value and map_value rely on that shape.
const EnumDef kOperationName = make("OperationName", "OPERATION_NAME", kOperationNameValues);
const EnumDef kToolExecutionType = make("ToolExecutionType", "TOOL_EXECUTION_TYPE", kToolExecutionTypeValues);
const EnumDef kLinkReason = make("LinkReason", "LINK_REASON", kLinkReasonValues);
const EnumDef kSnapshotType = make("SnapshotType", "SNAPSHOT_TYPE", kSnapshotTypeValues);
const EnumDef kParentSource = make("ParentSource", "PARENT_SOURCE", kParentSourceValues);
const EnumDef kCaptureSource = make("CaptureSource", "CAPTURE_SOURCE", kCaptureSourceValues);
const EnumDef kProtocol = make("Protocol", "PROTOCOL", kProtocolValues);
const EnumDef kDirection = make("Direction", "DIRECTION", kDirectionValues);
const EnumDef kModality = make("Modality", "MODALITY", kModalityValues);
const EnumDef kSpanKind = make("SpanKind", "SPAN_KIND", kSpanKindValues);
const EnumDef kStatusCode = make("StatusCode", "STATUS_CODE", kStatusCodeValues);
const EnumDef kLimitation = make("Limitation", "LIMITATION", kLimitationValues);

// Returns the full name, so SpanKind 2 gives "SPAN_KIND_CLIENT". A number not in the table gives
// nullptr, which callers must check before use.
const char* value_name(const EnumDef& e, int32_t number) {
  for (size_t i = 0; i < e.count; ++i) {
    if (e.values[i].number == number) return e.values[i].name;
  }
  return nullptr;
}

// Exact, case-sensitive match on the full name: "SPAN_KIND_CLIENT" gives 2, while
// "span_kind_client" or "client" give no number; the short lower-case form goes through map_value.
std::optional<int32_t> number_of_name(const EnumDef& e, std::string_view name) {
  for (size_t i = 0; i < e.count; ++i) {
    if (name == e.values[i].name) return e.values[i].number;
  }
  return std::nullopt;
}

std::optional<int32_t> map_value(const EnumDef& e, std::string_view korvel_value) {
  // Compare against "<PREFIX>_<VALUE>" without building the candidate name.
  const size_t plen = std::strlen(e.prefix);
  for (size_t i = 0; i < e.count; ++i) {
    std::string_view name = e.values[i].name;
    // Only names as long as the prefix, the underscore and the input together are candidates. For
    // Direction (prefix "DIRECTION", 9 characters) and input "Inbound" (7), only 17-character
    // names qualify; "DIRECTION_INBOUND" does, each input character upper-cased matches the name
    // from offset 10, and the result is 2. An empty input matches no name here, while
    // "unspecified" matches the 0 entry.
    if (name.size() != plen + 1 + korvel_value.size()) continue;
    bool same = true;
    for (size_t k = 0; k < korvel_value.size(); ++k) {
      if (ascii_upper(korvel_value[k]) != name[plen + 1 + k]) {
        same = false;
        break;
      }
    }
    if (same) return e.values[i].number;
  }
  return std::nullopt;
}

std::string korvel_value(const EnumDef& e, int32_t number) {
  // 0 always gives an empty string, even though every table names a value for 0, so the
  // unspecified value is never spelled out.
  if (number == 0) return std::string();
  const size_t plen = std::strlen(e.prefix);
  std::string out;
  if (const char* name = value_name(e, number)) {
    // Strips the prefix and underscore, then lower-cases the rest: LinkReason 2,
    // "LINK_REASON_HANDOFF_FROM" with its 11-character prefix, becomes "handoff_from".
    std::string_view rest = std::string_view(name).substr(plen + 1);
    out.reserve(rest.size());
    for (char c : rest) out.push_back(core::ascii::lower(c));
    return out;
  }
  // An undeclared number is spelled with the prefix lower-cased: Direction 7 becomes
  // "direction_unrecognized_7". The reserve leaves room for the 14-character literal and ten
  // characters of number.
  out.reserve(plen + 24);
  for (size_t k = 0; k < plen; ++k) out.push_back(core::ascii::lower(e.prefix[k]));
  out += "_unrecognized_";
  out += std::to_string(number);
  return out;
}

// Tables come out in a fixed order: the four fixed-key tables, then Limitation, ParentSource and
// CaptureSource by scan, then LimitationMeta.
std::vector<VocabularyTable> vocabulary_tables() {
  std::vector<VocabularyTable> tables;
  // Tables keyed by a fixed list of korvel values: a value the schema lost shows up as 0.
  auto fixed = [&](const EnumDef& e, std::initializer_list<const char*> keys) {
    VocabularyTable t{e.name, {}};
    // Each key goes through map_value, so a key with no matching name is kept with number 0 rather
    // than dropped, while "execute_step" for OperationName gives 10.
    for (const char* k : keys) t.entries.push_back({k, map_value(e, k).value_or(0)});
    tables.push_back(std::move(t));
  };
  // Tables generated from the schema by scanning numbers 1..200.
  auto scanned = [&](const EnumDef& e) {
    VocabularyTable t{e.name, {}};
    // Each number from 1 to 200 is turned into its korvel value. Undeclared numbers come back
    // containing "unrecognized" and are skipped, so the table holds only declared values, in
    // number order, and nothing above 200.
    for (int32_t n = 1; n <= 200; ++n) {
      std::string v = korvel_value(e, n);
      if (v.find("unrecognized") == std::string::npos) t.entries.push_back({std::move(v), n});
    }
    tables.push_back(std::move(t));
  };
  fixed(kOperationName,
        {"chat", "text_completion", "embeddings", "execute_tool", "create_agent", "invoke_agent",
         "invoke_workflow", "generate_content", "retrieval", "execute_step", "handoff", "evaluate"});
  fixed(kToolExecutionType, {"network", "in_process", "ipc", "unknown"});
  fixed(kLinkReason, {"triggered_by", "handoff_from", "resumed_from", "retried_from", "cache_source"});
  fixed(kSnapshotType, {"span_start", "span_end", "turn_start"});
  scanned(kLimitation);
  scanned(kParentSource);
  scanned(kCaptureSource);
  // Limitation's 9001 entry lies past the scan's range, so it is exported on its own as
  // ("vocabulary_unmapped", 9001).
  tables.push_back(
      {"LimitationMeta", {{korvel_value(kLimitation, kVocabularyUnmapped), kVocabularyUnmapped}}});
  return tables;
}

}  // namespace korvel::schema::vocab
