// The korvel.v1 enums: value names, numbers and their korvel values (the value name without
// the enum's prefix, in lower case). Every map_*/ *_value operation and the exported tables
// derive from the one table per enum defined in vocabulary.cc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::schema::vocab {

struct EnumValue {
  int32_t number;
  const char* name;  // full value name, e.g. "LIMITATION_BODY_CAP_EXCEEDED"
};

struct EnumDef {
  const char* name;    // "Limitation"
  const char* prefix;  // "LIMITATION"
  const EnumValue* values;
  size_t count;
};

extern const EnumDef kOperationName;
extern const EnumDef kToolExecutionType;
extern const EnumDef kLinkReason;
extern const EnumDef kSnapshotType;
extern const EnumDef kParentSource;
extern const EnumDef kCaptureSource;
extern const EnumDef kProtocol;
extern const EnumDef kDirection;
extern const EnumDef kModality;
extern const EnumDef kSpanKind;
extern const EnumDef kStatusCode;
extern const EnumDef kLimitation;

// Standard protobuf enum name operations.
const char* value_name(const EnumDef& e, int32_t number);  // nullptr when undeclared
std::optional<int32_t> number_of_name(const EnumDef& e, std::string_view name);

// Korvel value -> number, ignoring the case of the input; absent when no value matches.
std::optional<int32_t> map_value(const EnumDef& e, std::string_view korvel_value);
// Number -> korvel value: "" for 0, "<prefix>_unrecognized_<n>" for undeclared numbers.
std::string korvel_value(const EnumDef& e, int32_t number);

inline std::optional<int32_t> map_operation_name(std::string_view s) { return map_value(kOperationName, s); }
inline std::optional<int32_t> map_tool_execution_type(std::string_view s) {
  return map_value(kToolExecutionType, s);
}
inline std::optional<int32_t> map_link_reason(std::string_view s) { return map_value(kLinkReason, s); }
inline std::optional<int32_t> map_snapshot_type(std::string_view s) { return map_value(kSnapshotType, s); }
inline std::optional<int32_t> map_limitation(std::string_view s) { return map_value(kLimitation, s); }
inline std::optional<int32_t> map_parent_source(std::string_view s) { return map_value(kParentSource, s); }
inline std::optional<int32_t> map_capture_source(std::string_view s) { return map_value(kCaptureSource, s); }
inline std::optional<int32_t> map_protocol(std::string_view s) { return map_value(kProtocol, s); }
inline std::optional<int32_t> map_direction(std::string_view s) { return map_value(kDirection, s); }
inline std::optional<int32_t> map_modality(std::string_view s) { return map_value(kModality, s); }
inline std::optional<int32_t> map_span_kind(std::string_view s) { return map_value(kSpanKind, s); }
inline std::optional<int32_t> map_status_code(std::string_view s) { return map_value(kStatusCode, s); }

inline std::string protocol_value(int32_t n) { return korvel_value(kProtocol, n); }
inline std::string limitation_value(int32_t n) { return korvel_value(kLimitation, n); }
inline std::string link_reason_value(int32_t n) { return korvel_value(kLinkReason, n); }
inline std::string parent_source_value(int32_t n) { return korvel_value(kParentSource, n); }
inline std::string capture_source_value(int32_t n) { return korvel_value(kCaptureSource, n); }

// Limitation codes that the core itself attaches, by marker.
inline constexpr int32_t kVocabularyUnmapped = 9001;

// The declared vocabulary exported to the host: ordered (table name, [(korvel value, number)]).
struct VocabularyEntry {
  std::string korvel_value;
  int32_t number;
};
struct VocabularyTable {
  const char* name;
  std::vector<VocabularyEntry> entries;
};
std::vector<VocabularyTable> vocabulary_tables();

}  // namespace korvel::schema::vocab
