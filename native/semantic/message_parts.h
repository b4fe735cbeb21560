// The pieces that message lists are written from: parts, messages and arrays, each appended
// as compact JSON with the members of every object in ascending key order. Shared by every
// family's mapping, so a part reads the same whichever API it came from.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace korvel::semantic {

// A JSON array written element by element.
class ArrayWriter {
 public:
  explicit ArrayWriter(std::string& out) : out_(out) { out_.push_back('['); }
  std::string& next() {
    if (count_++) out_.push_back(',');
    return out_;
  }
  void close() { out_.push_back(']'); }
  size_t count() const { return count_; }

 private:
  std::string& out_;
  size_t count_ = 0;
};

std::string_view string_member_or_empty(core::json::Value obj, std::string_view key);
void write_value_or_null(std::optional<core::json::Value> v, std::string& out);

void text_part(std::string& out, std::string_view content);
// A part of a type the mapping does not know: only its type name.
void unmapped_part(std::string& out, std::string_view type);
void uri_part(std::string& out, std::string_view modality, std::string_view uri);
void blob_part(std::string& out, std::string_view modality, std::optional<std::string_view> mime,
               std::string_view content);
// A reasoning part; without content for reasoning the provider redacted.
void reasoning_part(std::string& out, std::optional<std::string_view> content);
// A tool call whose arguments are JSON text: written parsed, or as the text itself when it
// does not parse. Returns whether it parsed.
bool tool_call_part_from_text(std::string& out, std::optional<std::string_view> id, std::string_view name,
                              std::string_view arguments);
// A tool call whose arguments are a JSON value copied from the body (null when absent).
void tool_call_part_from_value(std::string& out, std::optional<std::string_view> id, std::string_view name,
                               std::optional<core::json::Value> arguments);
void tool_response_part(std::string& out, std::optional<std::string_view> id,
                        std::optional<core::json::Value> response);
void server_tool_call_part(std::string& out, std::optional<std::string_view> id, std::string_view name,
                           std::optional<core::json::Value> input);
void server_tool_response_part(std::string& out, std::optional<std::string_view> id,
                               std::optional<core::json::Value> content);
// A file the provider stores, by its id.
void file_part(std::string& out, std::string_view modality, std::string_view file_id);
// An image given by URL: a base64 data URL becomes a blob, any other URL a uri part, and a
// missing or empty URL nothing.
void image_part(ArrayWriter& parts, std::optional<std::string_view> url);

// Messages: open, write the parts array, close.
void open_input_message(std::string& out);
void close_input_message(std::string& out, std::string_view role);
void open_output_message(std::string& out, std::optional<std::string_view> finish_reason);
void close_output_message(std::string& out);

// The list closed, or absent when nothing was written to it.
std::optional<std::string> closed_or_absent(std::string& text, ArrayWriter& list);

}  // namespace korvel::semantic
