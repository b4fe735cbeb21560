/*
 * Rebuilds one response body from the SSE events of an OpenAI chat-completion stream or an
 * Anthropic messages stream, so a streamed exchange can be read like a plain body. Each event's
 * data is parsed in its own `BodyDocument` and skipped if it does not parse. Whatever is kept is
 * copied into owned strings, because each document dies with its loop iteration. Pieces are
 * gathered in maps keyed by choice, tool or block index, which fixes the output order. The JSON is
 * then written by hand, with the keys of each written object in alphabetical order.
 */
#include "semantic/stream_reassembly.h"

#include <map>

#include "core/ascii.h"
#include "core/json.h"
#include "semantic/body_document.h"
#include "semantic/message_mapping.h"

namespace korvel::semantic {
namespace {

using core::json::Value;

// `id` and `name` keep their first string; `arguments` is the concatenation of every fragment in
// arrival order.
struct ToolCallAccumulator {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::string arguments;
};

// Accumulators are written in ascending index order, negative indices first.
using Accumulators = std::map<int64_t, ToolCallAccumulator>;

// A block or delta index; anything that is not an integer within int64 counts as 0.
int64_t index_of(Value obj) { return int64_member(obj, "index").value_or(0); }

// First string wins: an id of "a" then "b" stays "a". An absent value leaves the field unset, to
// be filled by a later one.
void set_if_string(std::optional<std::string>& field, std::optional<std::string_view> value) {
  if (!field && value) field.emplace(*value);
}

void write_string_or_null(const std::optional<std::string>& s, std::string& out) {
  if (s) {
    core::json::write_string(*s, out);
  } else {
    out += "null";
  }
}

void write_int_or_null(std::optional<int64_t> v, std::string& out) {
  if (v) {
    core::json::write_int(*v, out);
  } else {
    out += "null";
  }
}

// One choice of a chat-completion stream being rebuilt. Streams of several choices (`n` > 1)
// send each choice's deltas under its own index, often one choice per chunk.
struct ChoiceAccumulator {
  // `content` is always written, as "" if no fragment came; `refusal` appears only if at least one
  // refusal fragment arrived.
  std::string content;
  std::optional<std::string> refusal;
  Accumulators tools;
  std::optional<std::string> finish_reason;
};

// Fragments append in arrival order. Argument deltas `{"a"` then `:1}` for tool index 0 become
// `{"a":1}`. A tool-call delta without a usable `index` joins tool 0.
void add_choice_delta(ChoiceAccumulator& acc, Value choice) {
  if (std::optional<Value> delta = choice.find("delta")) {
    if (auto text = string_member(*delta, "content")) acc.content.append(*text);
    if (auto text = string_member(*delta, "refusal")) {
      if (!acc.refusal) acc.refusal.emplace();
      acc.refusal->append(*text);
    }
    std::optional<Value> calls = delta->find("tool_calls");
    // A `tool_calls` value that is not an array is ignored.
    if (calls && calls->is_array()) {
      for (Value call : calls->elements()) {
        ToolCallAccumulator& tool = acc.tools[index_of(call)];
        set_if_string(tool.id, string_member(call, "id"));
        if (std::optional<Value> function = call.find("function")) {
          set_if_string(tool.name, string_member(*function, "name"));
          if (auto args = string_member(*function, "arguments")) tool.arguments.append(*args);
        }
      }
    }
  }
  // The last string wins; a later null does not clear it.
  if (auto reason = string_member(choice, "finish_reason")) acc.finish_reason.emplace(*reason);
}

// `role` is always "assistant" and each tool call's `type` is "function". `tool_calls` is omitted
// when none arrived. Arguments stay a JSON string, as in a plain chat body.
void write_choice(int64_t index, const ChoiceAccumulator& acc, std::string& out) {
  out += "{\"finish_reason\":";
  write_string_or_null(acc.finish_reason, out);
  out += ",\"index\":";
  core::json::write_int(index, out);
  out += ",\"message\":{\"content\":";
  core::json::write_string(acc.content, out);
  if (acc.refusal) {
    out += ",\"refusal\":";
    core::json::write_string(*acc.refusal, out);
  }
  out += ",\"role\":\"assistant\"";
  if (!acc.tools.empty()) {
    out += ",\"tool_calls\":[";
    bool first = true;
    for (const auto& [tool_index, tool] : acc.tools) {
      if (!first) out.push_back(',');
      first = false;
      out += "{\"function\":{\"arguments\":";
      core::json::write_string(tool.arguments, out);
      out += ",\"name\":";
      write_string_or_null(tool.name, out);
      out += "},\"id\":";
      write_string_or_null(tool.id, out);
      out += ",\"type\":\"function\"}";
    }
    out.push_back(']');
  }
  out += "}}";
}

}  // namespace

std::string reassemble_openai_stream(const std::vector<protocol::SseEvent>& events) {
  std::optional<std::string> id, model, usage;  // usage as compact JSON text
  std::map<int64_t, ChoiceAccumulator> choices;
  for (const protocol::SseEvent& e : events) {
    // The `[DONE]` terminator is not JSON and is dropped before parsing; trimming lets surrounding
    // whitespace still match.
    if (core::ascii::trim(e.data) == "[DONE]") continue;
    BodyDocument doc(DocSlot::Event, e.data);
    if (!doc.ok()) continue;
    Value chunk = doc.root();
    // The first chunk that names an `id` or `model` fixes it; later chunks cannot change it.
    set_if_string(id, string_member(chunk, "id"));
    set_if_string(model, string_member(chunk, "model"));
    if (std::optional<Value> list = chunk.find("choices")) {
      // A choice without an integer `index` is merged into choice 0.
      for (Value choice : list->elements()) add_choice_delta(choices[index_of(choice)], choice);
    }
    std::optional<Value> u = chunk.find("usage");
    // The last non-null `usage` replaces any earlier one; it is kept as compact text because `doc`
    // ends with this iteration.
    if (u && !u->is_null()) usage = core::json::to_compact(*u);
  }
  // A stream that never named a choice still answers with one, empty.
  if (choices.empty()) choices.try_emplace(0);

  std::string out = "{\"choices\":[";
  bool first = true;
  for (const auto& [index, acc] : choices) {
    if (!first) out.push_back(',');
    first = false;
    write_choice(index, acc, out);
  }
  out += "],\"id\":";
  write_string_or_null(id, out);
  out += ",\"model\":";
  write_string_or_null(model, out);
  // `usage` is omitted entirely when no chunk carried one.
  if (usage) {
    out += ",\"usage\":";
    out += *usage;
  }
  out.push_back('}');
  return out;
}

// `tool_args_unparsed` is only ever set to true here, never cleared. The type comes from the SSE
// event name, else from the data's `type` member; an event with neither is skipped.
std::string reassemble_anthropic_stream(const std::vector<protocol::SseEvent>& events,
                                        bool& tool_args_unparsed) {
  std::optional<std::string> id, model, stop_reason;
  std::optional<int64_t> input_tokens, output_tokens, cache_read, cache_creation;
  std::string text, thinking;
  Accumulators tool_use, server_tool_use;
  std::map<int64_t, std::string> search_results;  // compact JSON of each stored result object
  // Blocks of the types not accumulated here, kept whole as they started (compact JSON), so
  // that they reach the message mapping as they would in a plain body.
  std::map<int64_t, std::string> other_blocks;
  for (const protocol::SseEvent& e : events) {
    BodyDocument doc(DocSlot::Event, e.data);
    if (!doc.ok()) continue;
    Value root = doc.root();
    std::string_view type;
    if (e.event) {
      type = *e.event;
    } else if (auto t = string_member(root, "type")) {
      type = *t;
    } else {
      continue;
    }

    if (type == "message_start") {
      std::optional<Value> message = root.find("message");
      if (!message) continue;
      // Each `message_start` overwrites `id` and `model`, and replaces all four token counts when
      // it carries `usage`, absent ones becoming empty.
      auto s = string_member(*message, "id");
      id = s ? std::optional<std::string>(*s) : std::nullopt;
      s = string_member(*message, "model");
      model = s ? std::optional<std::string>(*s) : std::nullopt;
      if (std::optional<Value> usage = message->find("usage")) {
        input_tokens = int64_member(*usage, "input_tokens");
        output_tokens = int64_member(*usage, "output_tokens");
        cache_read = int64_member(*usage, "cache_read_input_tokens");
        cache_creation = int64_member(*usage, "cache_creation_input_tokens");
      }
    } else if (type == "message_delta") {
      if (std::optional<Value> delta = root.find("delta")) {
        if (auto reason = string_member(*delta, "stop_reason")) stop_reason.emplace(*reason);
      }
      if (std::optional<Value> usage = root.find("usage")) {
        // Replaces the start's `output_tokens` only when an integer is given: 1 at start and 57 in
        // a delta give 57.
        if (auto n = int64_member(*usage, "output_tokens")) output_tokens = n;
      }
    } else if (type == "content_block_start") {
      int64_t index = index_of(root);
      std::optional<Value> block = root.find("content_block");
      if (!block) continue;
      std::optional<std::string_view> block_type = string_member(*block, "type");
      // Only `content` and `tool_use_id` are kept, each written as null when missing.
      if (block_type == "web_search_tool_result") {
        std::string stored = "{\"content\":";
        std::optional<Value> content = block->find("content");
        if (content) {
          core::json::write_compact(*content, stored);
        } else {
          stored += "null";
        }
        stored += ",\"tool_use_id\":";
        std::optional<Value> tool_use_id = block->find("tool_use_id");
        if (tool_use_id) {
          core::json::write_compact(*tool_use_id, stored);
        } else {
          stored += "null";
        }
        stored += ",\"type\":\"web_search_tool_result\"}";
        search_results[index] = std::move(stored);
      } else if (block_type == "server_tool_use" || block_type == "tool_use") {
        ToolCallAccumulator& acc = (block_type == "tool_use" ? tool_use : server_tool_use)[index];
        auto s = string_member(*block, "id");
        // A new start at an index resets that tool's `id` and `name`.
        acc.id = s ? std::optional<std::string>(*s) : std::nullopt;
        s = string_member(*block, "name");
        acc.name = s ? std::optional<std::string>(*s) : std::nullopt;
      } else if (block_type != "text" && block_type != "thinking") {
        std::string& stored = other_blocks[index];
        // Cleared so that a repeated start at the same index replaces the stored block instead of
        // appending to it.
        stored.clear();
        core::json::write_compact(*block, stored);
      }
    } else if (type == "content_block_delta") {
      std::optional<Value> delta = root.find("delta");
      if (!delta) continue;
      // Text and thinking fragments are appended whatever their block index, so several text
      // blocks come out as one.
      if (auto t = string_member(*delta, "text")) text.append(*t);
      if (auto t = string_member(*delta, "thinking")) thinking.append(*t);
      if (auto partial = string_member(*delta, "partial_json")) {
        // `partial_json` goes to the `tool_use` block at that index, else the `server_tool_use`
        // block there, else it is dropped.
        int64_t index = index_of(root);
        auto it = tool_use.find(index);
        if (it == tool_use.end()) {
          it = server_tool_use.find(index);
          if (it == server_tool_use.end()) continue;
        }
        it->second.arguments.append(*partial);
      }
    }
  }

  // Blocks are written grouped by kind rather than in stream order: thinking, text, tool_use,
  // server_tool_use, search results, then other blocks. Within each group they follow ascending
  // index.
  std::string out = "{\"content\":[";
  bool first = true;
  // Puts a comma before every block but the first and returns `out` for chaining.
  auto next = [&]() -> std::string& {
    if (!first) out.push_back(',');
    first = false;
    return out;
  };
  // An empty thinking or text string writes no block at all.
  if (!thinking.empty()) {
    next() += "{\"thinking\":";
    core::json::write_string(thinking, out);
    out += ",\"type\":\"thinking\"}";
  }
  if (!text.empty()) {
    next() += "{\"text\":";
    core::json::write_string(text, out);
    out += ",\"type\":\"text\"}";
  }
  auto tool_blocks = [&](const Accumulators& accs, std::string_view type) {
    for (const auto& [index, acc] : accs) {
      next() += "{\"id\":";
      write_string_or_null(acc.id, out);
      out += ",\"input\":";
      // No input arrived: the empty object the block started with. Input that never became
      // JSON is kept as the text that arrived.
      if (acc.arguments.empty()) {
        out += "{}";
      } else if (!append_reparsed(acc.arguments, out)) {
        core::json::write_string(acc.arguments, out);
        tool_args_unparsed = true;
      }
      out += ",\"name\":";
      write_string_or_null(acc.name, out);
      out += ",\"type\":";
      core::json::write_string(type, out);
      out.push_back('}');
    }
  };
  tool_blocks(tool_use, "tool_use");
  tool_blocks(server_tool_use, "server_tool_use");
  for (const auto& [index, stored] : search_results) next() += stored;
  for (const auto& [index, stored] : other_blocks) next() += stored;
  out += "],\"id\":";
  write_string_or_null(id, out);
  out += ",\"model\":";
  write_string_or_null(model, out);
  out += ",\"stop_reason\":";
  write_string_or_null(stop_reason, out);
  // The cache counts appear only when present, each followed by a comma, since `input_tokens`
  // always follows. `input_tokens` and `output_tokens` are always written, as null when unknown.
  out += ",\"usage\":{";
  if (cache_creation) {
    out += "\"cache_creation_input_tokens\":";
    core::json::write_int(*cache_creation, out);
    out.push_back(',');
  }
  if (cache_read) {
    out += "\"cache_read_input_tokens\":";
    core::json::write_int(*cache_read, out);
    out.push_back(',');
  }
  out += "\"input_tokens\":";
  write_int_or_null(input_tokens, out);
  out += ",\"output_tokens\":";
  write_int_or_null(output_tokens, out);
  out += "}}";
  return out;
}

}  // namespace korvel::semantic
